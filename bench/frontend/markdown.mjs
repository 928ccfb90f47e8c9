// Benchmark, not a test: the Markdown page (frontend/dist) in headless Chromium. Pastes a
// document, types in the hybrid view and measures each keystroke from the key press to the frame
// after it, then exports the document as HTML. Two documents: 1 MB of 5,000 lines, and 10 MB.
// Goals: keystroke median <= 16 ms and p99 <= 50 ms; export of the 1 MB document <= 1 s.
// BENCH_BEFORE_DIST names another build of the pages to drive the same way, side by side;
// BENCH_PROFILE names a folder that receives a Chromium trace (for the performance panel) of the
// typing and of the export, with the main thread's time per event printed;
// with BENCH_PROFILE_JS=1 also a script profile (.cpuprofile) and its busiest functions (a build
// without minifying names them: vite build --minify false). BENCH_DOCUMENTS=1 drives the 1 MB
// document only; BENCH_DIST names the build to drive (default frontend/dist). BENCH_EXPORTS=N
// instead exports the 1 MB document N times per build on fresh pages (no typing), the builds taking
// turns, and prints each build's export times in the page: on a shared machine one run says little.
import { createRequire } from 'node:module';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

const here = import.meta.dirname;
const frontend = resolve(here, '..', '..', 'frontend');
const require = createRequire(join(frontend, 'package.json'));
const { chromium } = require('playwright-core');
const { serve_dist } = await import(join(frontend, 'e2e', 'server.mjs'));
const { keystroke_to_paint } = await import(join(here, 'typing.mjs'));
const KEYSTROKES = Number(process.env.BENCH_KEYSTROKES || 60);
const PROFILE = process.env.BENCH_PROFILE;
const PROFILE_JS = PROFILE && process.env.BENCH_PROFILE_JS;

// A deterministic document of headings, paragraphs with emphasis, links and formulas, lists,
// tasks, tables and fenced code, cut to `lines` lines of about `bytes` bytes in all (the line
// width is adjusted until the text has the size: half the lines are blank).
function make_document(bytes, lines) {
  const build = (width) => {
    const filler = 'lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor '.repeat(Math.ceil(width / 70) + 1);
    const out = [];
    // Blocks stand apart by blank lines, as written documents have them.
    for (let i = 0; out.length < lines; i += 1) {
      if (i > 0) out.push('');
      const k = i % 12;
      const text = filler.slice(0, Math.max(0, width - 40));
      if (k === 0) out.push(`## Section ${i}`);
      else if (k === 1) out.push(`Some **bold** and *italic* words, a [link](./doc-${i}.md) and $x_${i}^2$: ${text}`);
      else if (k === 2) out.push(`- [ ] task ${i} ${text}`);
      else if (k === 3) out.push(`1. item ${i} with \`code\` ${text}`);
      else if (k === 4) out.push('| a | b |', '| --- | --- |', `| ${i} | ${text.slice(0, 40)} |`);
      else if (k === 5) out.push('```js', `const v${i} = ${i}; // ${text}`, '```');
      else out.push(text);
    }
    return out.slice(0, lines).join('\n');
  };
  // The size grows linearly with the width: two probes give the width for the size.
  const a = build(40).length;
  const b = build(140).length;
  return build(Math.max(40, Math.round(40 + ((bytes - a) * 100) / (b - a))));
}

// Main-thread time per trace event name (events nest: a layout inside a task counts in both).
function main_thread_summary(events, count = 14) {
  // The busiest renderer main thread is the page's (other pages and processes record too).
  const mains = new Set(events.filter((e) => e.ph === 'M' && e.name === 'thread_name' && e.args?.name === 'CrRendererMain').map((e) => `${e.pid}/${e.tid}`));
  const busy = new Map();
  for (const e of events) if (e.ph === 'X' && mains.has(`${e.pid}/${e.tid}`)) busy.set(`${e.pid}/${e.tid}`, (busy.get(`${e.pid}/${e.tid}`) ?? 0) + (e.dur ?? 0));
  const main = [...busy].sort((a, b) => b[1] - a[1])[0]?.[0];
  const totals = new Map();
  for (const e of events) {
    if (e.ph !== 'X' || `${e.pid}/${e.tid}` !== main) continue;
    const entry = totals.get(e.name) ?? { ms: 0, n: 0, max: 0 };
    entry.ms += (e.dur ?? 0) / 1000;
    entry.max = Math.max(entry.max, (e.dur ?? 0) / 1000);
    entry.n += 1;
    totals.set(e.name, entry);
  }
  return [...totals].sort((a, b) => b[1].ms - a[1].ms).slice(0, count);
}

