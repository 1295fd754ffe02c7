// A program of ours over commons-codec and commons-lang3, traced inside the libraries at the
// values level: for every result it printed, the calls of the library method that computed it
// show the same arguments and that result.
// Usage: node library.js BUILD_DIR JDK_HOME JARS_DIR PROGRAM_SOURCES
'use strict';
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { mismatch, check, workDir, zevTool, traced, finish, problems } = require('./lib');

const [build, jdk, jars, sources] = process.argv.slice(2);
const zev = zevTool(build);
const dir = workDir('zev-e2e-library.');
const libs = fs.readdirSync(jars).filter((j) => /^commons-(codec|lang3)-[\d.]+\.jar$/.test(j)).map((j) => path.join(jars, j));
if (!check(`no commons-codec and commons-lang3 jars in ${jars}`, libs.length === 2)) finish();

const classes = path.join(dir, 'classes');
const javac = spawnSync(path.join(jdk, 'bin', 'javac'), ['-nowarn', '-encoding', 'UTF-8', '-d', classes, '-cp', libs.join(':'),
  path.join(sources, 'e2e', 'LibraryCalls.java')], { encoding: 'utf8' });
if (!check(`javac: ${javac.stderr}`, javac.status === 0)) finish();

const run = traced(zev, dir, 'library', 'values', ['--include', 'org/apache/commons/**'],
  [path.join(jdk, 'bin', 'java'), '-cp', [classes, ...libs].join(':'), 'e2e.LibraryCalls']);

// A value as --json gives it: a String as its text, an int as a number.
const unescape = (s) => s.replace(/\\(.)/g, (_, c) => ({ t: '\t', n: '\n' }[c] || c));
function shown(tagged) {
  const text = unescape(tagged.slice(2));
  return tagged.startsWith('i:') ? Number(text) : text;
}

const lines = run.stdout.split('\n').filter((l) => l.includes('\t'));
check('the program printed no results', lines.length > 0);
const answers = new Map();
for (const line of lines) {
  const [method, ...values] = line.split('\t');
  const want = values.map(shown);
  const result = want.pop();
  if (!answers.has(method)) answers.set(method, zev.json(['calls', run.trace, method, '--limit', '0']));
  const calls = answers.get(method);
  if (!calls) continue;
  const matching = calls.filter((c) => JSON.stringify(c.arguments) === JSON.stringify(want));
  if (matching.length === 0) {
    mismatch(`${method}(${want.join(', ')}): no call with these arguments; calls had`, calls.map((c) => c.arguments).slice(0, 8), [want]);
  }
  for (const c of matching) {
    if (c.result !== result) mismatch(`${method}(${want.join(', ')}) result at ${c.event}`, c.result, result);
  }
}
finish(`${lines.length} library results found in the trace as printed`);
