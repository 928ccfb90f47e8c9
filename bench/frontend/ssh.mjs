// Benchmark, not a test: the SSH page's terminal in Chromium against the real program and the
// tests' OpenSSH server. `seq 1 3000000` through the page (every output message written to the
// terminal and acknowledged) next to `ssh -tt … seq 1 3000000 > /dev/null` to the same server;
// keystroke echo latency during that flood; Ctrl-C during a flood until the prompt is back.
// Goals: >= 5 MB/s, echo <= 50 ms, Ctrl-C to prompt <= 0.5 s. The page's times are taken inside
// the page: from the key's keydown until the page acknowledges the output that carries its echo
// (the acknowledgement follows the terminal's write). PELDA_BUILD_DIR (default build/default)
// holds the sshd launcher; PELDA_APP_BIN the program.
import { spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

const here = import.meta.dirname;
const source = resolve(here, '..', '..');
const frontend = join(source, 'frontend');
process.env.PELDA_BUILD_DIR ||= join(source, 'build', 'default');
const require = createRequire(join(frontend, 'package.json'));
const { chromium } = require('playwright-core');
const { peer, stop_peers } = await import(join(frontend, 'e2e', 'peers.mjs'));
const { open_browser, start_program, stop_program } = await import(join(here, 'program.mjs'));
const { fill_connection } = await import(join(frontend, 'e2e', 'tools', 'ssh.mjs'));
const RUNS = Number(process.env.BENCH_RUNS || 3);
const LINES = Number(process.env.BENCH_LINES || 3_000_000);
const CIPHER = 'chacha20-poly1305@openssh.com';
const PROMPT = 'BENCH> ';

// What `seq 1 3000000` puts through a terminal: the digits and "\r\n" per line.
function seq_bytes(lines) {
  let total = 0;
  for (let digits = 1, from = 1; from <= lines; digits += 1, from *= 10) total += (Math.min(lines, from * 10 - 1) - from + 1) * digits;
  return total + 2 * lines;
}
const SEQ_BYTES = seq_bytes(LINES);

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

// Watches the page's automation socket: an output message that carries the watched bytes, and the
// page's acknowledgement of it. Only raw text is searched, so the watch costs the page little.
function watch_socket() {
  // The transport moves its socket into a worker where one can start; the watch must see it here.
  window.Worker = undefined;
  const Native = window.WebSocket;
  const watches = new Map(); // name -> { needles, sequence, arrived, acked }
  window.__ssh_key_at = 0;
  window.__ssh_arm = (name, needles) => watches.set(name, { needles, sequence: null, arrived: 0, acked: 0 });
  window.__ssh_seen = (name) => {
    const w = watches.get(name);
    return w && w.acked ? { ...w, key_at: window.__ssh_key_at } : null;
  };
  window.addEventListener('keydown', () => (window.__ssh_key_at = performance.now()), true);
  // Where a message's round trip goes: in the page (arrival to acknowledgement) and outside it
  // (acknowledgement to the next message's arrival).
  const stats = { messages: 0, chars: 0, page_ms: 0, outside_ms: 0, reply_ms: 0, arrived: 0, acked: 0, ack_id: 0 };
  window.__ssh_stats = stats;
  window.__ssh_reset = () => Object.assign(stats, { messages: 0, chars: 0, page_ms: 0, outside_ms: 0, reply_ms: 0, arrived: 0, acked: 0, ack_id: 0 });
  window.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      this.addEventListener('message', (event) => {
        if (typeof event.data !== 'string') return;
        if (stats.ack_id && event.data.length < 300 && event.data.includes('"type":"reply"') && JSON.parse(event.data).id === stats.ack_id) {
          stats.reply_ms += performance.now() - stats.acked;
          stats.ack_id = 0;
        }
        if (event.data.includes('"kind":"output"')) {
          const now = performance.now();
          if (stats.acked) stats.outside_ms += now - stats.acked;
          stats.arrived = now;
          stats.acked = 0;
          stats.messages += 1;
          stats.chars += event.data.length;
        }
        for (const w of watches.values()) {
          if (w.sequence !== null || !w.needles.some((n) => event.data.includes(n))) continue;
          const outer = JSON.parse(event.data);
          const message = typeof outer.message === 'string' ? JSON.parse(outer.message) : outer.message;
          if (message?.kind !== 'output') continue;
          w.sequence = message.sequence;
          w.arrived = performance.now();
        }
      });
    }
    send(data) {
      if (typeof data === 'string' && data.includes('"ssh_ack_output"')) {
        stats.acked = performance.now();
        stats.ack_id = JSON.parse(data).id;
        if (stats.arrived) stats.page_ms += stats.acked - stats.arrived;
        for (const w of watches.values()) {
          if (w.sequence === null || w.acked) continue;
          if (JSON.parse(data).args?.sequence === w.sequence) w.acked = performance.now();
        }
      }
      return super.send(data);
    }
  };
}

