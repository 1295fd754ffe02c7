-- A trace database of the documented schema, shaped like a real recording of a service: a main
-- thread with a deep recursion, ${workers} threads handling requests (a parse of a string, a
-- write to one shared Tally, a small Fibonacci recursion) and one of them failing each request
-- with an exception. Rows land as the collector writes them: batches of ${batch} events of one
-- thread after another, in each thread's seq order. About chunks x rounds_per_chunk x workers x batch events.
-- Its tables come first, from BUILD/trace-schema.sql (the collector's own schema).
-- The machine may be shared: the build takes four threads (the tools take what DuckDB gives them).
SET threads = 4;
INSERT INTO methods VALUES
  (1, 'app.Main', 'main', '([Ljava/lang/String;)V', true, 10),
  (2, 'app.Fib', 'fib', '(I)J', true, 5),
  (3, 'app.Parser', 'parse', '(Ljava/lang/String;)I', true, 7),
  (4, 'app.Parser', 'digit', '(C)I', true, 13),
  (5, 'app.Tally', 'add', '(I)V', false, 6),
  (6, 'app.Worker', 'run', '()V', false, 14),
  (7, 'app.Service', 'handle', '(I)J', false, 20),
  (8, 'app.Tree', 'walk', '(I)I', true, 31);
INSERT INTO fields VALUES (1, 'app.Tally', 'total', 'J', false), (2, 'app.Tally', 'count', 'I', false);
INSERT INTO sites VALUES (1, 'field', 5, 6, 7, 1, NULL), (2, 'new', 4, 9, 13, NULL, 'java.lang.IllegalArgumentException');
INSERT INTO runs VALUES (1, 'bench', '17', 'Debian', 'OpenJDK 64-Bit Server VM', 'app.Main', 'state', TIMESTAMP '2026-01-01 12:00:00',
  TIMESTAMP '2026-01-01 12:01:00', 'exit', NULL, NULL, 8, 8, NULL);

-- Calls per fib(n), and fib(n) itself.
CREATE TEMP TABLE fibsize AS WITH RECURSIVE f(n, calls, prev_calls, value, prev_value) AS (
  SELECT 1, 1::BIGINT, 1::BIGINT, 1::BIGINT, 0::BIGINT
  UNION ALL SELECT n + 1, 1 + calls + prev_calls, calls, value + prev_value, value FROM f WHERE n < 40)
  SELECT n, calls, value FROM f UNION ALL SELECT 0, 1, 0;

-- The events of fib(N) from its enter at position 0: enter, arg, the two sub-calls, exit.
CREATE TEMP MACRO fib_tree(top) AS TABLE
  WITH RECURSIVE node(n, pos, rdepth, parent) AS (
    SELECT top, 0::BIGINT, 0, NULL::BIGINT
    UNION ALL
    SELECT CASE WHEN k = 1 THEN node.n - 1 ELSE node.n - 2 END,
           node.pos + 2 + CASE WHEN k = 1 THEN 0 ELSE 3 * (SELECT calls FROM fibsize WHERE fibsize.n = node.n - 1) END,
           node.rdepth + 1, node.pos
    FROM node, (VALUES (1), (2)) AS c(k) WHERE node.n >= 2)
  SELECT node.pos AS pos, 1 AS kind, rdepth, parent AS frame_pos, NULL::VARCHAR AS vkind, NULL::BIGINT AS vlong FROM node
  UNION ALL SELECT node.pos + 1, 5, rdepth, node.pos, 'I', node.n FROM node
  UNION ALL SELECT node.pos + 3 * s.calls - 1, 2, rdepth, node.pos, 'J', s.value FROM node JOIN fibsize s ON s.n = node.n;

-- One request as a template: tpl 1 succeeds, tpl 2 fails in digit('x'). rdepth counts the calls
-- open below Worker.run; frame_pos is the position of the enter the row belongs to (NULL: run's).
-- vrule / orule say where a row's value and object come from.
CREATE TEMP TABLE tpl(tpl INTEGER, pos BIGINT, kind TINYINT, method INTEGER, site INTEGER, field INTEGER, slot INTEGER,
  vkind VARCHAR, vrule VARCHAR, vlong BIGINT, orule VARCHAR, rdepth INTEGER, frame_pos BIGINT);
INSERT INTO tpl VALUES
  (1, 0, 1, 7, NULL, NULL, NULL, NULL, NULL, NULL, 'service', 1, NULL),
  (1, 1, 5, 7, NULL, NULL, 0, 'I', 'iter', NULL, NULL, 1, 0),
  (1, 2, 1, 3, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 2, 0),
  (1, 3, 5, 3, NULL, NULL, 0, 'L', 'str', NULL, NULL, 2, 2),
  (1, 4, 1, 4, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 3, 2),
  (1, 5, 5, 4, NULL, NULL, 0, 'C', 'char0', NULL, NULL, 3, 4),
  (1, 6, 2, 4, NULL, NULL, NULL, 'I', 'digit0', NULL, NULL, 3, 4),
  (1, 7, 1, 4, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 3, 2),
  (1, 8, 5, 4, NULL, NULL, 0, 'C', 'char1', NULL, NULL, 3, 7),
  (1, 9, 2, 4, NULL, NULL, NULL, 'I', 'digit1', NULL, NULL, 3, 7),
  (1, 10, 1, 4, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 3, 2),
  (1, 11, 5, 4, NULL, NULL, 0, 'C', 'char2', NULL, NULL, 3, 10),
  (1, 12, 2, 4, NULL, NULL, NULL, 'I', 'digit2', NULL, NULL, 3, 10),
  (1, 13, 2, 3, NULL, NULL, NULL, 'I', 'number', NULL, NULL, 2, 2),
  (1, 14, 1, 5, NULL, NULL, NULL, NULL, NULL, NULL, 'tally', 2, 0),
  (1, 15, 5, 5, NULL, NULL, 0, 'I', 'amount', NULL, NULL, 2, 14),
  (1, 16, 6, 5, 1, 1, NULL, 'J', 'total', NULL, 'tally', 2, 14),
  (1, 17, 2, 5, NULL, NULL, NULL, 'V', NULL, NULL, NULL, 2, 14),
  (2, 0, 1, 7, NULL, NULL, NULL, NULL, NULL, NULL, 'service', 1, NULL),
  (2, 1, 5, 7, NULL, NULL, 0, 'I', 'iter', NULL, NULL, 1, 0),
  (2, 2, 1, 3, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 2, 0),
  (2, 3, 5, 3, NULL, NULL, 0, 'L', 'bad', NULL, NULL, 2, 2),
  (2, 4, 1, 4, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 3, 2),
  (2, 5, 5, 4, NULL, NULL, 0, 'C', 'const', 52, NULL, 3, 4),
  (2, 6, 2, 4, NULL, NULL, NULL, 'I', 'const', 4, NULL, 3, 4),
  (2, 7, 1, 4, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 3, 2),
  (2, 8, 5, 4, NULL, NULL, 0, 'C', 'const', 120, NULL, 3, 7),
  (2, 9, 8, 4, 2, NULL, NULL, NULL, NULL, NULL, 'exception', 3, 7),
  (2, 10, 4, 4, NULL, NULL, NULL, NULL, NULL, NULL, 'exception', 3, 7),
  (2, 11, 3, 4, NULL, NULL, NULL, NULL, NULL, NULL, 'exception', 3, 7),
  (2, 12, 3, 3, NULL, NULL, NULL, NULL, NULL, NULL, 'exception', 2, 2);
-- Then a fib(6) (fib(5) in the failing one) under handle, and handle's exit.
INSERT INTO tpl SELECT 1, 18 + pos, kind, 2, NULL, NULL, CASE WHEN kind = 5 THEN 0 END, vkind, 'const', vlong, NULL,
  2 + rdepth, COALESCE(18 + frame_pos, 0) FROM fib_tree(6);
INSERT INTO tpl SELECT 2, 13 + pos, kind, 2, NULL, NULL, CASE WHEN kind = 5 THEN 0 END, vkind, 'const', vlong, NULL,
  2 + rdepth, COALESCE(13 + frame_pos, 0) FROM fib_tree(5);
INSERT INTO tpl SELECT tpl, max(pos) + 1, 2, 7, NULL, NULL, NULL, 'J', 'iter', NULL, NULL, 1, 0 FROM tpl GROUP BY tpl;
CREATE TEMP TABLE tpl_size AS SELECT tpl, count(*)::BIGINT AS size FROM tpl GROUP BY tpl;

-- Threads: 1 main, 2 .. workers + 1 the workers, the last of them failing every request.
INSERT INTO threads SELECT 1, 1, 'main', NULL;
INSERT INTO threads SELECT 1, t, CASE WHEN t = ${workers} + 1 THEN 'checker-1' ELSE 'worker-' || (t - 1) END, NULL
  FROM range(2, ${workers} + 2) AS r(t);

-- main: fib(20), then Tree.walk 2000 deep, then it waits for the workers (its exit comes last).
INSERT INTO events SELECT 1, 1, 0, 0, 1, 1, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 1, NULL;
INSERT INTO events SELECT 1, 1, 1 + pos, 40 * (1 + pos), kind, 2, NULL, NULL, NULL, CASE WHEN kind = 5 THEN 0 END, vkind, vlong,
  NULL, 2 + rdepth, COALESCE(1 + frame_pos, 0) FROM fib_tree(20) ORDER BY pos;
CREATE TEMP TABLE main_end AS SELECT max(seq) + 1 AS s FROM events;
INSERT INTO events SELECT 1, 1, m.s + p, 40 * (m.s + p),
  CASE WHEN p < 4000 AND p % 2 = 0 THEN 1 WHEN p < 4000 THEN 5 ELSE 2 END, 8, NULL, NULL, NULL,
  CASE WHEN p < 4000 AND p % 2 = 1 THEN 0 END, CASE WHEN p < 4000 AND p % 2 = 0 THEN NULL ELSE 'I' END,
  CASE WHEN p < 4000 THEN 2000 - p // 2 ELSE p - 4000 END, NULL,
  CASE WHEN p < 4000 THEN 2 + p // 2 ELSE 2 + 1999 - (p - 4000) END,
  CASE WHEN p < 4000 AND p % 2 = 0 AND p = 0 THEN 0 WHEN p < 4000 AND p % 2 = 0 THEN m.s + p - 2 WHEN p < 4000 THEN m.s + p - 1
       ELSE m.s + 2 * (1999 - (p - 4000)) END
  FROM main_end m, range(0, 6000) AS r(p) ORDER BY p;

-- Each worker's Worker.run enter, then the requests, batch after batch.
INSERT INTO events SELECT 1, t, 0, 10000000 + t * 1000, 1, 6, NULL, NULL, 3000 + t, NULL, NULL, NULL, NULL, 1, NULL
  FROM range(2, ${workers} + 2) AS r(t) ORDER BY t;
-- @repeat chunk 0 ${chunks}
INSERT INTO events
  WITH rows AS (
    SELECT t, s, CASE WHEN t = ${workers} + 1 THEN 2 ELSE 1 END AS tp
    FROM range(2, ${workers} + 2) AS r(t),
         range(greatest(1, ${chunk} * ${rounds_per_chunk} * ${batch}), (${chunk} + 1) * ${rounds_per_chunk} * ${batch}) AS q(s)),
  placed AS (
    SELECT rows.*, (s - 1) // z.size AS u, (s - 1) % z.size AS pos, z.size FROM rows JOIN tpl_size z ON z.tpl = rows.tp)
  SELECT 1, p.t, p.s, 10000000 + p.t * 1000 + p.s * 40, x.kind, x.method, x.site, x.field,
    CASE x.orule WHEN 'service' THEN 1000 + p.t WHEN 'tally' THEN 500 WHEN 'exception' THEN 5000000000000 + p.t * 1000000000 + p.u END,
    x.slot, x.vkind,
    CASE x.vrule
      WHEN 'const' THEN x.vlong
      WHEN 'iter' THEN p.u
      WHEN 'str' THEN p.t * 1000000000 + p.u
      WHEN 'bad' THEN 900
      WHEN 'amount' THEN p.u % 7
      WHEN 'total' THEN (p.u * 3) % 1000003
      WHEN 'number' THEN (p.u * 7919) % 1000
      WHEN 'char0' THEN 48 + (p.u * 7919) % 1000 // 100
      WHEN 'char1' THEN 48 + (p.u * 7919) % 100 // 10
      WHEN 'char2' THEN 48 + (p.u * 7919) % 10
      WHEN 'digit0' THEN (p.u * 7919) % 1000 // 100
      WHEN 'digit1' THEN (p.u * 7919) % 100 // 10
      WHEN 'digit2' THEN (p.u * 7919) % 10
    END,
    NULL, 1 + x.rdepth, CASE WHEN x.frame_pos IS NULL THEN 0 ELSE p.s - p.pos + x.frame_pos END
  FROM placed p JOIN tpl x ON x.tpl = p.tp AND x.pos = p.pos
  ORDER BY p.s // ${batch}, p.t, p.s;

INSERT INTO events SELECT 1, 1, max(seq) + 1, (SELECT max(time) FROM events) + 1000, 2, 1, NULL, NULL, NULL, NULL, 'V', NULL,
  NULL, 1, 0 FROM events WHERE host = 1 AND thread = 1;

INSERT INTO objects SELECT 1, 1000 + t, 'app.Service', -1, '' FROM range(2, ${workers} + 2) AS r(t);
INSERT INTO objects SELECT 1, 3000 + t, 'app.Worker', -1, '' FROM range(2, ${workers} + 2) AS r(t);
INSERT INTO objects VALUES (1, 500, 'app.Tally', -1, ''), (1, 900, 'java.lang.String', 2, '4x');
INSERT INTO objects SELECT 1, vlong, 'java.lang.String', 3, lpad((vlong % 1000000000 * 7919 % 1000)::VARCHAR, 3, '0')
  FROM events WHERE kind = 5 AND method = 3 AND vkind = 'L' AND vlong <> 900 ORDER BY vlong;
INSERT INTO objects SELECT DISTINCT 1, object, 'java.lang.IllegalArgumentException', -1, '' FROM events WHERE kind = 8;
INSERT INTO exceptions SELECT host, thread, seq, 'java.lang.IllegalArgumentException', 'not a digit: x', 4, NULL, 9, 13
  FROM events WHERE kind = 4;
UPDATE threads SET events = c.n FROM (SELECT thread, count(*) AS n FROM events GROUP BY thread) c WHERE c.thread = threads.thread;
UPDATE runs SET events = (SELECT count(*) FROM events);
INSERT INTO traced SELECT 1, method FROM methods;
