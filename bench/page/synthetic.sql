-- A large synthetic trace for the page's benchmark, after the trace schema (BUILD/trace-schema.sql). Set first:
--   SET VARIABLE host = 1; SET VARIABLE threads = 8; SET VARIABLE per_thread = 12500002;
--   SET VARIABLE call_paths = true;
-- Each thread (worker-1, worker-2, ...) runs Worker.run once, which calls Work.a again and again;
-- each a(i) calls b(i) (which writes Work.count) and c(), and creates an object: ten events a
-- round. Rows go in time order, the threads interleaved, as batches reach the collector.
INSERT INTO runs SELECT getvariable('host'), 'bench', '17', 'Debian', 'OpenJDK 64-Bit Server VM', 'bench.Main', 'state',
    TIMESTAMP '2026-12-01 10:00:00', TIMESTAMP '2026-12-01 10:10:00', 'exit', NULL, NULL, 10, 4,
    getvariable('threads') * getvariable('per_thread');
INSERT INTO threads SELECT getvariable('host'), t, 'worker-' || t, getvariable('per_thread')
    FROM range(1, getvariable('threads') + 1) r(t);
INSERT INTO methods SELECT * FROM (VALUES (1, 'bench.Worker', 'run', '()V', false, 5),
    (2, 'bench.Work', 'a', '(I)I', false, 10), (3, 'bench.Work', 'b', '(J)I', false, 20),
    (4, 'bench.Work', 'c', '()V', false, 30)) v WHERE NOT EXISTS (SELECT 1 FROM methods);
INSERT INTO fields SELECT 1, 'bench.Work', 'count', 'I', false WHERE NOT EXISTS (SELECT 1 FROM fields);
INSERT INTO sites SELECT * FROM (VALUES (1, 'field', 3, 4, 21, 1, NULL), (2, 'new', 2, 9, 12, NULL, 'bench.Item')) v
    WHERE NOT EXISTS (SELECT 1 FROM sites);
INSERT INTO objects SELECT getvariable('host'), 100 + t, 'bench.Work', -1, '' FROM range(1, getvariable('threads') + 1) r(t);
INSERT INTO events
WITH g AS (
    SELECT i % getvariable('threads') + 1 AS t, i // getvariable('threads') AS s
    FROM range(0, getvariable('threads') * getvariable('per_thread')) r(i)),
r AS (SELECT t, s, (s - 1) % 10 AS o, (s - 1) // 10 AS b, 1 + ((s - 1) // 10) * 10 AS bs,
        s = getvariable('per_thread') - 1 AS last FROM g)
SELECT getvariable('host'), t, s, 1000000000 + s * 100 + t,
    CASE WHEN s = 0 THEN 1 WHEN last THEN 2 ELSE [1, 5, 1, 5, 6, 2, 1, 2, 8, 2][o + 1] END,
    CASE WHEN s = 0 OR last THEN 1 WHEN o IN (0, 1, 8, 9) THEN 2 WHEN o < 6 THEN 3 ELSE 4 END,
    CASE WHEN s = 0 OR last THEN NULL WHEN o = 4 THEN 1 WHEN o = 8 THEN 2 END,
    CASE WHEN s = 0 OR last THEN NULL WHEN o = 4 THEN 1 END,
    CASE WHEN s = 0 OR last THEN NULL WHEN o IN (0, 2, 4) THEN 100 + t WHEN o = 8 THEN 1000000 + s END,
    CASE WHEN s = 0 OR last THEN NULL WHEN o IN (1, 3) THEN 0 END,
    CASE WHEN s = 0 THEN NULL WHEN last THEN 'V' ELSE [NULL, 'I', NULL, 'J', 'I', 'I', NULL, 'V', NULL, 'I'][o + 1] END,
    CASE WHEN s = 0 OR last THEN NULL ELSE [NULL, b, NULL, b * 2, b, b + 1, NULL, NULL, NULL, b * 3][o + 1] END,
    NULL,
    CASE WHEN s = 0 OR last THEN 1 WHEN o IN (0, 1, 8, 9) THEN 2 ELSE 3 END,
    CASE WHEN s = 0 THEN NULL WHEN last THEN 0 WHEN o = 0 THEN 0 WHEN o IN (3, 4, 5) THEN bs + 2 WHEN o = 7 THEN bs + 6 ELSE bs END
FROM r ORDER BY s, t;
INSERT INTO call_paths SELECT * FROM (VALUES
    (getvariable('host'), 1, 0, 'worker-*', 1, getvariable('threads'), getvariable('threads')::BIGINT * getvariable('per_thread') * 100, 0, 0),
    (getvariable('host'), 2, 1, NULL, 2, getvariable('threads')::BIGINT * (getvariable('per_thread') - 2) // 10, getvariable('threads')::BIGINT * (getvariable('per_thread') - 2) * 90, 0, 0),
    (getvariable('host'), 3, 2, NULL, 3, getvariable('threads')::BIGINT * (getvariable('per_thread') - 2) // 10, getvariable('threads')::BIGINT * (getvariable('per_thread') - 2) * 30, 0, 0),
    (getvariable('host'), 4, 2, NULL, 4, getvariable('threads')::BIGINT * (getvariable('per_thread') - 2) // 10, getvariable('threads')::BIGINT * (getvariable('per_thread') - 2) * 10, 0, 0)) v
    WHERE getvariable('call_paths');
