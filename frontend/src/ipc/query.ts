// Database answers arrive in whatever shape the engine produced; the page only ever sees this one.

export type QueryCell =
  | { kind: 'null' }
  | { kind: 'text' | 'number' | 'blob'; value: string; size_bytes: number; truncated: boolean };

export interface QueryResult {
  columns: string[];
  rows: QueryCell[][];
  truncated: boolean;
  truncation: { rows: boolean; bytes: boolean; cells: boolean };
  returned_bytes: number;
  affected_rows: number | null;
}

const utf8 = new TextEncoder();

function utf8_length(text: string): number {
  return utf8.encode(text).length;
}

function is_record(value: unknown): value is Record<string, unknown> {
  return !!value && typeof value === 'object' && !Array.isArray(value);
}

export function normalize_cell(cell: unknown): QueryCell {
  if (cell === 'NULL' || (is_record(cell) && cell.kind === 'null')) return { kind: 'null' };
  if (typeof cell === 'string') return { kind: 'text', value: cell, size_bytes: utf8_length(cell), truncated: false };
  if (is_record(cell) && (cell.kind === 'text' || cell.kind === 'number' || cell.kind === 'blob')) {
    const value = typeof cell.value === 'string' ? cell.value : '';
    const size = typeof cell.size_bytes === 'number' ? cell.size_bytes : utf8_length(value);
    return { kind: cell.kind, value, size_bytes: size, truncated: cell.truncated === true };
  }
  return { kind: 'text', value: '', size_bytes: 0, truncated: false };
}

export function normalize_query_result(answer: unknown): QueryResult {
  const value = is_record(answer) ? answer : {};
  const columns = Array.isArray(value.columns) ? value.columns.map((column) => String(column)) : [];
  const rows = Array.isArray(value.rows)
    ? value.rows.map((row) => (Array.isArray(row) ? row.map(normalize_cell) : []))
    : [];
  const truncated = value.truncated === true;
  const flags = is_record(value.truncation) ? value.truncation : null;
  const truncation = flags
    ? { rows: flags.rows === true, bytes: flags.bytes === true, cells: flags.cells === true }
    : { rows: truncated, bytes: false, cells: false };
  let returned_bytes: number;
  if (typeof value.returned_bytes === 'number') returned_bytes = value.returned_bytes;
  else {
    returned_bytes = 0;
    for (const row of rows) for (const cell of row) if (cell.kind !== 'null') returned_bytes += cell.value.length;
  }
  const affected_rows = typeof value.affected_rows === 'number' ? value.affected_rows : null;
  return { columns, rows, truncated, truncation, returned_bytes, affected_rows };
}

export function is_null_cell(cell: unknown): boolean {
  return cell === 'NULL' || (is_record(cell) && cell.kind === 'null');
}

export function cell_display_text(cell: unknown, locale: string): string {
  if (cell === undefined || cell === null || is_null_cell(cell)) return '';
  if (typeof cell === 'string') return cell;
  if (is_record(cell) && cell.kind === 'blob') {
    const size = typeof cell.size_bytes === 'number' ? cell.size_bytes : 0;
    return `<BLOB ${size.toLocaleString(locale)} bytes>`;
  }
  return is_record(cell) && typeof cell.value === 'string' ? cell.value : '';
}

export function cell_copy_text(cell: unknown): string {
  if (cell === undefined || cell === null || is_null_cell(cell)) return 'NULL';
  if (typeof cell === 'string') return cell;
  return is_record(cell) && typeof cell.value === 'string' ? cell.value : '';
}
