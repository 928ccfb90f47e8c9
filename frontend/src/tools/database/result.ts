// Result shaping: grid column widths, shown cell texts, and the CSV, JSON and SQL exports.
import { cell_copy_text, cell_display_text, type QueryCell, type QueryResult } from '../../ipc';
import { quote_identifier, quote_literal, type Engine, type LiteralMode, DEFAULT_MODE } from './sql';

export const PAGE_ROWS = 50;
export const CELL_CUT = 240;

/** Width units of the first `limit` characters: wide for anything past Latin-1. */
function display_width(text: string, limit = Infinity): number {
  let width = 0;
  let count = 0;
  for (const ch of text) {
    if (count++ === limit) break;
    width += (ch.codePointAt(0) ?? 0) > 255 ? 2 : 1;
  }
  return width;
}

/** Least pixel width of each column, sized over every row of the result, not only the shown page. */
export function column_widths(result: QueryResult, locale: string): number[] {
  return result.columns.map((name, index) => {
    let units = display_width(name);
    for (const row of result.rows) {
      units = Math.max(units, display_width(cell_display_text(row[index], locale), 80));
    }
    return Math.round(Math.min(320, Math.max(96, units * 7.2 + 34)));
  });
}

export function column_tracks(result: QueryResult, locale: string): string[] {
  return column_widths(result, locale).map((px) => `minmax(${px}px, 1fr)`);
}

/**
 * The first and last column (inclusive) worth drawing for a horizontal scroll position: those
 * overlapping the view widened by `margin` pixels each side. Without a known view width, all.
 */
export function visible_columns(widths: number[], scroll_left: number, view_width: number, margin: number): [number, number] {
  if (widths.length === 0) return [0, -1];
  if (view_width <= 0) return [0, widths.length - 1];
  const from = scroll_left - margin;
  const to = scroll_left + view_width + margin;
  let first = -1;
  let last = widths.length - 1;
  let left = 0;
  for (let i = 0; i < widths.length; i += 1) {
    const right = left + widths[i];
    if (first < 0 && right > from) first = i;
    if (left >= to) {
      last = i - 1;
      break;
    }
    left = right;
  }
  if (first < 0) first = widths.length - 1;
  return [first, Math.max(first, last)];
}

/**
 * The span to draw next: a drawn span that still covers what is in view stays, so narrowing the
 * view (the cell inspector opening) does not draw every row again only to drop some columns.
 */
export function kept_span(drawn: [number, number] | null, wanted: [number, number]): [number, number] {
  return drawn && drawn[0] <= wanted[0] && drawn[1] >= wanted[1] ? drawn : wanted;
}

/** Columns to draw, in order: the span (all when unknown) plus the extra columns that must stay. */
export function drawn_columns(count: number, span: [number, number] | null, keep: number[]): number[] {
  const [from, to] = span ?? [0, count - 1];
  const out: number[] = [];
  for (let c = 0; c < count; c += 1) if ((c >= from && c <= to) || keep.includes(c)) out.push(c);
  return out;
}

/** The number of code points in a text, as Array.from counts them, without building the list. */
export function code_points(text: string): number {
  let count = text.length;
  for (let i = 0; i < text.length - 1; i += 1) {
    const unit = text.charCodeAt(i);
    if (unit < 0xd800 || unit > 0xdbff) continue;
    const next = text.charCodeAt(i + 1);
    if (next >= 0xdc00 && next <= 0xdfff) {
      count -= 1;
      i += 1;
    }
  }
  return count;
}

export function page_count(rows: number): number {
  return Math.max(1, Math.ceil(rows / PAGE_ROWS));
}

/** The text a grid cell shows: NULL for a null cell, long texts cut at 240 characters. */
export function shown_cell_text(cell: QueryCell | undefined, locale: string): string {
  const text = cell?.kind === 'null' ? 'NULL' : cell_display_text(cell, locale);
  // No more code units than the cut means no more characters either: nothing to split.
  if (text.length <= CELL_CUT) return text;
  const chars = Array.from(text);
  return chars.length > CELL_CUT ? chars.slice(0, CELL_CUT).join('') + '…' : text;
}

