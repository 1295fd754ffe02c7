-- A trace shaped like the demo's, recorded at state level: on host 1 the main thread parses "12"
-- and "x1" (digit throws on 'x', parse lets it through) and computes Fib.fib(3); two workers
-- (worker-1, worker-2) each call Tally.add, which writes Tally.total. Host 2 is a second VM whose
-- trace was cut: one call of Fib.fib and no call_paths rows.
INSERT INTO runs VALUES
    (1, 'zev', '17.0.14', 'Debian', 'OpenJDK 64-Bit Server VM', 'demo.Main', 'state',
     TIMESTAMP '2026-12-01 10:00:00', TIMESTAMP '2026-12-01 10:00:01', 'exit', NULL, NULL, 40, 6, 58),
    (2, 'second', '25', 'Eclipse Adoptium', 'OpenJDK 64-Bit Server VM', 'demo.Main', 'values',
     TIMESTAMP '2026-12-01 10:00:00', NULL, 'cut', 'the trace ended without its end frame', NULL, 40, 6, 3);
INSERT INTO threads VALUES (1, 1, 'main', 34), (1, 2, 'worker-1', 6), (1, 3, 'worker-2', 6), (2, 1, 'main', 3);
INSERT INTO methods VALUES
    (1, 'demo.Main', 'main', '([Ljava/lang/String;)V', true, 5),
    (2, 'demo.Parser', 'parse', '(Ljava/lang/String;)I', false, 10),
    (3, 'demo.Parser', 'digit', '(C)I', false, 20),
    (4, 'demo.Tally', 'add', '(I)V', false, 12),
    (5, 'demo.Fib', 'fib', '(I)I', true, 3),
    (6, 'demo.Worker', 'run', '()V', false, 8);
INSERT INTO fields VALUES (1, 'demo.Tally', 'total', 'I', false);
INSERT INTO sites VALUES (1, 'field', 4, 6, 13, 1, NULL);
INSERT INTO objects VALUES
    (1, 5, 'demo.Parser', -1, ''), (1, 10, '[Ljava.lang.String;', 0, ''),
    (1, 11, 'java.lang.String', 2, '12'), (1, 12, 'java.lang.String', 2, 'x1'),
    (1, 13, 'java.lang.NumberFormatException', -1, ''),
    (1, 20, 'demo.Worker', -1, ''), (1, 21, 'demo.Worker', -1, ''), (1, 30, 'demo.Tally', -1, '');
