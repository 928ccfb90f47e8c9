// Benchmark, not a test: the Markdown page (frontend/dist) in headless Chromium. Pastes a
// document, types in the hybrid view and measures each keystroke from the key press to the frame
// after it, then exports the document as HTML. Two documents: 1 MB of 5,000 lines, and 10 MB.
// Goals: keystroke median <= 16 ms and p99 <= 50 ms; export of the 1 MB document <= 1 s.
import { createRequire } from 'node:module';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

const here = import.meta.dirname;
const frontend = resolve(here, '..', '..', 'frontend');
const require = createRequire(join(frontend, 'package.json'));
const { chromium } = require('playwright-core');
const { serve_dist } = await import(join(frontend, 'e2e', 'server.mjs'));
const { keystroke_to_paint } = await import(join(here, 'typing.mjs'));
const KEYSTROKES = Number(process.env.BENCH_KEYSTROKES || 60);

// A deterministic document of headings, paragraphs with emphasis, links and formulas, lists,
// tasks, tables and fenced code, cut to `lines` lines of about `bytes` bytes in all.
function make_document(bytes, lines) {
  const width = Math.max(20, Math.floor(bytes / lines) - 1);
  const filler = 'lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor '.repeat(Math.ceil(width / 70) + 1);
  const out = [];
  // Blocks stand apart by blank lines, as written documents have them.
  for (let i = 0; out.length < lines; i += 1) {
    if (i > 0) out.push('');
    const k = i % 12;
    const text = filler.slice(0, width - 40);
    if (k === 0) out.push(`## Section ${i}`);
    else if (k === 1) out.push(`Some **bold** and *italic* words, a [link](./doc-${i}.md) and $x_${i}^2$: ${text}`);
    else if (k === 2) out.push(`- [ ] task ${i} ${text}`);
    else if (k === 3) out.push(`1. item ${i} with \`code\` ${text}`);
    else if (k === 4) out.push('| a | b |', '| --- | --- |', `| ${i} | ${text.slice(0, 40)} |`);
    else if (k === 5) out.push('```js', `const v${i} = ${i}; // ${text}`, '```');
    else out.push(text);
  }
  return out.slice(0, lines).join('\n');
}

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((sorted.length - 1) * p))];
}

async function scenario(context, base, doc) {
  const page = await context.newPage();
  await page.route(/^https?:\/\/(?!127\.0\.0\.1)/, (route) => route.abort());
  await page.goto(`${base}?tool=markdown`);
  await page.waitForSelector('.markdown-shell .cm-content');
  const paste_start = Date.now();
  await page.evaluate((text) => {
    const view = document.querySelector('.cm-content').cmTile.root.view;
    view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: text }, userEvent: 'input.paste' });
  }, doc);
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0))));
  const paste_ms = Date.now() - paste_start;

  // Type in the middle of the document, where every block rule has something to look at.
  await page.evaluate(() => {
    const view = document.querySelector('.cm-content').cmTile.root.view;
    const line = view.state.doc.line(Math.floor(view.state.doc.lines / 2) + 1);
    view.focus();
    view.dispatch({ selection: { anchor: line.from }, scrollIntoView: true });
  });
  await page.waitForTimeout(300);
  const latencies = [];
  for (let i = 0; i < KEYSTROKES; i += 1) {
    latencies.push(await keystroke_to_paint(page, i % 10 === 9 ? ' ' : 'a'));
    await page.waitForTimeout(80);
  }

  const export_start = Date.now();
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('button:has-text("HTML")')]);
  await download.path();
  const export_ms = Date.now() - export_start;
  await page.close();
  return { paste_ms, median: percentile(latencies, 0.5), p99: percentile(latencies, 0.99), max: Math.max(...latencies), export_ms };
}

const pages = await serve_dist(join(frontend, 'dist'));
const profile = mkdtempSync(join(tmpdir(), 'pelda-bench-md-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  locale: 'zh-CN',
  acceptDownloads: true,
  viewport: { width: 1280, height: 800 },
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const documents = [
  ['1 MB, 5,000 lines', make_document(1024 * 1024, 5000)],
  ['10 MB, 250,000 lines', make_document(10 * 1024 * 1024, 250000)],
];
console.log(`Markdown page, hybrid view, ${KEYSTROKES} keystrokes (goals: median <= 16 ms, p99 <= 50 ms, export of 1 MB <= 1000 ms)`);
for (const [label, doc] of documents) {
  const r = await scenario(context, pages.url, doc);
  console.log(
    `${label.padEnd(22)} paste ${String(r.paste_ms).padStart(6)} ms   keystroke median ${r.median.toFixed(1).padStart(6)} ms   p99 ${r.p99.toFixed(1).padStart(6)} ms   max ${r.max.toFixed(1).padStart(6)} ms   export ${String(r.export_ms).padStart(6)} ms`,
  );
}
await context.close();
await pages.close();
rmSync(profile, { recursive: true, force: true });
