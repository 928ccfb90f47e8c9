// Browser tests through the automation transport: the real back end (the self-test build, without
// a display) and Debian's Chromium driven by playwright-core, all on 127.0.0.1.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, existsSync, mkdirSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

const BIN = process.env.PELDA_SELFTEST_BIN;
const SHOTS = resolve(process.env.PELDA_SOURCE_DIR ?? '.', 'artifacts', 'screenshots', 'browser');
const CHROMIUM_FLAGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

let home;
let app;
let appOutput = '';
let automation;
let browser;

function waitFor(check, what, ms = 20000) {
  const until = Date.now() + ms;
  return new Promise((done, fail) => {
    const tick = () => {
      const value = check();
      if (value) return done(value);
      if (Date.now() > until) return fail(new Error(`timed out waiting for ${what}; back end said:\n${appOutput}`));
      setTimeout(tick, 50);
    };
    tick();
  });
}

before(async () => {
  assert.ok(BIN, 'PELDA_SELFTEST_BIN names the self-test build');
  home = mkdtempSync(join(tmpdir(), 'pelda-browser-'));
  const file = join(home, 'automation.json');
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'data'), XDG_CONFIG_HOME: join(home, 'config') };
  delete env.DISPLAY; // no windows: the pages live in the browser
  delete env.WAYLAND_DISPLAY;
  delete env.PELDA_DB_PATH;
  app = spawn(BIN, ['--automation', file], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  app.stdout.on('data', (d) => (appOutput += d));
  app.stderr.on('data', (d) => (appOutput += d));
  await waitFor(() => existsSync(file) && readFileSync(file, 'utf8').length > 0, 'the automation file');
  automation = JSON.parse(readFileSync(file, 'utf8'));
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_FLAGS });
});

after(async () => {
  await browser?.close();
  if (app && app.exitCode === null) {
    app.kill('SIGTERM');
    await new Promise((r) => app.once('exit', r));
  }
  if (home) rmSync(home, { recursive: true, force: true });
});

const origin = () => `http://127.0.0.1:${automation.port}`;

// A page of the given window label, with the IPC client of the shell's own page loaded.
async function openPage(label, token = automation.tokens[label]) {
  const context = await browser.newContext();
  await context.addInitScript((t) => {
    window.__PELDA_AUTOMATION__ = { token: t };
  }, token);
  const page = await context.newPage();
  await page.goto(`${origin()}/?tool=${label.replace(/^tool-/, '')}`);
  return page;
}

const call = (page, cmd, args = {}) =>
  page.evaluate(async ([c, a]) => {
    const ipc = await import('/ipc.js');
    try {
      return { ok: true, value: await ipc.invoke(c, a) };
    } catch (error) {
      return { ok: false, error: error?.message ?? error };
    }
  }, [cmd, args]);

test('a command round trip, with the window label the token stands for', async () => {
  const page = await openPage('tool-json');
  const label = await page.evaluate(async () => (await import('/ipc.js')).ready);
  assert.equal(label, 'tool-json');
  assert.deepEqual(await call(page, 'plugin:app|version'), { ok: true, value: process.env.PELDA_APP_VERSION });
  assert.deepEqual(await call(page, 'window_glass_mode'), { ok: true, value: 'win10' });
  assert.deepEqual(await call(page, 'lockx'), { ok: false, error: 'Command lockx not found' });
  assert.deepEqual(await call(page, 'plugin:process|restart'),
    { ok: false, error: 'Command plugin:process|restart not allowed by ACL' });
  mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: join(SHOTS, 'tool-json.png') });
});

test('channel messages arrive in order and end once', async () => {
  const page = await openPage('main');
  const result = await page.evaluate(async () => {
    const { Channel, invoke } = await import('/ipc.js');
    const seen = [];
    const channel = new Channel((message, index) => seen.push(message.n === index));
    const answer = await invoke('plugin:selftest|stream', { channel, count: 2000 });
    const ended = await channel.done;
    return { answer, ended, count: seen.length, inOrder: seen.every(Boolean) };
  });
  assert.deepEqual(result, { answer: 2000, ended: 2000, count: 2000, inOrder: true });
});

test('dialogs are answered by the test, and the picked file becomes readable', async () => {
  const picked = join(home, 'picked.json');
  writeFileSync(picked, '{"picked":true}');
  const page = await openPage('tool-json');
  assert.equal((await call(page, 'plugin:fs|read_text_file', { path: picked })).error, `forbidden path: ${picked}`);
  const answer = await fetch(`${origin()}/automation/dialogs`, {
    method: 'POST',
    headers: { 'X-Pelda-Control': automation.control },
    body: JSON.stringify([picked]),
  });
  assert.equal(answer.status, 200);
  assert.deepEqual(await call(page, 'plugin:dialog|open', { options: { title: 'Open' } }), { ok: true, value: picked });
  assert.deepEqual(await call(page, 'plugin:fs|read_text_file', { path: picked }), { ok: true, value: '{"picked":true}' });
  const log = await (await fetch(`${origin()}/automation/dialogs`, { headers: { 'X-Pelda-Control': automation.control } })).json();
  assert.equal(log.at(-1).window, 'tool-json');
  assert.equal(log.at(-1).request.title, 'Open');
});

test('a page without a valid token gets no connection', async () => {
  const page = await openPage('main', 'not-a-token');
  const outcome = await page.evaluate(async () => {
    try {
      await (await import('/ipc.js')).ready;
      return 'connected';
    } catch (error) {
      return error.message;
    }
  });
  assert.match(outcome, /the automation socket closed/);
  // And a page of another origin cannot open the socket at all.
  const foreign = await browser.newPage();
  await foreign.goto('about:blank');
  const status = await foreign.evaluate(async (url) => new Promise((done) => {
    const ws = new WebSocket(url);
    ws.onopen = () => done('open');
    ws.onerror = () => done('refused');
  }), `ws://127.0.0.1:${automation.port}/ipc`);
  assert.equal(status, 'refused');
});
