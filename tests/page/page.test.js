// The page of zev serve in a real browser (Debian's chromium, driven by playwright): a trace
// shaped like the demo's is served, a method searched, a call opened, its arguments read, its
// caller stepped to; the flame graph shows the recursion; a call clicked on the timeline opens too.
//   ZEV_BUILD=build node --test tests/page/page.test.js
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright');

const build = path.resolve(process.env.ZEV_BUILD || 'build');
const java = process.env.ZEV_JAVA || 'java';
const here = __dirname;
let server, browser, page, url, dir;

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zev-page-'));
  const db = path.join(dir, 'demo.duckdb');
  execFileSync(java, ['-cp', path.join(build, 'lib', 'duckdb_jdbc.jar'), path.join(here, 'MakeTrace.java'), db,
    path.join(build, 'trace-schema.sql'), path.join(here, 'demo-trace.sql')], { stdio: 'inherit' });
  server = spawn(path.join(build, 'bin', 'zev'), ['serve', db, '--port', '0'], { stdio: ['ignore', 'ignore', 'pipe'] });
  url = await new Promise((resolve, reject) => {
    let err = '';
    const timer = setTimeout(() => reject(new Error('zev serve said nothing for 30 s: ' + err)), 30000);
    server.stderr.on('data', (d) => {
      err += d;
      const m = /^serving (.*) at (http:\/\/127\.0\.0\.1:\d+\/)$/m.exec(err);
      if (m) {
        clearTimeout(timer);
        assert.equal(m[1], db);
        resolve(m[2]);
      }
    });
    server.on('exit', (code) => reject(new Error(`zev serve ended (${code}): ${err}`)));
  });
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium' });
  page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  const problems = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  page.on('console', (m) => { if (m.type() === 'error') problems.push(m.text()); });
  page.problems = problems;
  await page.goto(url);
  await page.locator('#flame svg').waitFor();
});

after(async () => {
  if (browser) await browser.close();
  if (server) server.kill('SIGINT');
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

const text = (selector) => page.locator(selector).innerText();

test('a searched method lists its calls; a call shows its arguments and result, and steps to its caller', async () => {
  await page.fill('#search', 'parse');
  await page.locator('#method-results').getByText('demo.Parser.parse', { exact: true }).click();
  await page.locator('#call-list .call-link', { hasText: 'Parser.parse("x1")' }).waitFor();
  assert.deepEqual(await page.locator('#call-list .call-link').allInnerTexts(),
    ['Parser.parse("12") → 12', 'Parser.parse("x1") threw java.lang.NumberFormatException#13']);

  await page.locator('#call-list .call-link', { hasText: '"12"' }).click();
  await page.locator('#call-name', { hasText: 'demo.Parser.parse' }).waitFor();
  assert.equal(await text('#args'), '0: String\t"12"');
  assert.equal(await text('#outcome'), 'returned 12');
  assert.deepEqual(await page.locator('#callees li').allInnerTexts(), ["Parser.digit('1') → 1", "Parser.digit('2') → 2"]);

  await page.locator('#detail .caller').click();
  await page.locator('#call-name', { hasText: 'demo.Main.main' }).waitFor();
  assert.equal(await text('#args'), '0: String[]\tjava.lang.String[0]#10');
  assert.match(await text('#detail'), /none: the top of its thread/);
});

test('an exception: the call that let it through, and the call that threw it with message and line', async () => {
  await page.fill('#search', 'Parser.parse');
  await page.locator('#method-results').getByText('demo.Parser.parse', { exact: true }).click();
  await page.locator('#call-list .call-link', { hasText: '"x1"' }).click();
  await page.locator('#outcome', { hasText: 'threw' }).waitFor();
  assert.equal(await text('#outcome'), 'threw java.lang.NumberFormatException#13');
  await page.locator('#callees .call-link', { hasText: "digit('x')" }).click();
  await page.locator('#call-name', { hasText: 'demo.Parser.digit' }).waitFor();
  assert.match(await text('#detail'), /java\.lang\.NumberFormatException: not a digit: x \(line 21\)/);
});

test('an exception made outside the traced methods is shown with its maker and that line, not as the call\'s own', async () => {
  // The demo's exception as a JDK method would have made it under digit('x').
  const route = /\/api\/call\?host=1&thread=1&seq=13$/;
  await page.route(route, async (r) => {
    const response = await r.fetch();
    const json = await response.json();
    json.exceptions = json.exceptions.map((x) => ({ ...x, where: 'java.lang.Integer.parseInt', line: 668 }));
    await r.fulfill({ response, json });
  });
  try {
    await page.fill('#search', 'Parser.digit');
    await page.locator('#method-results').getByText('demo.Parser.digit', { exact: true }).click();
    await page.locator('#call-list .call-link', { hasText: "digit('x')" }).click();
    await page.locator('#call-name', { hasText: 'demo.Parser.digit' }).waitFor();
    await page.locator('#detail li.threw').waitFor();
    assert.equal(await text('#detail li.threw'),
      'java.lang.NumberFormatException: not a digit: x (thrown in java.lang.Integer.parseInt, not traced, line 668)');
  } finally {
    await page.unroute(route);
  }
});

test('the flame graph shows the recursion of Fib.fib', async () => {
  const labels = await page.locator('#flame svg text').allTextContents();
  assert.ok(labels.includes('Fib.fib'), 'flame labels: ' + labels.join(', '));
  assert.ok(labels.includes('worker-*'), 'the two workers fold into one root: ' + labels.join(', '));
  // Three levels of it: fib(3), fib(2) and fib(1)/fib(0).
  const titles = await page.locator('#flame svg title').allTextContents();
  assert.equal(titles.filter((t) => t.startsWith('demo.Fib.fib:')).length, 3, titles.join('\n'));
});

test('a call clicked on a thread\'s timeline opens with the field write it made', async () => {
  const hit = await page.waitForFunction(() => state.hits.find((h) => h.thread === 2 && h.name === 'demo.Tally.add'));
  const box = await page.locator('#timeline').boundingBox();
  const h = await hit.jsonValue();
  await page.mouse.click(box.x + h.x + h.w / 2, box.y + h.y + h.h / 2);
  await page.locator('#call-name', { hasText: 'demo.Tally.add' }).waitFor();
  assert.equal(await text('#args'), '0: int\t5');
  assert.equal(await text('#writes'), 'demo.Tally#30.total = 5 (line 13)');
});

test('a searched field shows who wrote what', async () => {
  await page.fill('#search', 'total');
  await page.locator('#field-results').getByText('demo.Tally.total').click();
  await page.locator('#write-list li').first().waitFor();
  const writes = await page.locator('#write-list li').allInnerTexts();
  assert.equal(writes.length, 2);
  assert.match(writes[0], /^demo\.Tally#30 = 5 by Tally\.add:13 worker-1/);
  assert.match(writes[1], /^demo\.Tally#30 = 12 by Tally\.add:13 worker-2/);
});

test('the page raised no script error', () => {
  assert.deepEqual(page.problems, []);
});