INSERT INTO exceptions VALUES (1, 1, 15, 'java.lang.NumberFormatException', 'not a digit: x', 3, NULL, 9, 21);
-- host, thread, seq, time, kind, method, site, field, object, slot, vkind, vlong, vdouble, depth, frame
INSERT INTO events VALUES
    (1, 1, 0, 1000, 1, 1, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 1, NULL),
    (1, 1, 1, 1000, 5, 1, NULL, NULL, NULL, 0, 'L', 10, NULL, 1, 0),
    (1, 1, 2, 2000, 1, 2, NULL, NULL, 5, NULL, NULL, NULL, NULL, 2, 0),
    (1, 1, 3, 2000, 5, 2, NULL, NULL, NULL, 0, 'L', 11, NULL, 2, 2),
    (1, 1, 4, 2100, 1, 3, NULL, NULL, 5, NULL, NULL, NULL, NULL, 3, 2),
    (1, 1, 5, 2100, 5, 3, NULL, NULL, NULL, 0, 'C', 49, NULL, 3, 4),
    (1, 1, 6, 2200, 2, 3, NULL, NULL, NULL, NULL, 'I', 1, NULL, 3, 4),
    (1, 1, 7, 2300, 1, 3, NULL, NULL, 5, NULL, NULL, NULL, NULL, 3, 2),
    (1, 1, 8, 2300, 5, 3, NULL, NULL, NULL, 0, 'C', 50, NULL, 3, 7),
    (1, 1, 9, 2400, 2, 3, NULL, NULL, NULL, NULL, 'I', 2, NULL, 3, 7),
    (1, 1, 10, 2500, 2, 2, NULL, NULL, NULL, NULL, 'I', 12, NULL, 2, 2),
    (1, 1, 11, 3000, 1, 2, NULL, NULL, 5, NULL, NULL, NULL, NULL, 2, 0),
    (1, 1, 12, 3000, 5, 2, NULL, NULL, NULL, 0, 'L', 12, NULL, 2, 11),
    (1, 1, 13, 3100, 1, 3, NULL, NULL, 5, NULL, NULL, NULL, NULL, 3, 11),
    (1, 1, 14, 3100, 5, 3, NULL, NULL, NULL, 0, 'C', 120, NULL, 3, 13),
    (1, 1, 15, 3150, 4, 3, NULL, NULL, 13, NULL, NULL, NULL, NULL, 3, 13),
    (1, 1, 16, 3200, 3, 3, NULL, NULL, 13, NULL, NULL, NULL, NULL, 3, 13),
    (1, 1, 17, 3300, 3, 2, NULL, NULL, 13, NULL, NULL, NULL, NULL, 2, 11),
    (1, 1, 18, 4000, 1, 5, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 2, 0),
    (1, 1, 19, 4000, 5, 5, NULL, NULL, NULL, 0, 'I', 3, NULL, 2, 18),
    (1, 1, 20, 4100, 1, 5, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 3, 18),
    (1, 1, 21, 4100, 5, 5, NULL, NULL, NULL, 0, 'I', 2, NULL, 3, 20),
    (1, 1, 22, 4200, 1, 5, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 4, 20),
    (1, 1, 23, 4200, 5, 5, NULL, NULL, NULL, 0, 'I', 1, NULL, 4, 22),
    (1, 1, 24, 4300, 2, 5, NULL, NULL, NULL, NULL, 'I', 1, NULL, 4, 22),
    (1, 1, 25, 4400, 1, 5, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 4, 20),
    (1, 1, 26, 4400, 5, 5, NULL, NULL, NULL, 0, 'I', 0, NULL, 4, 25),
    (1, 1, 27, 4500, 2, 5, NULL, NULL, NULL, NULL, 'I', 0, NULL, 4, 25),
    (1, 1, 28, 4600, 2, 5, NULL, NULL, NULL, NULL, 'I', 1, NULL, 3, 20),
    (1, 1, 29, 4700, 1, 5, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 3, 18),
    (1, 1, 30, 4700, 5, 5, NULL, NULL, NULL, 0, 'I', 1, NULL, 3, 29),
    (1, 1, 31, 4800, 2, 5, NULL, NULL, NULL, NULL, 'I', 1, NULL, 3, 29),
    (1, 1, 32, 4900, 2, 5, NULL, NULL, NULL, NULL, 'I', 2, NULL, 2, 18),
    (1, 1, 33, 5000, 2, 1, NULL, NULL, NULL, NULL, 'V', NULL, NULL, 1, 0),
    (1, 2, 0, 2050, 1, 6, NULL, NULL, 20, NULL, NULL, NULL, NULL, 1, NULL),
    (1, 2, 1, 2150, 1, 4, NULL, NULL, 30, NULL, NULL, NULL, NULL, 2, 0),
    (1, 2, 2, 2150, 5, 4, NULL, NULL, NULL, 0, 'I', 5, NULL, 2, 1),
    (1, 2, 3, 2160, 6, 4, 1, 1, 30, NULL, 'I', 5, NULL, 2, 1),
    (1, 2, 4, 2170, 2, 4, NULL, NULL, NULL, NULL, 'V', NULL, NULL, 2, 1),
    (1, 2, 5, 2180, 2, 6, NULL, NULL, NULL, NULL, 'V', NULL, NULL, 1, 0),
    (1, 3, 0, 2250, 1, 6, NULL, NULL, 21, NULL, NULL, NULL, NULL, 1, NULL),
    (1, 3, 1, 2350, 1, 4, NULL, NULL, 30, NULL, NULL, NULL, NULL, 2, 0),
    (1, 3, 2, 2350, 5, 4, NULL, NULL, NULL, 0, 'I', 7, NULL, 2, 1),
    (1, 3, 3, 2360, 6, 4, 1, 1, 30, NULL, 'I', 12, NULL, 2, 1),
    (1, 3, 4, 2370, 2, 4, NULL, NULL, NULL, NULL, 'V', NULL, NULL, 2, 1),
    (1, 3, 5, 2380, 2, 6, NULL, NULL, NULL, NULL, 'V', NULL, NULL, 1, 0),
    (2, 1, 0, 900000, 1, 5, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 1, NULL),
    (2, 1, 1, 900000, 5, 5, NULL, NULL, NULL, 0, 'I', 0, NULL, 1, 0),
    (2, 1, 2, 900100, 2, 5, NULL, NULL, NULL, NULL, 'I', 0, NULL, 1, 0);
-- host, path, parent, thread_group, method, calls, nanos, throws, exceptions
INSERT INTO call_paths VALUES
    (1, 1, 0, 'main', 1, 1, 4000, 0, 0),
    (1, 2, 1, NULL, 2, 2, 800, 1, 0),
    (1, 3, 2, NULL, 3, 3, 300, 1, 1),
    (1, 4, 1, NULL, 5, 1, 900, 0, 0),
    (1, 5, 4, NULL, 5, 2, 600, 0, 0),
    (1, 6, 5, NULL, 5, 2, 200, 0, 0),
    (1, 7, 0, 'worker-*', 6, 2, 260, 0, 0),
    (1, 8, 7, NULL, 4, 2, 40, 0, 0);