const TRACE_CATEGORIES = ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'v8.execute', 'blink.user_timing', 'toplevel'];

// Self and total time per script function of a profile, busiest first.
function busiest_functions(profile, count = 30) {
  const by_id = new Map(profile.nodes.map((node) => [node.id, node]));
  const parent = new Map();
  for (const node of profile.nodes) for (const child of node.children ?? []) parent.set(child, node.id);
  const name = (node) => `${node.callFrame.functionName || '(anonymous)'} ${node.callFrame.url.split('/').pop()}:${node.callFrame.lineNumber + 1}`;
  const self = new Map();
  const total = new Map();
  profile.samples.forEach((id, i) => {
    const ms = (profile.timeDeltas[i + 1] ?? 0) / 1000;
    self.set(name(by_id.get(id)), (self.get(name(by_id.get(id))) ?? 0) + ms);
    const seen = new Set();
    for (let at = id; at !== undefined; at = parent.get(at)) seen.add(name(by_id.get(at)));
    for (const key of seen) total.set(key, (total.get(key) ?? 0) + ms);
  });
  return [...total].filter(([key]) => !key.startsWith('(root)') && !key.startsWith('(idle)')).sort((a, b) => b[1] - a[1]).slice(0, count).map(([key, ms]) => [key, ms, self.get(key) ?? 0]);
}

async function profiled(cdp, label, run) {
  if (!PROFILE) return run();
  const events = [];
  const collect = (batch) => events.push(...batch.value);
  cdp.on('Tracing.dataCollected', collect);
  const done = new Promise((resolve) => cdp.once('Tracing.tracingComplete', resolve));
  await cdp.send('Tracing.start', { traceConfig: { includedCategories: TRACE_CATEGORIES }, transferMode: 'ReportEvents' });
  if (PROFILE_JS) {
    await cdp.send('Profiler.enable');
    await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
    await cdp.send('Profiler.start');
  }
  const result = await run();
  const script = PROFILE_JS ? (await cdp.send('Profiler.stop')).profile : null;
  await cdp.send('Tracing.end');
  await done;
  cdp.off('Tracing.dataCollected', collect);
  mkdirSync(PROFILE, { recursive: true });
  writeFileSync(join(PROFILE, `${label.replace(/\W+/g, '-')}.json`), JSON.stringify({ traceEvents: events }));
  console.log(`${label}: main thread by event (total ms, count, longest ms)`);
  for (const [name, { ms, n, max }] of main_thread_summary(events)) console.log(`  ${ms.toFixed(0).padStart(7)} ${String(n).padStart(6)} ${max.toFixed(1).padStart(8)}  ${name}`);
  if (script) {
    writeFileSync(join(PROFILE, `${label.replace(/\W+/g, '-')}.cpuprofile`), JSON.stringify(script));
    console.log(`${label}: script functions (total ms, self ms)`);
    for (const [name, ms, self] of busiest_functions(script)) console.log(`  ${ms.toFixed(0).padStart(7)} ${self.toFixed(0).padStart(6)}  ${name}`);
  }
  return result;
}

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((sorted.length - 1) * p))];
}

async function scenario(context, base, doc, label) {
  const { page, cdp, paste_ms } = await open_with(context, base, doc);

  // Type in the middle of the document, where every block rule has something to look at.
  await page.evaluate(() => {
    const view = document.querySelector('.cm-content').cmTile.root.view;
    const line = view.state.doc.line(Math.floor(view.state.doc.lines / 2) + 1);
    view.focus();
    view.dispatch({ selection: { anchor: line.from }, scrollIntoView: true });
  });
  // Long enough for the paste's own after-work (the draft saved 600 ms after it, idle parsing)
  // to be over: it is no keystroke's cost.
  await page.waitForTimeout(1500);
  const latencies = [];
  await profiled(cdp, `${label} typing`, async () => {
    for (let i = 0; i < KEYSTROKES; i += 1) {
      latencies.push(await keystroke_to_paint(page, i % 10 === 9 ? ' ' : 'a'));
      await page.waitForTimeout(80);
    }
  });

  const { export_ms, export_page_ms } = await measure_export(page, cdp, label);
  await page.close();
  return { paste_ms, median: percentile(latencies, 0.5), p99: percentile(latencies, 0.99), max: Math.max(...latencies), export_ms, export_page_ms };
}

