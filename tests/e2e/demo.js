// The demo's sample traced at each recording level, then asked back: every answer of the trace
// tools is compared with what the sample is known to do and with what it printed.
// Usage: node demo.js BUILD_DIR JAVA
'use strict';
const path = require('path');
const { mismatch, same, check, workDir, zevTool, traced, finish } = require('./lib');

const [build, java] = process.argv.slice(2);
const zev = zevTool(build);
const dir = workDir('zev-e2e-demo.');
const jar = path.join(build, 'demo', 'zev-demo.jar');
const run = (record) => traced(zev, path.join(dir, record), 'demo', record, [], [java, '-jar', jar]);
const threw = 'threw java.lang.IllegalArgumentException: not a digit: f';
// A call's result as --json gives it, a throw in words (its object id differs from run to run).
const ending = (r) => (r && r.threw ? `threw ${r.threw}: ${r.message}` : r);

// The parser's calls, the same at values and state: what each was called with and returned.
function parserCalls(level, trace) {
  const digit = zev.json(['calls', trace, 'Parser.digit']);
  if (digit && same(`${level}: Parser.digit calls`, digit.length, 3)) {
    same(`${level}: Parser.digit arguments`, digit.map((c) => c.arguments), [['4'], ['2'], ['f']]);
    same(`${level}: Parser.digit results`, digit.map((c) => ending(c.result)), [4, 2, threw]);
    same(`${level}: Parser.digit callers`, digit.map((c) => c.caller), ['demo.Parser.parse', 'demo.Parser.parse', 'demo.Parser.parse']);
  }
  const parse = zev.json(['calls', trace, 'Parser.parse']);
  if (parse && same(`${level}: Parser.parse calls`, parse.length, 2)) {
    same(`${level}: Parser.parse arguments`, parse.map((c) => c.arguments), [['42'], ['forty-two']]);
    same(`${level}: Parser.parse results`, parse.map((c) => ending(c.result)), [42, threw]);
  }
  return digit;
}

const count = (trace, kind) => {
  const rows = zev.sql(trace, `SELECT count(*) AS n FROM events WHERE kind = ${kind}`);
  return rows ? Number(rows[0].n) : null;
};

// --- state: everything ---
const state = run('state');
const printed = /^tally = (\d+)$/m.exec(state.stdout);
check('state: the sample printed no "tally = N" line', printed);
const tally = printed ? printed[1] : null;
const digit = parserCalls('state', state.trace);

// Every write of Tally.total: two threads, 2000 writes, each the old value plus the amount of the
// Tally.add call it was made in, the last one the printed total.
const history = zev.json(['history', state.trace, 'Tally.total', '--limit', '0']);
const adds = zev.json(['calls', state.trace, 'Tally.add', '--limit', '0']);
const frames = zev.sql(state.trace, `SELECT e.host || ':' || e.thread || ':' || e.seq AS event,
    e.host || ':' || e.thread || ':' || e.frame AS call FROM events e JOIN fields f USING (field)
    WHERE e.kind = 6 AND f.class = 'demo.Tally' AND f.name = 'total'`);
if (history && adds && frames && same('state: writes of Tally.total', history.length, 2000)) {
  same('state: threads writing Tally.total', [...new Set(history.map((w) => w.thread))].sort(), ['worker-1', 'worker-2']);
  same('state: the last value of Tally.total', String(history[history.length - 1].new), tally);
  same('state: every write made by Tally.add', [...new Set(history.map((w) => w.method))], ['demo.Tally.add']);
  const amount = new Map(adds.map((c) => [c.event, Number(c.arguments[0])]));
  const callOf = new Map(frames.map((r) => [r.event, r.call]));
  let bad = 0;
  history.forEach((w, i) => {
    const old = w.old && w.old.unknown ? (i === 0 ? 0 : NaN) : Number(w.old);
    const a = amount.get(callOf.get(w.event));
    if (Number(w.new) !== old + a && bad++ < 5) {
      mismatch(`state: write ${w.event} (old ${w.old}, in call ${callOf.get(w.event)} of amount ${a})`, w.new, old + a);
    }
    if (i > 0 && String(w.old) !== String(history[i - 1].new) && bad++ < 5) {
      mismatch(`state: write ${w.event}'s old value`, w.old, history[i - 1].new);
    }
  });
  if (bad > 5) mismatch('state: writes that do not add up', bad, 0);
  // A few writes asked one by one: the stack at each is Tally.add with that amount <- Worker.run.
  for (const w of [history[0], history[999], history[1999]]) {
    const stack = zev.json(['stack', state.trace, w.event]);
    if (!stack) continue;
    same(`state: stack at write ${w.event}`, stack.map((f) => f.method), ['demo.Tally.add(I)V', 'demo.Worker.run()V']);
    same(`state: amount on the stack at write ${w.event}`, Number(stack[0].arguments[0]), amount.get(callOf.get(w.event)));
  }
  // The tally at its last write.
  const last = history[1999];
  const id = last.object && last.object.id;
  const object = id && zev.json(['object', state.trace, String(id), '--at', last.event]);
  const fields = object && (Array.isArray(object) ? object[0] : object).fields;
  if (check(`state: zev object ${JSON.stringify(last.object)} --at ${last.event} gave no fields`, fields)) {
    const total = fields.find((f) => f.field === 'total');
    same(`state: Tally.total by zev object at ${last.event}`, total && String(total.value), tally);
  }
}

