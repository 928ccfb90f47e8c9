import { describe, expect, it } from 'vitest';
import { cell_copy_text, cell_display_text, normalize_query_result } from './query';

describe('normalize_query_result', () => {
  it('turns a bare answer into the fixed shape (no columns, NULL and a bare number)', () => {
    expect(normalize_query_result({ rows: [['NULL', 5]] })).toEqual({
      columns: [],
      rows: [[{ kind: 'null' }, { kind: 'text', value: '', size_bytes: 0, truncated: false }]],
      truncated: false,
      truncation: { rows: false, bytes: false, cells: false },
      returned_bytes: 0,
      affected_rows: null,
    });
  });

  it.each([
    ['non-object answer', 'oops', { columns: [], rows: [], truncated: false }],
    ['columns become texts, non-list rows become empty', { columns: [1, 'b'], rows: ['x', ['a']] }, { columns: ['1', 'b'], rows: [[], [{ kind: 'text', value: 'a', size_bytes: 1, truncated: false }]] }],
  ])('%s', (_name, answer, part) => {
    expect(normalize_query_result(answer)).toMatchObject(part);
  });

  it('reads cells of each kind', () => {
    const result = normalize_query_result({
      columns: ['a'],
      rows: [['中文', { kind: 'number', value: '12345678901234567890' }, { kind: 'blob', value: 7, size_bytes: 2048, truncated: 'yes' }, { kind: 'text', value: 'x', truncated: true }, { kind: 'null' }, { kind: 'odd' }]],
    });
    expect(result.rows[0]).toEqual([
      { kind: 'text', value: '中文', size_bytes: 6, truncated: false },
      { kind: 'number', value: '12345678901234567890', size_bytes: 20, truncated: false },
      { kind: 'blob', value: '', size_bytes: 2048, truncated: false },
      { kind: 'text', value: 'x', size_bytes: 1, truncated: true },
      { kind: 'null' },
      { kind: 'text', value: '', size_bytes: 0, truncated: false },
    ]);
    expect(result.returned_bytes).toBe('中文'.length + 20 + 0 + 1 + 0);
  });

  it.each([
    [{ truncated: true }, { rows: true, bytes: false, cells: false }],
    [{ truncated: true, truncation: { rows: false, bytes: true, cells: 1 } }, { rows: false, bytes: true, cells: false }],
    [{ truncated: 'true' }, { rows: false, bytes: false, cells: false }],
  ])('truncation flags of %j', (answer, flags) => {
    expect(normalize_query_result(answer).truncation).toEqual(flags);
  });

  it('takes the answer’s own numbers', () => {
    expect(normalize_query_result({ returned_bytes: 99, affected_rows: 3 })).toMatchObject({ returned_bytes: 99, affected_rows: 3 });
  });
});

describe('cell texts', () => {
  it.each([
    [undefined, '', 'NULL'],
    ['NULL', '', 'NULL'],
    [{ kind: 'null' }, '', 'NULL'],
    ['abc', 'abc', 'abc'],
    [{ kind: 'blob', value: 'AA==', size_bytes: 1234567 }, '<BLOB 1,234,567 bytes>', 'AA=='],
    [{ kind: 'number', value: '1.50' }, '1.50', '1.50'],
  ])('%j', (cell, shown, copied) => {
    expect(cell_display_text(cell, 'en-US')).toBe(shown);
    expect(cell_copy_text(cell)).toBe(copied);
  });
});