async function open_with(context, base, doc) {
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  await page.route(/^https?:\/\/(?!127\.0\.0\.1)/, (route) => route.abort());
  await page.goto(`${base}?tool=markdown`);
  await page.waitForSelector('.markdown-shell .cm-content');
  const paste_start = Date.now();
  await page.evaluate((text) => {
    const view = document.querySelector('.cm-content').cmTile.root.view;
    view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: text }, userEvent: 'input.paste' });
  }, doc);
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0))));
  return { page, cdp, paste_ms: Date.now() - paste_start };
}

// In the page: from the button's click until the download is offered (the rest is the harness
// saving the file).
async function measure_export(page, cdp, label) {
  await page.evaluate(() => {
    window.__export_ms = new Promise((resolve) => {
      let start = 0;
      const listen = (event) => {
        if (event.target instanceof HTMLAnchorElement && event.target.download) {
          document.removeEventListener('click', listen, true);
          resolve(performance.now() - start);
        } else if (!start) start = performance.now();
      };
      document.addEventListener('click', listen, true);
    });
  });
  const export_start = Date.now();
  await profiled(cdp, `${label} export`, async () => {
    const [download] = await Promise.all([page.waitForEvent('download', { timeout: 300000 }), page.click('button:has-text("HTML")')]);
    await download.path();
  });
  const export_ms = Date.now() - export_start;
  return { export_ms, export_page_ms: await page.evaluate(() => window.__export_ms) };
}

// The page as the typing scenario leaves it before its export: the middle of the document in view
// (its formulas drawn) and the paste's after-work over.
async function export_round(context, base, doc) {
  const { page, cdp } = await open_with(context, base, doc);
  await page.evaluate(() => {
    const view = document.querySelector('.cm-content').cmTile.root.view;
    view.focus();
    view.dispatch({ selection: { anchor: view.state.doc.line(Math.floor(view.state.doc.lines / 2) + 1).from }, scrollIntoView: true });
  });
  await page.waitForTimeout(1500);
  const { export_page_ms } = await measure_export(page, cdp, 'export');
  await page.close();
  return export_page_ms;
}

const builds = [['now', process.env.BENCH_DIST ?? join(frontend, 'dist')]];
if (process.env.BENCH_BEFORE_DIST) builds.unshift(['before', process.env.BENCH_BEFORE_DIST]);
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
].slice(0, Number(process.env.BENCH_DOCUMENTS || 2));
const EXPORTS = Number(process.env.BENCH_EXPORTS || 0);
if (EXPORTS > 0) {
  const served = await Promise.all(builds.map(([, dist]) => serve_dist(dist)));
  const times = builds.map(() => []);
  for (let round = 0; round < EXPORTS; round += 1) {
    for (let b = 0; b < builds.length; b += 1) times[b].push(await export_round(context, served[b].url, documents[0][1]));
  }
  await Promise.all(served.map((pages) => pages.close()));
  console.log(`Markdown page, export of the 1 MB document in the page, ${EXPORTS} rounds (goal <= 1000 ms)`);
  builds.forEach(([build], b) => {
    const sorted = [...times[b]].sort((x, y) => x - y);
    console.log(`${build.padEnd(7)} median ${percentile(sorted, 0.5).toFixed(0).padStart(5)} ms   range ${sorted[0].toFixed(0)}-${sorted.at(-1).toFixed(0)} ms   (${times[b].map((t) => t.toFixed(0)).join(' ')})`);
  });
}
if (EXPORTS === 0) console.log(`Markdown page, hybrid view, ${KEYSTROKES} keystrokes (goals: median <= 16 ms, p99 <= 50 ms, export of 1 MB <= 1000 ms)`);
for (const [label, doc] of EXPORTS > 0 ? [] : documents) {
  for (const [build, dist] of builds) {
    const pages = await serve_dist(dist);
    const r = await scenario(context, pages.url, doc, `${build} ${label.split(',')[0]}`);
    await pages.close();
    console.log(
      `${build.padEnd(7)} ${label.padEnd(22)} paste ${String(r.paste_ms).padStart(6)} ms   keystroke median ${r.median.toFixed(1).padStart(6)} ms   p99 ${r.p99.toFixed(1).padStart(6)} ms   max ${r.max.toFixed(1).padStart(6)} ms   export ${String(r.export_ms).padStart(6)} ms (in the page ${r.export_page_ms.toFixed(0).padStart(6)} ms)`,
    );
  }
}
await context.close();
rmSync(profile, { recursive: true, force: true });
