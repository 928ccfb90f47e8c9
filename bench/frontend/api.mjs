// Benchmark, not a test: a 5 MiB JSON response sent through the real program and shown in the API
// page in Chromium, then switched to the raw view and back. Prints how long each step takes until
// it is painted and every main-thread task over 200 ms (Long Tasks), which is the goal: none.
// A last send, untimed and traced, gives what taking in the workers' messages costs that thread.
// Starts `pelda-trova --automation` (PELDA_APP_BIN, else build/default/pelda-trova; it embeds the
// pages it serves) without a display, in a private keyring session and fresh folders.
import { createRequire } from 'node:module';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

const here = import.meta.dirname;
const source = resolve(here, '..', '..');
const frontend = join(source, 'frontend');
const require = createRequire(join(frontend, 'package.json'));
const { chromium } = require('playwright-core');
const { open_browser, start_program, stop_program } = await import(join(here, 'program.mjs'));
const SIZE = 5 * 1024 * 1024;
const LIMIT_MS = 200;

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

// Records of a list of objects, exactly 5 MiB: the largest response the program shows whole.
function make_body() {
  const parts = [];
  let size = 2;
  for (let i = 0; ; i += 1) {
    const record = `{"id":${i},"name":"item ${i}","price":${(i * 7.31).toFixed(2)},"tags":["a${i % 7}","b${i % 13}"],"active":${i % 2 === 0},"note":null}`;
    if (size + record.length + 1 > SIZE - 64) break;
    parts.push(record);
    size += record.length + 1;
  }
  const text = `[${parts.join(',')}]`;
  return text + ' '.repeat(SIZE - Buffer.byteLength(text));
}
const body = make_body();

const root = mkdtempSync(join(tmpdir(), 'pelda-api-bench-'));
let app = null;
let http = null;
let context = null;

