// Browser tests in Debian's Chromium through playwright-core.
// Without PELDA_E2E_BASE_URL it serves dist/ itself (preview mode: no back end). With it, the same
// tests run against that address; PELDA_AUTOMATION_TOKEN then makes the pages use the back end's
// automation socket, and the tests that describe browser-only behaviour are skipped. Tests that
// need the real back end (desktop_only) run only then; e2e/account.mjs says what they expect of it.
import { mkdirSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { chromium } from 'playwright-core';
import { serve_dist } from './server.mjs';
import { account_tests, crash_report_tests } from './account.mjs';
import { tests } from './tests.mjs';
import { contrast_tests } from './contrast.mjs';
import { stop_peers } from './peers.mjs';

const here = import.meta.dirname;
const shots = resolve(here, '..', '..', 'artifacts', 'screenshots', 'frontend');
mkdirSync(shots, { recursive: true });

const token = process.env.PELDA_AUTOMATION_TOKEN || '';
const desktop = token !== '';
let server = null;
let base = process.env.PELDA_E2E_BASE_URL || '';
if (!base) {
  server = await serve_dist(resolve(here, '..', 'dist'));
  base = server.url;
}
if (!base.endsWith('/')) base += '/';

const profile = mkdtempSync(join(tmpdir(), 'pelda-e2e-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.PELDA_CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  viewport: { width: 1280, height: 800 },
  locale: 'zh-CN',
  acceptDownloads: true,
});
// A page opened as a tool (`?tool=<id>`) plays that tool's window when PELDA_AUTOMATION_TOKENS
// ({label: token}) has its token; every other page plays `main`.
const tokens = JSON.parse(process.env.PELDA_AUTOMATION_TOKENS || '{}');
if (desktop) {
  await context.addInitScript(({ main, labels }) => {
    const tool = new URLSearchParams(location.search).get('tool');
    window.__PELDA_AUTOMATION__ = { token: (tool && labels[`tool-${tool}`]) || main };
  }, { main: token, labels: tokens });
}
await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(base).origin }).catch(() => undefined);

// Each tool page keeps its tests in e2e/tools/<tool>.mjs, exporting `tests`.
const tool_dir = join(here, 'tools');
const tool_tests = [];
for (const file of readdirSync(tool_dir).filter((name) => name.endsWith('.mjs')).sort()) {
  tool_tests.push(...(await import(join(tool_dir, file))).tests);
}

const only = process.argv.slice(2);
let passed = 0;
let failed = 0;
let skipped = 0;
const started = Date.now();
// A crash report planted before the back end started shows over every main window until it is
// handled, so its test comes first.
for (const test of [...crash_report_tests, ...tests, ...contrast_tests, ...account_tests, ...tool_tests]) {
  if (only.length && !only.some((word) => test.name.includes(word))) continue;
  if (test.preview_only && desktop) {
    skipped += 1;
    console.log(`- ${test.name} (skipped: browser preview only)`);
    continue;
  }
  if (test.desktop_only && !desktop) {
    skipped += 1;
    console.log(`- ${test.name} (skipped: needs the back end)`);
    continue;
  }
  const errors = [];
  const pages = [];
  const new_page = async () => {
    const page = await context.newPage();
    page.on('pageerror', (error) => errors.push(error.message));
    pages.push(page);
    return page;
  };
  const t0 = Date.now();
  try {
    await test.run({ base, new_page, context, shots, desktop, tokens });
    if (errors.length) throw new Error(`page errors: ${errors.join(' | ')}`);
    passed += 1;
    console.log(`✓ ${test.name} (${Date.now() - t0} ms)`);
  } catch (error) {
    failed += 1;
    const last = pages[pages.length - 1];
    if (last) await last.screenshot({ path: join(shots, `failed-${failed}.png`) }).catch(() => undefined);
    console.log(`✗ ${test.name}\n  ${String(error?.stack ?? error).split('\n').slice(0, 6).join('\n  ')}`);
  } finally {
    for (const page of pages) await page.close().catch(() => undefined);
    // Every test starts from empty storage.
    const blank = await context.newPage();
    await blank.goto(base + 'index.html?blank').catch(() => undefined);
    await blank.evaluate(() => localStorage.clear()).catch(() => undefined);
    await blank.close();
  }
}
await context.close();
await server?.close();
await stop_peers();
// The browser's helpers may still be writing into the profile as it goes: a folder left behind
// is only a warning (the caller's scratch folder goes with it).
try {
  rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
} catch (error) {
  console.error(`e2e: could not remove the browser profile ${profile}: ${error.code ?? error}`);
}
console.log(`screenshots: ${shots}`);
console.log(`e2e: ${((Date.now() - started) / 1000).toFixed(1)} s`);
console.log(`${passed} passed, ${failed} failed${skipped ? `, ${skipped} skipped` : ''}`);
process.exit(failed > 0 || passed === 0 ? 1 : 0);