// The byte values of `text` as they appear inside an output message's JSON array.
const needles = (text) => {
  const list = [...Buffer.from(text)].join(',');
  return [`[${list},`, `,${list},`, `,${list}]`, `[${list}]`];
};

const arm = (page, name, text) => page.evaluate(([n, list]) => window.__ssh_arm(n, list), [name, needles(text)]);
const seen = (page, name) => page.evaluate((n) => window.__ssh_seen(n), name);
async function until_acked(page, name, limit = 600_000) {
  return (await page.waitForFunction((n) => window.__ssh_seen(n), name, { timeout: limit, polling: 20 })).jsonValue();
}

async function main(root) {
  const facts = await peer('pelda-test-sshd');
  const { app, automation } = await start_program(root);
  let context = null;
  try {
    context = await open_browser(chromium, join(root, 'chromium'));
    await context.addInitScript((token) => {
      window.__PELDA_AUTOMATION__ = { token };
    }, automation.tokens['tool-ssh']);
    await context.addInitScript(watch_socket);
    const page = await context.newPage();
    // The main thread's time during a flood: script, style, layout and all tasks.
    const cdp = await context.newCDPSession(page);
    await cdp.send('Performance.enable');
    const metrics = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
    page.on('pageerror', (e) => console.error('page error:', e.message));
    await page.goto(`http://127.0.0.1:${automation.port}/?tool=ssh`);
    await page.waitForSelector('.ssh-shell');
    await fill_connection(page, facts, 'bench');
    await page.fill('input[aria-label="密码"]', facts.password);
    await page.check('label.ssh-check input[type="checkbox"]');
    await page.click('.ssh-editor-foot button.is-primary');
    await page.locator('[role="dialog"][aria-label="主机密钥确认"] button:has-text("保存并信任")').click();
    await page.locator('[data-terminal-state="connected"]').waitFor();
    await page.locator('.xterm').click();
    const run = async (line, needle) => {
      await arm(page, 'run', needle);
      await page.keyboard.type(line);
      await page.keyboard.press('Enter');
      return until_acked(page, 'run');
    };
    await run(`PS1='BENCH''> '`, PROMPT);

    // 1. Throughput, with keystroke echo sampled while the flood runs.
    const rates = [];
    const echoes = [];
    for (let i = 0; i < RUNS; i += 1) {
      await arm(page, 'end', 'SEQEND');
      await page.evaluate(() => window.__ssh_reset());
      const before = await metrics();
      if (process.env.BENCH_PROFILE) {
        await cdp.send('Profiler.enable');
        await cdp.send('Profiler.start');
      }
      await page.keyboard.type(`clear; seq 1 ${LINES}; echo SEQ''END`);
      const t0 = await page.evaluate(() => performance.now());
      await page.keyboard.press('Enter');
      let done = null;
      for (let k = 0; k < (process.env.BENCH_NO_ECHO ? 0 : 8); k += 1) {
        await sleep(300);
        if ((done = await seen(page, 'end'))) break;
        // One key at a time: watch for its echo, press, wait until the echo is acknowledged.
        await arm(page, 'echo', 'Z');
        await page.keyboard.press('Shift+Z');
        const echo = await until_acked(page, 'echo', 60_000);
        if (!(await seen(page, 'end'))) echoes.push(echo.acked - echo.key_at);
      }
      done ??= await until_acked(page, 'end');
      const after = await metrics();
      if (process.env.BENCH_PROFILE) {
        // Self time by function, the largest first.
        const { profile } = await cdp.send('Profiler.stop');
        const self = new Map();
        const gap = profile.timeDeltas.reduce((a, b) => a + b, 0) / profile.samples.length / 1000;
        const by_id = new Map(profile.nodes.map((n) => [n.id, n]));
        for (const id of profile.samples) {
          const f = by_id.get(id).callFrame;
          const key = `${f.functionName || '(anonymous)'} ${f.url.split('/').pop()}:${f.lineNumber}`;
          self.set(key, (self.get(key) ?? 0) + gap);
        }
        for (const [key, ms] of [...self].sort((a, b) => b[1] - a[1]).slice(0, 25)) console.error(`${ms.toFixed(0).padStart(7)} ms  ${key}`);
      }
      const spent = (key) => ((after[key] - before[key])).toFixed(2);
      const wall = ((done.acked - t0) / 1000).toFixed(2);
      console.error(`run ${i + 1}: ${wall} s; main thread: tasks ${spent('TaskDuration')} s, script ${spent('ScriptDuration')} s, style ${spent('RecalcStyleDuration')} s, layout ${spent('LayoutDuration')} s`);
      const st = await page.evaluate(() => window.__ssh_stats);
      console.error(`run ${i + 1}: ${st.messages} output messages, ${(SEQ_BYTES / st.messages).toFixed(0)} bytes each on average; per message ${(st.page_ms / st.messages).toFixed(2)} ms in the page (arrival to acknowledgement), ${(st.outside_ms / st.messages).toFixed(2)} ms outside it (acknowledgement to the next arrival), of which ${(st.reply_ms / st.messages).toFixed(2)} ms until the acknowledgement's answer`);
      rates.push(SEQ_BYTES / 1e6 / ((done.acked - t0) / 1000));
      await page.keyboard.press('Control+U'); // the Z keys typed ahead
      await run(' true', PROMPT);
    }

    // 2. Ctrl-C during a flood, until the prompt's output is written and acknowledged.
    const interrupts = [];
    for (let i = 0; i < RUNS; i += 1) {
      await page.keyboard.type(`seq 1 1000000000`);
      await page.keyboard.press('Enter');
      await sleep(1000);
      await arm(page, 'prompt', PROMPT);
      await page.keyboard.press('Control+C');
      const back = await until_acked(page, 'prompt', 60_000);
      interrupts.push(back.acked - back.key_at);
    }
    await page.locator('button:has-text("断开连接")').click();
    await page.locator('[data-terminal-state="closed"]').waitFor();

    // 3. The reference client to /dev/null, its connection set-up measured apart and taken off.
    const login = ['-tt', '-q', '-c', CIPHER, '-i', facts.keys.ed25519, '-o', 'BatchMode=yes', '-o', 'StrictHostKeyChecking=no', '-o', 'UserKnownHostsFile=/dev/null', '-p', String(facts.port), `${facts.user}@${facts.host}`];
    const timed = (command) => {
      const start = process.hrtime.bigint();
      const result = spawnSync('ssh', [...login, command], { stdio: ['ignore', 'ignore', 'inherit'] });
      if (result.status !== 0) throw new Error(`ssh ${command} failed (${result.status})`);
      return Number(process.hrtime.bigint() - start) / 1e9;
    };
    const ssh_rates = [];
    for (let i = 0; i < RUNS; i += 1) {
      const setup = timed('true');
      ssh_rates.push(SEQ_BYTES / 1e6 / Math.max(timed(`seq 1 ${LINES}`) - setup, 1e-6));
    }

    const version = spawnSync('ssh', ['-V']).stderr.toString().trim();
    const page_rate = median(rates);
    const ssh_rate = median(ssh_rates);
    const range = (values, digits) => `${Math.min(...values).toFixed(digits)}–${Math.max(...values).toFixed(digits)}`;
    console.log(`SSH page terminal, seq 1 ${LINES} (${(SEQ_BYTES / 1e6).toFixed(1)} MB), median of ${RUNS} runs; ${version}; cipher ${CIPHER}`);
    console.log(`page terminal (Chromium)     ${page_rate.toFixed(1).padStart(6)} MB/s  (runs ${range(rates, 1)})   goal >= 5 MB/s${page_rate >= 5 ? '' : ' (missed)'}`);
    console.log(`ssh -tt > /dev/null          ${ssh_rate.toFixed(1).padStart(6)} MB/s  (runs ${range(ssh_rates, 1)})`);
    console.log(`throughput ratio page / ssh -tt: ${(page_rate / ssh_rate).toFixed(2)}`);
    if (echoes.length) {
      const echo = median(echoes);
      console.log(`keystroke echo during the flood: median ${echo.toFixed(0)} ms, slowest ${Math.max(...echoes).toFixed(0)} ms (${echoes.length} keys)   goal <= 50 ms${echo <= 50 ? '' : ' (missed)'}`);
    } else {
      console.log('keystroke echo during the flood: no key sampled (the flood ended within 300 ms)');
    }
    const ctrl_c = median(interrupts) / 1000;
    console.log(`Ctrl-C to prompt: median ${ctrl_c.toFixed(3)} s (runs ${range(interrupts.map((v) => v / 1000), 3)})   goal <= 0.5 s${ctrl_c <= 0.5 ? '' : ' (missed)'}`);
  } finally {
    await context?.close().catch(() => undefined);
    await stop_program(app);
  }
}

const root = mkdtempSync(join(tmpdir(), 'pelda-ssh-bench-'));
let failure = null;
try {
  await main(root);
} catch (error) {
  failure = error;
} finally {
  await stop_peers();
  rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
}
if (failure) {
  console.error(`ssh page bench: ${failure.stack ?? failure}`);
  process.exit(1);
}