const NUMBER_FORM = /^-?(0|[1-9]\d*)(\.\d+)?([eE][+-]?\d+)?$/;

const plain_number = (cell: QueryCell) => cell.kind === 'number' && !cell.truncated && NUMBER_FORM.test(cell.value);

export function to_csv(result: QueryResult): string {
  const field = (text: string) => '"' + text.replace(/"/g, '""') + '"';
  const lines = [result.columns.map(field).join(',')];
  for (const row of result.rows) lines.push(result.columns.map((_, i) => field(cell_copy_text(row[i]))).join(','));
  return lines.join('\r\n');
}

/** Unique JSON keys: unnamed columns become col_N, repeats get _2, _3 … past names already used. */
export function json_keys(columns: string[]): string[] {
  const used = new Set<string>();
  return columns.map((name, index) => {
    const base = name === '' ? `col_${index + 1}` : name;
    let key = base;
    for (let n = 2; used.has(key); n += 1) key = `${base}_${n}`;
    used.add(key);
    return key;
  });
}

function json_value(cell: QueryCell | undefined): string {
  if (!cell || cell.kind === 'null') return 'null';
  if (plain_number(cell)) return cell.value;
  if (cell.kind === 'blob') {
    return JSON.stringify({ $binary: cell.value, encoding: 'base64', size_bytes: cell.size_bytes, truncated: cell.truncated });
  }
  if (cell.truncated) {
    const key = cell.kind === 'number' ? '$number' : '$text';
    return JSON.stringify({ [key]: cell.value, encoding: 'utf-8', size_bytes: cell.size_bytes, truncated: true });
  }
  return JSON.stringify(cell.value);
}

export function to_json(result: QueryResult): string {
  if (result.rows.length === 0) return '[]';
  const keys = json_keys(result.columns);
  const objects = result.rows.map((row) => {
    const lines = keys.map((key, i) => `    ${JSON.stringify(key)}: ${json_value(row[i])}`);
    return `  {\n${lines.join(',\n')}\n  }`;
  });
  return `[\n${objects.join(',\n')}\n]`;
}

function base64_hex(value: string): string {
  let binary: string;
  try {
    binary = atob(value);
  } catch {
    binary = '';
  }
  let hex = '';
  for (let i = 0; i < binary.length; i += 1) hex += binary.charCodeAt(i).toString(16).padStart(2, '0');
  return hex.toUpperCase();
}

function sql_value(engine: Engine, cell: QueryCell | undefined, mode: LiteralMode): string {
  if (!cell || cell.kind === 'null') return 'NULL';
  if (plain_number(cell)) return cell.value;
  if (cell.kind === 'blob') {
    const hex = base64_hex(cell.value);
    const literal = engine === 'postgres' ? `decode('${hex}', 'hex')` : `X'${hex}'`;
    return cell.truncated ? `${literal} /* BLOB preview truncated from ${cell.size_bytes} bytes */` : literal;
  }
  const literal = quote_literal(engine, cell.value, mode);
  if (!cell.truncated) return literal;
  return `${literal} /* ${cell.kind === 'number' ? 'NUMBER' : 'TEXT'} preview truncated from ${cell.size_bytes} bytes */`;
}

export function to_sql(engine: Engine, table: string, result: QueryResult, mode: LiteralMode = DEFAULT_MODE): string {
  if (result.rows.length === 0 || result.columns.length === 0) return '';
  const columns = result.columns.map((name, i) => quote_identifier(engine, name === '' ? `col_${i + 1}` : name)).join(', ');
  const head = `INSERT INTO ${quote_identifier(engine, table)} (${columns}) VALUES (`;
  return result.rows.map((row) => head + result.columns.map((_, i) => sql_value(engine, row[i], mode)).join(', ') + ');').join('\n');
}
