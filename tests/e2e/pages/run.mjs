// The pages' browser tests (frontend/e2e, `npm run e2e`) against the real program: fresh folders
// with the planted crash report, the fake cloud service, and `pelda-trova-e2e --automation` without a
// display inside a private D-Bus session with an unlocked keyring. Both processes are stopped and
// the folders removed on every path.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { program_env } from './program_env.mjs';

const APP = process.env.PELDA_APP_BIN;
const CLOUD = process.env.PELDA_E2E_CLOUD_BIN;
const SOURCE = process.env.PELDA_SOURCE_DIR;
const START_LIMIT_MS = 20_000;
const SUITE_LIMIT_MS = 1_380_000; // generous: a loaded two-core machine runs the suite several times slower

const CRASH_REPORT = {
  kind: 'crash',
  at: '2026-12-14T09:30:00Z',
  reason: 'e2e planted crash',
  location: 'src/app/e2e.cpp:1',
  app_version: '0.4.10',
  platform: 'linux',
};

const children = [];
let root = '';
let cleaning = null; // the clean-up, once it started

// Runs in its own process group, so that stopping it also stops what it started (the D-Bus
// session, the keyring and the program under the wrapper).
function start(name, command, args, options) {
  if (cleaning) throw new Error('stopping');
  const child = spawn(command, args, { ...options, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
  const entry = { name, child, output: '', exited: false };
  const keep = (chunk) => {
    entry.output += chunk;
    if (entry.output.length > 200_000) entry.output = entry.output.slice(-100_000);
  };
  child.stdout.on('data', keep);
  child.stderr.on('data', keep);
  child.on('exit', () => (entry.exited = true));
  child.on('error', (error) => {
    entry.output += `\ncannot start ${command}: ${error.message}\n`;
    entry.exited = true;
  });
  children.push(entry);
  return entry;
}

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

async function stop(entry) {
  if (entry.exited || !entry.child.pid) return;
  const group = -entry.child.pid;
  try {
    process.kill(group, 'SIGTERM');
  } catch {
    return;
  }
  for (let i = 0; i < 100 && !entry.exited; i += 1) await sleep(50);
  try {
    process.kill(group, 'SIGKILL');
  } catch {
    // already gone
  }
  for (let i = 0; i < 100 && !entry.exited; i += 1) await sleep(50);
}

async function wait_for_file(path, what, by) {
  const until = Date.now() + START_LIMIT_MS;
  while (Date.now() < until) {
    if (by.exited) throw new Error(`${by.name} ended before it wrote ${what}`);
    if (existsSync(path)) {
      const text = readFileSync(path, 'utf8');
      if (text.trim()) return text;
    }
    await sleep(50);
  }
  throw new Error(`timed out after ${START_LIMIT_MS / 1000} s waiting for ${what}`);
}

// One clean-up for every path: the end of the run and a signal may both ask for it.
function cleanup() {
  cleaning ??= (async () => {
    for (const entry of children.slice().reverse()) await stop(entry);
    if (root) rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  })();
  return cleaning;
}

for (const signal of ['SIGINT', 'SIGTERM']) {
  process.once(signal, () => {
    console.error(`pages e2e: stopped by ${signal}`);
    cleanup().finally(() => process.exit(1));
  });
}

async function main() {
  if (!APP || !CLOUD || !SOURCE) throw new Error('PELDA_APP_BIN, PELDA_E2E_CLOUD_BIN and PELDA_SOURCE_DIR are set by ctest');
  root = mkdtempSync(join(tmpdir(), 'pelda-pages-'));
  const port_file = join(root, 'cloud.port');
  const cloud = start('the fake cloud service', CLOUD, [port_file], {});
  const cloud_port = Number((await wait_for_file(port_file, 'the fake cloud port', cloud)).trim());

  const { env, data, scratch } = program_env(root, `http://127.0.0.1:${cloud_port}`);
  mkdirSync(join(data, 'com.peldatrova.app'));
  writeFileSync(join(data, 'com.peldatrova.app', 'crash-report.json'), JSON.stringify(CRASH_REPORT));
  const automation_file = join(root, 'automation.json');
  const app = start('pelda-trova', join(SOURCE, 'tests', 'platform', 'with-keyring.sh'), [APP, '--automation', automation_file], { env });
  const automation = JSON.parse(await wait_for_file(automation_file, 'the automation file', app));

  // Words given to this script pick tests by name, as with `npm run e2e -- <words>`.
  const words = process.argv.slice(2);
  const suite = start('npm run e2e', 'npm', ['run', 'e2e', ...(words.length ? ['--', ...words] : [])], {
    cwd: join(SOURCE, 'frontend'),
    env: {
      ...process.env,
      TMPDIR: scratch, // the browser's profile goes with the rest, also when the suite is stopped
      PELDA_E2E_BASE_URL: `http://127.0.0.1:${automation.port}/`,
      PELDA_AUTOMATION_TOKEN: automation.tokens.main,
      PELDA_AUTOMATION_TOKENS: JSON.stringify(automation.tokens),
      // Lets a test queue the answers of the shell's dialogs (POST /automation/dialogs).
      PELDA_AUTOMATION_CONTROL: automation.control,
    },
  });
  suite.child.stdout.pipe(process.stdout);
  suite.child.stderr.pipe(process.stderr);
  const status = await new Promise((done) => {
    const timer = setTimeout(() => done('timeout'), SUITE_LIMIT_MS);
    suite.child.on('exit', (code, signal) => {
      clearTimeout(timer);
      done(code ?? signal);
    });
    suite.child.on('error', (error) => {
      clearTimeout(timer);
      done(error.message);
    });
  });
  if (status === 'timeout') throw new Error(`the browser tests did not finish within ${SUITE_LIMIT_MS / 1000} s`);
  if (app.exited) throw new Error('pelda-trova ended during the browser tests');
  if (status !== 0) throw new Error(`the browser tests failed (${status})`);
}

let failure = null;
try {
  await main();
} catch (error) {
  failure = error;
} finally {
  await cleanup();
}
if (failure) {
  // Printed once everything stopped and a moment later: the keyring wrapper passes standard error
  // on through a filter of its own, which may still be writing.
  await sleep(300);
  console.error(`pages e2e: ${failure.message}`);
  for (const entry of children) {
    if (entry.name !== 'npm run e2e' && entry.output.trim()) console.error(`--- ${entry.name} said:\n${entry.output.trimEnd()}`);
  }
}
process.exit(failure ? 1 : 0);
