// What the end-to-end checks share: running zev, reading its --json answers, and collecting one
// line per mismatch so that a run shows every wrong answer at once.
'use strict';
const { spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const problems = [];

function mismatch(what, got, want) {
  problems.push(`${what}: got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
}

function same(what, got, want) {
  if (JSON.stringify(got) !== JSON.stringify(want)) mismatch(what, got, want);
  return JSON.stringify(got) === JSON.stringify(want);
}

function check(what, ok) {
  if (!ok) problems.push(what);
  return ok;
}

function workDir(prefix) {
  const dir = fs.mkdtempSync(path.join(process.env.TMPDIR || os.tmpdir(), prefix));
  process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

function zevTool(build) {
  const zev = path.join(build, 'bin', 'zev');
  // Runs zev ARGS; a non-zero status is a mismatch of its own and gives null.
  function run(args, expectStatus = 0) {
    const r = spawnSync(zev, args, { encoding: 'utf8', maxBuffer: 256 << 20 });
    if (r.status !== expectStatus) {
      problems.push(`zev ${args.join(' ')}: status ${r.status}, want ${expectStatus}: ${(r.stderr || '').trim()}`);
      return null;
    }
    return r;
  }
  run.json = (args) => {
    const r = run([...args, '--json']);
    if (r === null) return null;
    try {
      return JSON.parse(r.stdout);
    } catch (e) {
      problems.push(`zev ${args.join(' ')} --json: not JSON (${e.message}): ${r.stdout.slice(0, 200)}`);
      return null;
    }
  };
  run.sql = (trace, query) => run.json(['sql', trace, query, '--limit', '0']);
  return run;
}

// A traced run: the program's output with the run's own lines, and the trace file it names.
function traced(zev, dir, name, record, extra, command) {
  const r = zev(['run', '--record', record, '--cache', path.join(dir, 'cache'), '--out', path.join(dir, 'out'),
    '--name', name, ...extra, '--', ...command]);
  if (r === null) finish();
  const output = r.stdout + r.stderr;
  const m = /^trace: (.*)$/m.exec(output);
  if (!m) {
    problems.push(`zev run --record ${record}: no trace line in its output`);
    finish();
  }
  return { output, stdout: r.stdout, trace: m[1] };
}

function finish(done) {
  if (problems.length) {
    for (const p of problems) console.error('FAIL: ' + p);
    process.exit(1);
  }
  if (done) console.log('ok: ' + done);
  process.exit(0);
}

module.exports = { mismatch, same, check, workDir, zevTool, traced, finish, problems };
