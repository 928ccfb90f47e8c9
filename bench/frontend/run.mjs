// Benchmark, not a test: formats and minifies a 10 MB JSON document with the JSON tool's code in
// headless Chromium and compares the time with `jq .` and `jq -c .` on the same file; then drives
// the built JSON tool page (paste, typing, YAML Format; typing.mjs) beside `yq -y .` on the same
// file. BENCH_BEFORE_DIST names another build of the pages to drive the same way, side by side.
import { execFileSync, spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

const here = import.meta.dirname;
const frontend = resolve(here, '..', '..', 'frontend');
const require = createRequire(join(frontend, 'package.json'));
const { chromium } = require('playwright-core');
const { serve_dist } = await import(join(frontend, 'e2e', 'server.mjs'));
const { typing_scenario } = await import(join(here, 'typing.mjs'));
const RUNS = Number(process.env.BENCH_RUNS || 5);
const work = mkdtempSync(join(tmpdir(), 'pelda-bench-'));

// A deterministic document of about 10 MB: records with big integers, decimals with trailing
// zeros, nested objects, arrays and escaped and non-ASCII strings.
function make_document(target) {
  let seed = 42;
  const next = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
  const parts = [];
  let size = 2;
  for (let i = 0; size < target; i += 1) {
    const record = `{"id":${9007199254740993 + i}0,"name":"item \\"${i}\\" — 名称 ${i}","price":${(next() * 1000).toFixed(2)},"ratio":1.0,` +
      `"tags":["a${i % 7}","b${i % 13}","c"],"active":${i % 2 === 0},"note":null,` +
      `"meta":{"created":"2026-12-15T00:00:${String(i % 60).padStart(2, '0')}Z","score":${(next() * 1e6).toExponential(6)},"path":"C:\\\\data\\\\${i}"}}`;
    parts.push(record);
    size += record.length + 1;
  }
  return `[${parts.join(',')}]`;
}

const doc = make_document(10 * 1024 * 1024);
const doc_path = join(work, 'doc.json');
writeFileSync(doc_path, doc);

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

function time_jq(args) {
  const times = [];
  for (let i = 0; i < RUNS; i += 1) {
    const start = process.hrtime.bigint();
    const result = spawnSync('jq', [...args, doc_path], { maxBuffer: 1 << 30 });
    if (result.status !== 0) throw new Error(`jq failed: ${result.stderr}`);
    times.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  return median(times);
}

const jq_version = execFileSync('jq', ['--version']).toString().trim();
const jq_format = time_jq(['.']);
const jq_minify = time_jq(['-c', '.']);

function time_yq() {
  const start = process.hrtime.bigint();
  const result = spawnSync('yq', ['-y', '.', doc_path], { maxBuffer: 1 << 30 });
  if (result.status !== 0) return null;
  return Number(process.hrtime.bigint() - start) / 1e6;
}
const yq_format = spawnSync('yq', ['--version']).status === 0 ? time_yq() : null;

// Bundle the benchmark page with the front end's own build tool.
const out = join(work, 'page');
const vite = join(frontend, 'node_modules', '.bin', 'vite');
const build = spawnSync(vite, ['build', join(here, 'page'), '--outDir', out, '--emptyOutDir', '--base', './', '--logLevel', 'warn'], { cwd: frontend, stdio: 'inherit' });
if (build.status !== 0) throw new Error('bench page build failed');
writeFileSync(join(out, 'doc.json'), doc);

const server = await serve_dist(out);
const profile = mkdtempSync(join(tmpdir(), 'pelda-bench-chromium-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  // The page's own texts, which the JSON tool scenario looks for.
  locale: 'zh-CN',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const page = await context.newPage();
await page.goto(server.url);
await page.waitForFunction(() => typeof window.run_bench === 'function');
const result = await page.evaluate(([url, runs]) => window.run_bench(url, runs), [`${server.url}doc.json`, RUNS]);
await server.close();

// The built pages, as a user drives them, on a document of the same records written one value a
// line (one line of 10 MB is a case of its own for any code editor: every keystroke lays it out anew).
let pretty = '';
for (let size = 6 * 1024 * 1024; pretty.length < 10 * 1024 * 1024; size += 512 * 1024) pretty = JSON.stringify(JSON.parse(make_document(size)), null, 2);
const builds = [['now', join(frontend, 'dist')]];
if (process.env.BENCH_BEFORE_DIST) builds.unshift(['before', process.env.BENCH_BEFORE_DIST]);
const typing = [];
for (const [label, dist] of builds) {
  const pages = await serve_dist(dist);
  typing.push([label, await typing_scenario(context, pages.url, pretty, 7, (step) => console.error(`${label}: ${step}`))]);
  await pages.close();
}
await context.close();
rmSync(profile, { recursive: true, force: true });
rmSync(work, { recursive: true, force: true });

const mb = (doc.length / 1024 / 1024).toFixed(1);
const row = (label, ms, ref) => `${label.padEnd(34)} ${ms.toFixed(0).padStart(7)} ms   ${(ms / ref).toFixed(2)}x jq`;
console.log(`JSON document: ${mb} MiB, median of ${RUNS} runs; ${jq_version}; ${process.env.BENCH_LABEL ?? ''}`.trim());
console.log(row('jq . (format)', jq_format, jq_format));
console.log(row('JSON tool Format (Chromium)', result.format.ms, jq_format));
console.log(row('JSON.parse + stringify(2) (Chromium)', result.platform_format.ms, jq_format));
console.log(row('jq -c . (minify)', jq_minify, jq_minify));
console.log(row('JSON tool Minify (Chromium)', result.minify.ms, jq_minify));
console.log(row('JSON.parse + stringify (Chromium)', result.platform_minify.ms, jq_minify));
console.log(`ratio JSON tool / jq: format ${(result.format.ms / jq_format).toFixed(2)}, minify ${(result.minify.ms / jq_minify).toFixed(2)}`);

console.log('');
console.log(`JSON tool page, the same records written one value a line, ${(pretty.length / 1024 / 1024).toFixed(1)} MiB (goals: keystroke <= 50 ms, YAML Format <= 3000 ms, no task over 200 ms)${yq_format ? `; yq -y . ${yq_format.toFixed(0)} ms` : ''}`);
const fields = [
  ['paste to paint', (r) => `${r.paste_ms.toFixed(0)} ms`],
  ['paste until checked', (r) => `${r.check_ms.toFixed(0)} ms`],
  ['keystroke to paint, median', (r) => `${r.keystroke_median_ms.toFixed(0)} ms`],
  ['keystroke to paint, slowest', (r) => `${r.keystroke_max_ms.toFixed(0)} ms`],
  ['YAML Format', (r) => `${r.format_ms.toFixed(0)} ms${yq_format ? ` (${(r.format_ms / yq_format).toFixed(2)}x yq)` : ''}`],
  ['longest task', (r) => `${r.longest_task_ms} ms`],
  ['longest task: paste/check/typing/format', (r) => Object.values(r.longest_tasks_ms).join('/') + ' ms'],
  ['tasks over 200 ms (paste/typing/format)', (r) => `${r.tasks_over_limit.paste}/${r.tasks_over_limit.typing}/${r.tasks_over_limit.format}`],
  ['script heap before / after', (r) => `${r.heap_before_mb.toFixed(0)} / ${r.heap_after_mb.toFixed(0)} MiB`],
];
console.log(`${''.padEnd(40)}${typing.map(([label]) => label.padStart(24)).join('')}`);
for (const [name, show] of fields) console.log(`${name.padEnd(40)}${typing.map(([, r]) => show(r).padStart(24)).join('')}`);