async function main() {
  http = createServer((request, response) => {
    response.writeHead(200, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) });
    response.end(body);
  });
  await new Promise((done) => http.listen(0, '127.0.0.1', done));
  const url = `http://127.0.0.1:${http.address().port}/big.json`;

  let automation;
  ({ app, automation } = await start_program(root));
  const base = `http://127.0.0.1:${automation.port}/`;
  context = await open_browser(chromium, join(root, 'chromium'));
  await context.addInitScript((token) => {
    window.__PELDA_AUTOMATION__ = { token };
    window.__long_tasks = [];
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) window.__long_tasks.push({ start: entry.startTime, ms: entry.duration });
    }).observe({ type: 'longtask', buffered: true });
  }, automation.tokens['tool-api'] ?? automation.tokens.main);
  const page = await context.newPage();
  // Where the main thread's time went in each step: script, style and layout.
  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable');
  const metrics = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
  await page.goto(`${base}?tool=api`);
  page.on('pageerror', (e) => console.error('page error:', e.message));
  await page.waitForSelector('.api-shell .api-collection, .api-shell .api-sidebar-empty');
  await page.locator('input[aria-label="请求地址"]').fill(url);
  await sleep(500); // start-up tasks end before the steps are timed

  // A step runs until its result is on screen and two frames were painted after it.
  const steps = [];
  async function step(name, act, shown) {
    const before = await metrics();
    const from = await page.evaluate(() => performance.now());
    await act();
    await page.waitForFunction(shown, null, { timeout: 60_000, polling: 50 });
    const to = await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now())))));
    await sleep(300); // a task still running is reported once it ends
    const tasks = await page.evaluate(([a, b]) => window.__long_tasks.filter((t) => t.start + t.ms >= a && t.start <= b + 300), [from, to]);
    const after = await metrics();
    const spent = (key) => (after[key] - before[key]) * 1000;
    steps.push({ name, script: spent('ScriptDuration'), style: spent('RecalcStyleDuration'), layout: spent('LayoutDuration'), ms: to - from, longest: Math.max(0, ...tasks.map((t) => t.ms)), over: tasks.filter((t) => t.ms > LIMIT_MS).length });
  }
  const status_shown = () => document.querySelector('.response-status')?.textContent === '200 OK' && document.querySelector('.api-code .cm-line') !== null;
  await step('send, 200 OK and body shown (pretty)', () => page.locator('button[title^="发送请求"]').click(), status_shown);
  await step('raw view', () => page.click('button[data-view="raw"]'), () => document.querySelector('button[data-view="raw"]')?.getAttribute('aria-selected') === 'true' && document.querySelector('.response-pre') !== null);
  await step('pretty view again', () => page.click('button[data-view="pretty"]'), () => document.querySelector('button[data-view="pretty"]')?.getAttribute('aria-selected') === 'true' && document.querySelector('.api-code .cm-line') !== null);
  await step('scroll to the end', () => page.evaluate(() => {
    const scroller = document.querySelector('.api-code .cm-scroller');
    scroller.scrollTop = scroller.scrollHeight;
  }), () => {
    const scroller = document.querySelector('.api-code .cm-scroller');
    return scroller.scrollTop > 0;
  });
  // Once more under a trace, untimed: what the page's thread spends taking in messages from
  // workers (the parsed reply from the socket worker, the pretty text) as structured clones.
  const events = [];
  cdp.on('Tracing.dataCollected', (d) => events.push(...d.value));
  const traced = new Promise((done) => cdp.once('Tracing.tracingComplete', done));
  await cdp.send('Tracing.start', { categories: 'devtools.timeline,blink', transferMode: 'ReportEvents' });
  await page.locator('button[title^="发送请求"]').click();
  await page.waitForSelector('.response-empty .spin', { timeout: 10_000 });
  await page.waitForFunction(() => !document.querySelector('.response-empty .spin'), null, { timeout: 60_000, polling: 50 });
  await page.waitForFunction(status_shown, null, { timeout: 60_000, polling: 50 });
  await sleep(1000);
  await cdp.send('Tracing.end');
  await traced;
  const renderer = events.find((e) => e.name === 'thread_name' && e.args?.name === 'CrRendererMain');
  const arrivals = events
    .filter((e) => renderer && e.pid === renderer.pid && e.tid === renderer.tid && e.name === 'SerializedScriptValueFactory::deserialize')
    .map((e) => (e.dur ?? 0) / 1000)
    .filter((ms) => ms >= 1);
  const failed = await page.$('.response-failed');
  if (failed) throw new Error(`the request failed: ${await failed.textContent()}`);

  console.log(`API page, a ${(SIZE / 1024 / 1024).toFixed(0)} MiB JSON response through the program (goal: no task over ${LIMIT_MS} ms)`);
  for (const s of steps) {
    console.log(`${s.name.padEnd(40)} ${s.ms.toFixed(0).padStart(6)} ms   longest task ${s.longest.toFixed(0).padStart(5)} ms   tasks over ${LIMIT_MS} ms: ${s.over}   script/style/layout ${[s.script, s.style, s.layout].map((v) => v.toFixed(0)).join('/')} ms`);
  }
  console.log(`send again under a trace: worker messages taken in on the page's thread (1 ms and more): ${arrivals.map((ms) => `${ms.toFixed(0)} ms`).join(', ') || 'none'}`);
  const over = steps.reduce((n, s) => n + s.over, 0);
  console.log(`tasks over ${LIMIT_MS} ms in all: ${over}${over ? ' (goal missed)' : ''}`);
}

let failure = null;
try {
  await main();
} catch (error) {
  failure = error;
} finally {
  await context?.close().catch(() => undefined);
  await stop_program(app);
  if (http) {
    http.closeAllConnections();
    await new Promise((done) => http.close(done));
  }
  rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
}
if (failure) {
  console.error(`api page bench: ${failure.message}`);
  process.exit(1);
}
