// The real program for the page benchmarks: `pelda-trova --automation` (PELDA_APP_BIN, else
// build/default/pelda-trova; it embeds the pages it serves) without a display, in a private keyring
// session and fresh folders under `root`, and its stop.
import { spawn } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';

const source = resolve(import.meta.dirname, '..', '..');
const { program_env } = await import(join(source, 'tests', 'e2e', 'pages', 'program_env.mjs'));
export const APP = process.env.PELDA_APP_BIN || join(source, 'build', 'default', 'pelda-trova');

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

/** Debian's Chromium, headless, as the page benchmarks drive it; its profile in `dir`. */
export function open_browser(chromium, dir) {
  return chromium.launchPersistentContext(dir, {
    executablePath: process.env.PELDA_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    locale: 'zh-CN',
    viewport: { width: 1280, height: 800 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

/** Starts the program and resolves to { app, automation } once it wrote its automation file. */
export async function start_program(root) {
  if (!existsSync(APP)) throw new Error(`${APP} is missing: build it first`);
  const automation_file = join(root, 'automation.json');
  const { env } = program_env(root, 'http://127.0.0.1:9'); // nothing of the cloud service is needed here
  // Its own process group, so that stopping it also stops the session bus and the keyring.
  const app = spawn(join(source, 'tests', 'platform', 'with-keyring.sh'), [APP, '--automation', automation_file], { env, detached: true, stdio: ['ignore', 'ignore', 'inherit'] });
  const until = Date.now() + 20_000;
  while (Date.now() < until) {
    if (app.exitCode !== null) throw new Error('pelda-trova ended during start-up');
    if (existsSync(automation_file)) {
      const text = readFileSync(automation_file, 'utf8');
      if (text.trim()) return { app, automation: JSON.parse(text) };
    }
    await sleep(50);
  }
  await stop_program(app);
  throw new Error('pelda-trova wrote no automation file within 20 s');
}

export async function stop_program(app) {
  if (!app || app.exitCode !== null || app.signalCode !== null) return;
  const group = -app.pid;
  const gone = new Promise((done) => app.once('exit', done));
  try {
    process.kill(group, 'SIGTERM');
  } catch {
    return;
  }
  if ((await Promise.race([gone.then(() => true), sleep(5000).then(() => false)])) === false) {
    try {
      process.kill(group, 'SIGKILL');
    } catch {
      // already gone
    }
  }
}