// The stack at the exception: the digit that threw, the parse that called it, main.
const exception = zev.sql(state.trace, `SELECT host || ':' || thread || ':' || seq AS event FROM events WHERE kind = 4`);
if (exception && same('state: exception events', exception.length, 1)) {
  const stack = zev.json(['stack', state.trace, exception[0].event]);
  if (stack) {
    same('state: stack at the exception', stack.map((f) => f.method), ['demo.Parser.digit(C)I', 'demo.Parser.parse(Ljava/lang/String;)I', 'demo.Main.main([Ljava/lang/String;)V']);
    same('state: arguments on the stack at the exception', stack.map((f) => f.arguments).slice(0, 2), [['f'], ['forty-two']]);
    const mainArg = stack[2] && stack[2].arguments[0];
    check(`state: main's argument on the stack is not the empty String[]: ${JSON.stringify(stack[2] && stack[2].arguments)}`,
      mainArg && mainArg.class === '[Ljava.lang.String;' && mainArg.length === 0 && Number.isInteger(mainArg.id));
    if (digit && digit.length === 3) same('state: the exception\'s call', stack[0].call_event, digit[2].event);
  }
}

const groups = zev.json(['exceptions', state.trace]);
if (groups && same('state: exception groups', groups.length, 1)) {
  same('state: the exception group', [groups[0].class, groups[0].count, groups[0].message, groups[0].site],
    ['java.lang.IllegalArgumentException', 1, 'not a digit: f', 'demo.Parser.digit(char)']);
  same('state: the exception\'s call arguments', groups[0].call && groups[0].call.args, ['f']);
}

// The summary made again from the trace is the one the run printed, bar where the files are.
const summary = zev(['summary', state.trace]);
if (summary) {
  // With its standard output a pipe, zev run prints the summary on standard error.
  const start = state.output.indexOf('== zev summary:');
  const printedSummary = state.output.slice(start).split('\n').filter((l) => !/^(trace|html): /.test(l));
  const again = summary.stdout.split('\n');
  if (check('state: the run printed no summary', start >= 0)) {
    const at = again.findIndex((l, i) => l !== printedSummary[i]);
    if (at >= 0) mismatch(`state: zev summary line ${at + 1}`, again[at], printedSummary[at]);
    else same('state: zev summary lines', again.length, printedSummary.length);
  }
}

// The flame graph's stacks by calls: the fib calls under main add up to 1973, the top one is 1.
const collapsed = zev(['export', state.trace, '--format', 'collapsed', '--by', 'calls']);
if (collapsed) {
  let fib = 0;
  let top = null;
  for (const line of collapsed.stdout.split('\n')) {
    const m = /^(.*) (\d+)$/.exec(line);
    if (!m) continue;
    if (/(^|;)demo\.Main\.main;demo\.Fib\.fib$/.test(m[1])) top = Number(m[2]);
    if (/(^|;)demo\.Main\.main;demo\.Fib\.fib(;|$)/.test(m[1])) fib += Number(m[2]);
  }
  same('state: collapsed calls of Main.main;Fib.fib and below', fib, 1973);
  same('state: collapsed calls of Main.main;Fib.fib itself', top, 1);
}

// --- values: the same calls, no state ---
const values = run('values');
parserCalls('values', values.trace);
same('values: field write events', count(values.trace, 6), 0);
// Without field writes the trace knows no such field: one line, status 1.
const noHistory = zev(['history', values.trace, 'Tally.total', '--json'], 1);
if (noHistory) same('values: zev history Tally.total', noHistory.stderr,
  'zev: no field Tally.total in the trace: field writes are recorded by --record state, and it was recorded with --record values\n');

// --- calls: the calls and their endings, no values ---
const calls = run('calls');
const plain = zev.json(['calls', calls.trace, 'Parser.digit']);
if (plain && same('calls: Parser.digit calls', plain.length, 3)) {
  same('calls: Parser.digit arguments', plain.map((c) => c.arguments), [[], [], []]);
  same('calls: Parser.digit endings', plain.map((c) => ending(c.result)), [null, null, threw]);
}
same('calls: argument events', count(calls.trace, 5), 0);
same('calls: field write events', count(calls.trace, 6), 0);

finish('the demo\'s trace answers as the sample ran');
