// Benchmark, not a test: the database page's result grid in headless Chromium. 500 rows x 40
// columns of about 100 characters each are parsed and normalised as an answer from the back end,
// sized and drawn (first page), flipped a page, a 256 KiB JSON cell is opened in the cell
// inspector, and a 4 MiB result is exported to CSV, JSON and SQL. Prints medians against the goals.
import { createRequire } from 'node:module';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

const here = import.meta.dirname;
const frontend = resolve(here, '..', '..', 'frontend');
const require = createRequire(join(frontend, 'package.json'));
const { chromium } = require('playwright-core');
const { serve_dist } = await import(join(frontend, 'e2e', 'server.mjs'));
const RUNS = Number(process.env.BENCH_RUNS || 7);
const COLUMNS = 40;
const work = mkdtempSync(join(tmpdir(), 'pelda-bench-db-'));

// Deterministic cells of about 100 characters, with some numbers, NULLs and non-ASCII text, in
// the shape the back end answers with.
function make_answer(rows, first_cell) {
  let seed = 7;
  const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648);
  const columns = Array.from({ length: COLUMNS }, (_, i) => (i % 9 === 4 ? `列_${i}` : `column_${i}`));
  const out = [];
  for (let r = 0; r < rows; r += 1) {
    const row = [];
    for (let c = 0; c < COLUMNS; c += 1) {
      const roll = next() % 20;
      if (roll === 0) row.push({ kind: 'null' });
      else if (roll === 1) {
        const value = String(next() * 1000 + r);
        row.push({ kind: 'number', value, size_bytes: value.length, truncated: false });
      } else {
        const base = `r${r}c${c} ${roll % 5 === 0 ? '名称与说明 "quoted", ' : 'plain, '}value ${next().toString(36)} `;
        const value = base.repeat(Math.ceil(100 / base.length)).slice(0, 90 + (next() % 21));
        row.push({ kind: 'text', value, size_bytes: Buffer.byteLength(value), truncated: false });
      }
    }
    out.push(row);
  }
  if (first_cell) out[0][0] = { kind: 'text', value: first_cell, size_bytes: Buffer.byteLength(first_cell), truncated: false };
  return { columns, rows: out, truncated: false, returned_bytes: 0, affected_rows: null };
}

// A 256 KiB JSON document for the inspector.
const items = [];
for (let i = 0, size = 2; size < 256 * 1024; i += 1) {
  const item = `{"id":${i},"name":"item ${i}","tags":["a","b"],"nested":{"ok":${i % 2 === 0},"ratio":${(i / 7).toFixed(3)}}}`;
  items.push(item);
  size += item.length + 1;
}
const json_cell = `[${items.join(',')}]`;
const grid = make_answer(500, json_cell);
// Rows until the cells hold 4 MiB of text.
const export_rows = Math.ceil((4 * 1024 * 1024) / (COLUMNS * 100));
const big = make_answer(export_rows, null);

const out = join(work, 'page');
// Bundled with the front end's own build tool and plugins; the page sits outside frontend/, so
// its bare imports resolve to frontend's packages.
const { build } = await import(require.resolve('vite'));
const react = (await import(require.resolve('@vitejs/plugin-react'))).default;
const tailwindcss = (await import(require.resolve('@tailwindcss/vite'))).default;
const modules = join(frontend, 'node_modules');
await build({
  configFile: false,
  root: join(here, 'database-page'),
  base: './',
  logLevel: 'warn',
  plugins: [react(), tailwindcss()],
  resolve: { alias: { react: join(modules, 'react'), 'react-dom': join(modules, 'react-dom') } },
  build: { outDir: out, emptyOutDir: true, target: 'es2022', chunkSizeWarningLimit: 4000 },
});
writeFileSync(join(out, 'grid.json'), JSON.stringify(grid));
writeFileSync(join(out, 'export.json'), JSON.stringify(big));

const server = await serve_dist(out);
const profile = mkdtempSync(join(tmpdir(), 'pelda-bench-chromium-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  viewport: { width: 1440, height: 960 },
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
let result;
try {
  const page = await context.newPage();
  await page.goto(server.url);
  await page.waitForFunction(() => typeof window.run_bench === 'function');
  result = await page.evaluate(([a, b, runs]) => window.run_bench(a, b, runs), [`${server.url}grid.json`, `${server.url}export.json`, RUNS]);
} finally {
  await context.close();
  await server.close();
  rmSync(profile, { recursive: true, force: true });
  rmSync(work, { recursive: true, force: true });
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const of = (key) => median(result.samples.map((s) => s[key]));
const step = (key, part) => median(result.samples.map((s) => s[key][part]));
const row = (label, ms, goal) => `${label.padEnd(44)} ${ms.toFixed(1).padStart(8)} ms${goal ? `   goal <= ${goal} ms  ${ms <= goal ? 'ok' : 'OVER'}` : ''}`;
const split = (key) => `${''.padEnd(44)}   (script ${step(key, 'script').toFixed(1)}, style and layout ${step(key, 'layout').toFixed(1)} ms)`;
const mib = (bytes) => (bytes / 1024 / 1024).toFixed(2);
console.log(`Database result grid: 500 x ${COLUMNS} cells of ~100 characters, one ${(json_cell.length / 1024).toFixed(0)} KiB JSON cell; median of ${RUNS} runs (after a warm-up); ${result.samples[0].cells} cells drawn a page`);
console.log(row('  parse the answer (JSON.parse)', of('parse_ms')));
console.log(row('  normalise', of('normalise_ms')));
console.log(row('first page (parse, normalise, size, draw)', step('first_page', 'total'), 200));
console.log(split('first_page'));
console.log(row('page flip', step('flip', 'total'), 50));
console.log(split('flip'));
console.log(row('open the JSON cell in the inspector', step('inspector', 'total'), 100));
console.log(split('inspector'));
console.log(row('  inspector JSON view', step('json_view', 'total')));
console.log(split('json_view'));
for (const format of ['csv', 'json', 'sql']) {
  const runs = result.exports[format];
  console.log(row(`export ${format.toUpperCase()}, ${export_rows} rows, ${mib(runs[0].bytes)} MiB`, median(runs.map((r) => r.ms)), 1000));
}
