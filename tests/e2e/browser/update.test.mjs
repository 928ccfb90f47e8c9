// The update notice and settings section against the real updater: a copy of the "old" test build
// (update address, key and CA from the environment) without a display, a loopback HTTPS server
// with a release made by scripts/release.sh, and Debian's Chromium playing the main window. The
// page finds the release, asks, shows the download, and the program restarts as the new build.
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

const OLD = process.env.PELDA_UPDATE_OLD_BIN;
const NEW = process.env.PELDA_UPDATE_NEW_BIN;
const SOURCE = process.env.PELDA_SOURCE_DIR ?? '.';
const SHOTS = resolve(SOURCE, 'artifacts', 'screenshots', 'browser');
const CHROMIUM_FLAGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

let home;
let server;
let app;
let output = '';
let browser;

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

async function waitFor(check, what, ms = 30000) {
  const until = Date.now() + ms;
  for (;;) {
    const value = check();
    if (value) return value;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}; the program said:\n${output}`);
    await sleep(50);
  }
}

// The automation file the program writes at start, read and removed so that a restarted program
// can write it again.
async function take_automation() {
  const file = join(home, 'automation.json');
  const text = await waitFor(() => existsSync(file) && readFileSync(file, 'utf8').trim(), 'the automation file');
  rmSync(file);
  return JSON.parse(text);
}

// A CA and a certificate for 127.0.0.1 that it signed, made with openssl.
function make_tls(dir) {
  const run = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: 'pipe' });
  run('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-subj', '/CN=update test CA',
    '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2');
  run('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-subj', '/CN=127.0.0.1',
    '-keyout', 'server.key', '-out', 'server.csr');
  writeFileSync(join(dir, 'san.ext'), 'subjectAltName=IP:127.0.0.1\n');
  run('x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-days', '2',
    '-extfile', 'san.ext', '-out', 'server.pem');
}

before(async () => {
  assert.ok(OLD && NEW, 'PELDA_UPDATE_OLD_BIN and PELDA_UPDATE_NEW_BIN name the test builds');
  home = mkdtempSync(join(tmpdir(), 'pelda-update-'));
  mkdirSync(SHOTS, { recursive: true });
  make_tls(home);
  execFileSync('minisign', ['-G', '-W', '-p', join(home, 'update.pub'), '-s', join(home, 'update.key')], { stdio: 'pipe' });

  // The package goes out in pieces without a length, as a server may send it.
  const files = {};
  server = createServer({ key: readFileSync(join(home, 'server.key')), cert: readFileSync(join(home, 'server.pem')) }, async (req, res) => {
    if (req.url === '/latest.json' && files.manifest) return res.end(files.manifest);
    if (req.url !== '/pkg' || !files.package) return res.writeHead(404).end();
    res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
    const piece = 4 << 20;
    for (let at = 0; at < files.package.length; at += piece) {
      if (!res.write(files.package.subarray(at, at + piece))) await new Promise((done) => res.once('drain', done));
      await sleep(30);
    }
    res.end();
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  const base = `https://127.0.0.1:${server.address().port}`;
  const release = join(home, 'release');
  execFileSync(join(SOURCE, 'scripts', 'release.sh'), [NEW, '99.0.0', `${base}/pkg`, join(home, 'update.key'), release], { stdio: 'pipe' });
  files.manifest = readFileSync(join(release, 'latest.json'));
  files.package = readFileSync(join(release, 'pelda-trova-99.0.0-linux-x86_64'));

  mkdirSync(join(home, 'app'));
  const exe = join(home, 'app', 'pelda-trova');
  copyFileSync(OLD, exe);
  chmodSync(exe, 0o755);
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_CACHE_HOME: join(home, 'cache'),
    PELDA_DB_PATH: join(home, 'local.db'),
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(home, 'no-bus')}`,
    PELDA_API_BASE_URL: 'http://127.0.0.1:9',
    NO_AT_BRIDGE: '1',
    PELDA_TEST_CA_FILE: join(home, 'ca.pem'),
    PELDA_TEST_UPDATE_ENDPOINT: `${base}/latest.json`,
    PELDA_TEST_UPDATE_PUBKEY: readFileSync(join(home, 'update.pub')).toString('base64'),
  };
  delete env.DISPLAY; // no windows: the pages live in the browser
  delete env.WAYLAND_DISPLAY;
  app = spawn(exe, ['--automation', join(home, 'automation.json')], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  app.stdout.on('data', (d) => (output += d));
  app.stderr.on('data', (d) => (output += d));
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_FLAGS });
});

after(async () => {
  await browser?.close();
  if (app && app.exitCode === null) {
    app.kill('SIGTERM');
    await new Promise((done) => app.once('exit', done));
  }
  await new Promise((done) => (server ? server.close(done) : done()));
  if (home) rmSync(home, { recursive: true, force: true });
});

async function main_page(automation) {
  const context = await browser.newContext({ locale: 'zh-CN', viewport: { width: 1280, height: 800 } });
  await context.addInitScript((token) => {
    window.__PELDA_AUTOMATION__ = { token };
  }, automation.tokens.main);
  const page = await context.newPage();
  await page.goto(`http://127.0.0.1:${automation.port}/`);
  return page;
}

test('the page finds a signed release, asks, downloads it and the program restarts as the new version', async () => {
  const automation = await take_automation();
  const page = await main_page(automation);

  // The automatic check shows the notice above the tool views.
  const notice = page.locator('.update-notice');
  await notice.getByText('新版本 v99.0.0 可用').waitFor({ timeout: 30000 });
  assert.equal(await notice.getByText('保存工作后即可在应用内完成更新。').count(), 1);
  await notice.screenshot({ path: join(SHOTS, 'update-notice.png') });

  await page.click('nav .nav-button:has-text("设置")');
  const section = page.locator('[data-section="updates"]');
  await section.getByText('Pelda Trova v0.4.10').waitFor();
  await section.getByText('发现 v99.0.0，安装前请保存正在编辑的内容。').waitFor();
  await section.screenshot({ path: join(SHOTS, 'update-section.png') });

  // The warning dialog is answered "go on" by the test.
  const answered = await fetch(`http://127.0.0.1:${automation.port}/automation/dialogs`, {
    method: 'POST',
    headers: { 'X-Pelda-Control': automation.control },
    body: JSON.stringify(true),
  });
  assert.equal(answered.status, 200);
  await section.getByRole('button', { name: '安装 v99.0.0' }).click();
  // No content length: the downloaded amount grows beside an indeterminate bar.
  await section.getByText(/正在下载更新：已下载 \d+\.\d MB/).waitFor({ timeout: 30000 });
  assert.equal(await section.locator('progress.update-progress:not([value])').count(), 1);
  const asked = await (await fetch(`http://127.0.0.1:${automation.port}/automation/dialogs`, {
    headers: { 'X-Pelda-Control': automation.control },
  })).json();
  assert.equal(asked.length, 1);
  assert.equal(asked[0].dialog, 'message');

  // The program restarts; the new one is the release.
  const again = await take_automation();
  const restarted = await main_page(again);
  await restarted.click('nav .nav-button:has-text("设置")');
  await restarted.locator('[data-section="updates"]').getByText('Pelda Trova v99.0.0').waitFor({ timeout: 30000 });
  assert.ok(readFileSync(join(home, 'app', 'pelda-trova')).equals(readFileSync(NEW)), 'the installed file is the release');
});
