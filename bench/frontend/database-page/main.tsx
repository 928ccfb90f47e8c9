// Drives the database page's own result grid, inspector and exporters in the browser: the answer
// text is parsed and normalised as the IPC layer does, then the grid draws it as the page shows it.
import { flushSync } from 'react-dom';
import { createRoot, type Root } from 'react-dom/client';
import { normalize_query_result, type QueryResult } from '../../../frontend/src/ipc';
import { ResultArea } from '../../../frontend/src/tools/database/ResultArea';
import { to_csv, to_json, to_sql } from '../../../frontend/src/tools/database/result';
import '../../../frontend/src/styles/index.css';
import '../../../frontend/src/tools/database/database.css';

const t = (key: string, ...args: unknown[]) => key.replace(/\{(\d+)\}/g, (_, n) => String(args[Number(n)]));

// Resolves once the frame after the change has been painted.
const painted = () => new Promise<void>((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));

// Milliseconds of a change spent in script (React's render and commit), in style and layout, and
// until the next frame is painted.
async function timed(change: () => void): Promise<{ total: number; script: number; layout: number }> {
  const start = performance.now();
  flushSync(change);
  const committed = performance.now();
  void document.body.offsetHeight;
  const laid_out = performance.now();
  await painted();
  return { total: performance.now() - start, script: committed - start, layout: laid_out - committed };
}

function render(root: Root, result: QueryResult | null) {
  flushSync(() =>
    root.render(<ResultArea result={result} error="" durationMs={12} t={t} locale="en-US" canExport onExport={() => {}} onEdit={() => {}} />),
  );
}

type Step = { total: number; script: number; layout: number };

interface Sample {
  parse_ms: number;
  normalise_ms: number;
  first_page: Step;
  flip: Step;
  inspector: Step;
  json_view: Step;
  cells: number;
}

// The inspector's view draws only what is on screen: a change is timed until its view holds the
// text and has painted; then the end of the text is scrolled to, to check it is all there.
async function shown_in_inspector(change: () => void, text: string): Promise<Step> {
  const before = document.querySelector('.db-inspector-value .cm-content');
  const start = performance.now();
  const step = await timed(change);
  for (let frames = 0; ; frames += 1) {
    const content = document.querySelector('.db-inspector-value .cm-content');
    if (content && content !== before && content.querySelector('.cm-line')) break;
    if (frames > 100) throw new Error('the inspector shows no text');
    await painted();
  }
  const total = performance.now() - start;
  const scroller = document.querySelector<HTMLElement>('.db-inspector-value .cm-scroller')!;
  const flat = (value: string) => value.replace(/\n/g, '');
  if (!flat(scroller.textContent ?? '').includes(flat(text.slice(0, 40)))) throw new Error('the inspector does not start with the value');
  scroller.scrollTop = scroller.scrollHeight;
  await painted();
  await painted();
  if (!flat(scroller.textContent ?? '').includes(flat(text.slice(-40)))) throw new Error('the inspector does not end with the value');
  return { ...step, total };
}

async function one_run(root: Root, answer_text: string, json_cell: string): Promise<Sample> {
  render(root, null);
  await painted();
  const start = performance.now();
  const answer = JSON.parse(answer_text);
  const parsed = performance.now();
  const result = normalize_query_result(answer);
  const normalised = performance.now();
  const drawn = await timed(() => render(root, result));
  const first_page = { ...drawn, total: drawn.total + (normalised - start) };
  const cells = document.querySelectorAll('.db-cell').length;

  const flip = await timed(() => document.querySelector<HTMLButtonElement>('.db-pager button:last-of-type')!.click());
  if (!document.querySelector('[data-cell="50:0"]')) throw new Error('page flip did not show row 51');

  // Back to the first page, where the big JSON cell sits; a click without a pointer selects at once.
  await timed(() => document.querySelector<HTMLButtonElement>('.db-pager button:first-of-type')!.click());
  const inspector = await shown_in_inspector(() => document.querySelector<HTMLElement>('[data-cell="0:0"]')!.click(), json_cell);
  const json_button = Array.from(document.querySelectorAll<HTMLButtonElement>('.db-inspector .segmented button')).find((b) => b.textContent === 'JSON');
  if (!json_button) throw new Error('the JSON view is not offered');
  const json_view = await shown_in_inspector(() => json_button.click(), JSON.stringify(JSON.parse(json_cell), null, 2));
  return { parse_ms: parsed - start, normalise_ms: normalised - parsed, first_page, flip, inspector, json_view, cells };
}

function time_export(make: () => string): { ms: number; bytes: number } {
  const start = performance.now();
  // The text crosses to the back end as UTF-8.
  const bytes = new TextEncoder().encode(make()).length;
  return { ms: performance.now() - start, bytes };
}

(window as unknown as { run_bench: unknown }).run_bench = async (grid_url: string, export_url: string, runs: number) => {
  const grid_text = await (await fetch(grid_url)).text();
  const export_text = await (await fetch(export_url)).text();
  const first_cell = (JSON.parse(grid_text) as { rows: { value: string }[][] }).rows[0][0].value;
  const root = createRoot(document.getElementById('root')!);
  const samples: Sample[] = [];
  // One unmeasured warm-up run: the first pass also compiles the code.
  for (let i = 0; i <= runs; i += 1) {
    const sample = await one_run(root, grid_text, first_cell);
    if (i > 0) samples.push(sample);
  }
  render(root, null);
  const big = normalize_query_result(JSON.parse(export_text));
  const exports: Record<string, { ms: number; bytes: number }[]> = { csv: [], json: [], sql: [] };
  for (let i = 0; i <= runs; i += 1) {
    const csv = time_export(() => to_csv(big));
    const json = time_export(() => to_json(big));
    const sql = time_export(() => to_sql('postgres', 'bench', big));
    if (i === 0) continue;
    exports.csv.push(csv);
    exports.json.push(json);
    exports.sql.push(sql);
  }
  return { samples, exports };
};
