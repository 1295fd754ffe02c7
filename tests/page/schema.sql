-- The trace database's tables, as the collector writes them (docs/trace-database.md).
CREATE TABLE runs(host INTEGER, client VARCHAR, jdk VARCHAR, vendor VARCHAR, vm VARCHAR, command VARCHAR,
    record VARCHAR, started TIMESTAMP, ended TIMESTAMP, ending VARCHAR, problem VARCHAR,
    agent_problem VARCHAR, registered INTEGER, instrumented INTEGER, events BIGINT);
CREATE TABLE lost(host INTEGER, reason VARCHAR, events BIGINT);
CREATE TABLE threads(host INTEGER, thread INTEGER, name VARCHAR, events BIGINT);
CREATE TABLE classes(host INTEGER, class VARCHAR, digest VARCHAR, instrumented BOOLEAN, reason VARCHAR);
CREATE TABLE traced(host INTEGER, method INTEGER);
CREATE TABLE methods(method INTEGER, class VARCHAR, name VARCHAR, descriptor VARCHAR, static BOOLEAN, line INTEGER);
CREATE TABLE lines(method INTEGER, bci INTEGER, line INTEGER);
CREATE TABLE fields(field INTEGER, class VARCHAR, name VARCHAR, descriptor VARCHAR, static BOOLEAN);
CREATE TABLE sites(site INTEGER, kind VARCHAR, method INTEGER, bci INTEGER, line INTEGER, field INTEGER, class VARCHAR);
CREATE TABLE objects(host INTEGER, object BIGINT, class VARCHAR, length INTEGER, text VARCHAR);
CREATE TABLE exceptions(host INTEGER, thread INTEGER, seq BIGINT, class VARCHAR, message VARCHAR,
    method INTEGER, where_text VARCHAR, bci INTEGER, line INTEGER);
CREATE TABLE events(host INTEGER, thread INTEGER, seq BIGINT, time BIGINT, kind TINYINT,
    method INTEGER, site INTEGER, field INTEGER, object BIGINT, slot INTEGER,
    vkind VARCHAR, vlong BIGINT, vdouble DOUBLE, depth INTEGER, frame BIGINT);
CREATE TABLE kinds(kind TINYINT, name VARCHAR);
CREATE TABLE call_paths(host INTEGER, path INTEGER, parent INTEGER, thread_group VARCHAR,
    method INTEGER, calls BIGINT, nanos BIGINT, throws BIGINT, exceptions BIGINT);
INSERT INTO kinds VALUES (1, 'enter'), (2, 'exit'), (3, 'exit_throw'), (4, 'exception'), (5, 'arg'),
    (6, 'field_write'), (7, 'array_write'), (8, 'new');
