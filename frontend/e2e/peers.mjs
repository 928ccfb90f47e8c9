// The tests' real peers for the browser tests: the launchers built with the C++ tests
// (PELDA_BUILD_DIR, set by ctest) print one JSON line of facts and serve until their standard
// input closes. Each peer starts once, on first use, and stops when the run ends.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join } from 'node:path';

const START_LIMIT_MS = 60_000;
const running = new Map(); // name -> { child, facts: Promise }

export function peer_binary(name) {
  const dir = process.env.PELDA_BUILD_DIR;
  if (!dir) throw new Error('PELDA_BUILD_DIR is not set (ctest sets it)');
  const path = join(dir, 'peers', name); // launchers set RUNTIME_OUTPUT_DIRECTORY to <build>/peers
  if (!existsSync(path)) throw new Error(`the test peer ${path} is not built`);
  return path;
}

/** Starts (once) the launcher `name` with `args` and resolves to the JSON facts it prints. */
export function peer(name, args = [], key = name) {
  if (running.has(key)) return running.get(key).facts;
  const child = spawn(peer_binary(name), args, { stdio: ['pipe', 'pipe', 'pipe'] });
  let output = '';
  const answers = []; // resolvers of `peer_say` calls, oldest first
  const facts = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${name} did not start within ${START_LIMIT_MS / 1000} s:\n${output}`)), START_LIMIT_MS);
    let line = '';
    let first = true;
    child.stdout.on('data', (chunk) => {
      line += chunk;
      for (let end = line.indexOf('\n'); end >= 0; end = line.indexOf('\n')) {
        const text = line.slice(0, end);
        line = line.slice(end + 1);
        if (!first) {
          answers.shift()?.(text);
          continue;
        }
        first = false;
        clearTimeout(timer);
        try {
          resolve(JSON.parse(text));
        } catch (error) {
          reject(new Error(`${name} printed no JSON facts: ${text}`));
        }
      }
    });
    child.stderr.on('data', (chunk) => {
      output += chunk;
      if (output.length > 50_000) output = output.slice(-20_000);
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`${name} ended (${code}) before it was ready:\n${output}`));
    });
    child.on('error', (error) => reject(error));
  });
  facts.catch(() => undefined);
  running.set(key, { child, facts, answers });
  return facts;
}

/** Sends one line to the running peer `key` and resolves to the JSON line it answers with. */
export async function peer_say(key, line, limit = START_LIMIT_MS) {
  const entry = running.get(key);
  if (!entry) throw new Error(`the peer ${key} is not running`);
  await entry.facts;
  const answer = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${key} did not answer "${line}"`)), limit);
    entry.answers.push((text) => {
      clearTimeout(timer);
      resolve(JSON.parse(text));
    });
  });
  entry.child.stdin.write(`${line}\n`);
  return answer;
}

export async function stop_peers() {
  for (const { child } of running.values()) {
    if (child.exitCode !== null || child.signalCode !== null) continue;
    const gone = new Promise((done) => child.once('exit', done));
    // A launcher stops the servers it started when its input closes; a signal at once would end
    // it before that and leave the servers running.
    child.stdin.end();
    const term = setTimeout(() => child.kill('SIGTERM'), 20_000);
    const kill = setTimeout(() => child.kill('SIGKILL'), 30_000);
    await gone;
    clearTimeout(term);
    clearTimeout(kill);
  }
  running.clear();
}
