import { describe, expect, it } from 'vitest';
import { normalize_query_result } from '../../ipc';
import { confirmation_text } from './engine';
import {
  add_history,
  close_tab,
  connection_string,
  default_name,
  new_entry,
  next_title,
  ordered,
  query_tab,
  timeout_ms,
  toggle_hidden,
  type ConnectionEntry,
  type HistoryEntry,
} from './model';
import { code_points, column_tracks, drawn_columns, kept_span, json_keys, page_count, shown_cell_text, to_csv, to_json, to_sql, visible_columns } from './result';
import { editable_table, export_table, quote_literal, split_statements, statement_at, structure_sql, update_statement } from './sql';
import { count_text, section_rows } from './structure';

const t = (key: string, ...args: unknown[]) => key.replace(/\{(\d+)\}/g, (_, i) => String(args[Number(i)]));

describe('statement splitter and the statement at the cursor', () => {
  it.each([
    ['select 1; select 2;', ['select 1', ' select 2']],
    ["select ';' as a; select 2", ["select ';' as a", ' select 2']],
    ['select `a;b` from t', ['select `a;b` from t']],
    ['select 1 -- ; not here\n; select 2', ['select 1 -- ; not here\n', ' select 2']],
    ['select 1 --x; select 2', ['select 1 --x', ' select 2']],
    ['select /* ; */ 1', ['select /* ; */ 1']],
    ['/*!40101 SET a=1; SET b=2 */', ['/*!40101 SET a=1', ' SET b=2 */']],
    ["select 'it''s;' ; select 'a\\';'", ["select 'it''s;' ", " select 'a\\';'"]],
    ['-- only\n/* comments */ ;', []],
    ['# hash ; comment\nselect 1', ['# hash ; comment\nselect 1']],
  ])('%j', (text, statements) => {
    expect(split_statements(text).map((span) => span.text)).toEqual(statements);
  });

  it.each([
    ['select 1; select 2;', 13, ' select 2'],
    ['select 1; select 2;', 19, ' select 2'],
    ['select 1; select 2;', 0, 'select 1'],
    ['  select 1', 0, '  select 1'],
    ['-- nothing', 3, null],
    ['select 1', 99, null],
  ])('%j at %i', (text, cursor, expected) => {
    expect(statement_at(text, cursor)?.text ?? null).toBe(expected);
  });
});

describe('cell edits', () => {
  it.each([
    ['mysql', 'SELECT * FROM `we``ird` LIMIT 10', 'we`ird'],
    ['postgres', 'select * from Users;', 'users'],
    ['postgres', 'SELECT * FROM "Users"', 'Users'],
    ['sqlite', '  SELECT  *  FROM items ; ', 'items'],
    ['mysql', 'SELECT id, name FROM t', null],
    ['mysql', 'SELECT * FROM a JOIN b ON a.id = b.id', null],
    ['mysql', 'SELECT * FROM db.t', null],
  ] as const)('%s %j targets %j', (engine, sql, table) => {
    expect(editable_table(engine, sql)).toBe(table);
  });

  it.each([
    ['mysql', { backslash_escapes: true, standard_strings: true }, "O'Brien\\x", "'O''Brien\\\\x'"],
    ['mysql', { backslash_escapes: false, standard_strings: true }, "O'Brien\\x", "'O''Brien\\x'"],
    ['postgres', { backslash_escapes: true, standard_strings: true }, "a\\b'c", "'a\\b''c'"],
    ['postgres', { backslash_escapes: true, standard_strings: false }, "a\\b'c", "E'a\\\\b''c'"],
    ['postgres', { backslash_escapes: true, standard_strings: false }, "no'slash", "'no''slash'"],
    ['sqlite', { backslash_escapes: true, standard_strings: true }, "a\\b'c", "'a\\b''c'"],
  ] as const)('%s literal under %j', (engine, mode, text, literal) => {
    expect(quote_literal(engine, text, mode)).toBe(literal);
  });

  it('quotes identifiers per engine', () => {
    expect(update_statement('mysql', 'o`k', 'name', "O'Brien", 'id', '7')).toBe("UPDATE `o``k` SET `name` = 'O''Brien' WHERE `id` = '7'");
    expect(update_statement('postgres', 'a"b', 'name', 'x', 'id', '7')).toBe('UPDATE "a""b" SET "name" = \'x\' WHERE "id" = \'7\'');
  });
});

describe('table of an SQL export', () => {
  it.each([
    ['mysql', 'SELECT * FROM orders WHERE id > 1', 'orders'],
    ['postgres', 'select a from "My Table" -- x\n where 1=1', 'My Table'],
    ['mysql', "select 'from' , x from `t`", 't'],
    ['mysql', 'WITH c AS (SELECT 1) SELECT * FROM c', null],
    ['mysql', 'SELECT * FROM a JOIN b USING (id)', null],
    ['mysql', 'SELECT * FROM a, b', null],
    ['mysql', 'SELECT * FROM s.t', null],
    ['sqlite', 'SELECT * FROM f(1)', null],
    ['sqlite', 'SELECT 1', null],
  ] as const)('%s %j', (engine, sql, table) => {
    expect(export_table(engine, sql)).toBe(table);
  });
});

const cell = (kind: 'text' | 'number' | 'blob', value: string, extra: Partial<{ size_bytes: number; truncated: boolean }> = {}) => ({
  kind,
  value,
  size_bytes: extra.size_bytes ?? value.length,
  truncated: extra.truncated ?? false,
});

describe('grid', () => {
  it('sizes columns over every row, counting wide characters twice', () => {
    const rows = [[cell('text', 'a'), cell('text', 'x'.repeat(90))], ...Array.from({ length: 70 }, () => [cell('text', 'b'), cell('text', 'y')])];
    const result = normalize_query_result({ columns: ['名称', 'long'], rows });
    expect(column_tracks(result, 'en-US')).toEqual(['minmax(96px, 1fr)', 'minmax(320px, 1fr)']);
  });

  it.each([
    // widths, scroll left, view width, margin, first and last drawn
    [[100, 100, 100, 100, 100], 0, 150, 0, [0, 1]],
    [[100, 100, 100, 100, 100], 0, 200, 0, [0, 1]],
    [[100, 100, 100, 100, 100], 250, 100, 0, [2, 3]],
    [[100, 100, 100, 100, 100], 250, 100, 60, [1, 4]],
    [[100, 100, 100, 100, 100], 380, 200, 0, [3, 4]],
    [[100, 100, 100], 0, 0, 0, [0, 2]],
    [[100, 100, 100], 5000, 100, 0, [2, 2]],
    [[], 0, 100, 0, [0, -1]],
  ])('draws the columns in view of %j at %i (+%i, margin %i)', (widths, left, view, margin, span) => {
    expect(visible_columns(widths as number[], left, view, margin)).toEqual(span);
  });

  it.each([
    // drawn, in view, next
    [null, [0, 3], [0, 3]],
    [[0, 9], [0, 5], [0, 9]],
    [[2, 9], [2, 9], [2, 9]],
    [[2, 9], [1, 5], [1, 5]],
    [[0, 5], [3, 8], [3, 8]],
  ])('keeps the drawn span %j while it covers %j', (drawn, wanted, next) => {
    expect(kept_span(drawn as [number, number] | null, wanted as [number, number])).toEqual(next);
  });

  it('keeps the selected and edited columns drawn outside the span', () => {
    expect(drawn_columns(6, [2, 3], [0, -1, 5])).toEqual([0, 2, 3, 5]);
    expect(drawn_columns(3, null, [])).toEqual([0, 1, 2]);
  });

  it('cuts cells at 240 characters and pages by 50', () => {
    expect(shown_cell_text(cell('text', 'z'.repeat(1000)), 'en-US')).toBe('z'.repeat(240) + '…');
    // Characters, not UTF-16 units: 240 emoji stay whole, a 241st is cut.
    expect(shown_cell_text(cell('text', '😀'.repeat(240)), 'en-US')).toBe('😀'.repeat(240));
    expect(shown_cell_text(cell('text', '😀'.repeat(241)), 'en-US')).toBe('😀'.repeat(240) + '…');
    expect(shown_cell_text({ kind: 'null' }, 'en-US')).toBe('NULL');
    expect(shown_cell_text(cell('blob', 'AA==', { size_bytes: 1234 }), 'en-US')).toBe('<BLOB 1,234 bytes>');
    expect([0, 50, 51, 120].map(page_count)).toEqual([1, 1, 2, 3]);
  });

  it.each([
    ['', 0],
    ['abc', 3],
    ['名称😀', 3],
    ['😀😀', 2],
    // Lone halves count one each, as Array.from counts them.
    ['\ud83d', 1],
    ['a\ude00\ud83d', 3],
    ['\ud83d\ud83d\ude00', 2],
  ])('counts the characters of %j', (text, count) => {
    expect(code_points(text)).toBe(count);
    expect(code_points(text)).toBe(Array.from(text).length);
  });
});

describe('exports', () => {
  const result = normalize_query_result({
    columns: ['id', 'id', 'id_2', '', 'note'],
    rows: [
      [cell('number', '7'), cell('number', '007'), cell('number', '1.5e3'), cell('blob', 'AP8=', { size_bytes: 2 }), cell('text', 'O\'Brien "x"\\')],
      [{ kind: 'null' }, cell('number', '12', { truncated: true, size_bytes: 900 }), cell('text', ''), cell('blob', 'AP8=', { size_bytes: 9000, truncated: true }), cell('text', 'cut', { truncated: true, size_bytes: 5000 })],
    ],
  });

  it('names JSON keys uniquely', () => {
    expect(json_keys(['id', 'id', 'id_2', ''])).toEqual(['id', 'id_2', 'id_2_2', 'col_4']);
  });

  it('writes CSV with every field quoted and CR LF between lines', () => {
    expect(to_csv(result)).toBe(
      '"id","id","id_2","","note"\r\n"7","007","1.5e3","AP8=","O\'Brien ""x""\\"\r\n"NULL","12","","AP8=","cut"',
    );
    expect(to_csv(normalize_query_result({ columns: ['a'], rows: [] }))).toBe('"a"');
  });

  it('writes JSON in its fixed layout', () => {
    expect(to_json(result)).toBe(
      [
        '[',
        '  {',
        '    "id": 7,',
        '    "id_2": "007",',
        '    "id_2_2": 1.5e3,',
        '    "col_4": {"$binary":"AP8=","encoding":"base64","size_bytes":2,"truncated":false},',
        '    "note": "O\'Brien \\"x\\"\\\\"',
        '  },',
        '  {',
        '    "id": null,',
        '    "id_2": {"$number":"12","encoding":"utf-8","size_bytes":900,"truncated":true},',
        '    "id_2_2": "",',
        '    "col_4": {"$binary":"AP8=","encoding":"base64","size_bytes":9000,"truncated":true},',
        '    "note": {"$text":"cut","encoding":"utf-8","size_bytes":5000,"truncated":true}',
        '  }',
        ']',
      ].join('\n'),
    );
    expect(to_json(normalize_query_result({ columns: ['a'], rows: [] }))).toBe('[]');
  });

  it.each([
    [
      'mysql',
      "INSERT INTO `t` (`id`, `id`, `id_2`, `col_4`, `note`) VALUES (7, '007', 1.5e3, X'00FF', 'O''Brien \"x\"\\\\');\n" +
        "INSERT INTO `t` (`id`, `id`, `id_2`, `col_4`, `note`) VALUES (NULL, '12' /* NUMBER preview truncated from 900 bytes */, '', X'00FF' /* BLOB preview truncated from 9000 bytes */, 'cut' /* TEXT preview truncated from 5000 bytes */);",
    ],
    [
      'postgres',
      'INSERT INTO "t" ("id", "id", "id_2", "col_4", "note") VALUES (7, \'007\', 1.5e3, decode(\'00FF\', \'hex\'), \'O\'\'Brien "x"\\\');\n' +
        'INSERT INTO "t" ("id", "id", "id_2", "col_4", "note") VALUES (NULL, \'12\' /* NUMBER preview truncated from 900 bytes */, \'\', decode(\'00FF\', \'hex\') /* BLOB preview truncated from 9000 bytes */, \'cut\' /* TEXT preview truncated from 5000 bytes */);',
    ],
  ] as const)('writes %s INSERTs', (engine, expected) => {
    expect(to_sql(engine, 't', result)).toBe(expected);
  });
});

describe('structure', () => {
  it('quotes the table in the statements', () => {
    expect(structure_sql('sqlite', "o'k", 'columns')).toBe(`SELECT cid, name, type, "notnull", dflt_value, pk FROM pragma_table_info('o''k')`);
    expect(structure_sql('mysql', 'a\\b', 'foreignKeys')).toContain("cu.table_name = 'a\\\\b' AND");
    expect(structure_sql('mysql', 'a\\b', 'columns')).toBe('SHOW FULL COLUMNS FROM `a\\b`');
  });

  it('reads section rows by column name', () => {
    const mysql = normalize_query_result({
      columns: ['Field', 'Type', 'Null', 'Key', 'Default'],
      rows: [[cell('text', 'id'), cell('text', 'int'), cell('text', 'NO'), cell('text', 'PRI'), { kind: 'null' }]],
    });
    expect(section_rows('columns', mysql, t, 'en-US')).toEqual([['id', 'int', 'NOT NULL', '—', 'PK']]);
    const sqlite_index = normalize_query_result({
      columns: ['index_name', 'is_unique', 'origin', 'is_partial', 'column_name', 'is_desc'],
      rows: [[cell('text', 'ix'), cell('number', '1'), cell('text', 'u'), cell('number', '1'), { kind: 'null' }, cell('number', '0')]],
    });
    expect(section_rows('indexes', sqlite_index, t, 'en-US')).toEqual([['ix', '(表达式)', '唯一', '唯一约束', '部分索引', '']]);
  });

  it.each([
    ['postgres', cell('number', '-1'), '~-1'],
    ['mysql', { kind: 'null' }, '—'],
    ['sqlite', cell('number', '3'), '3'],
  ] as const)('%s count', (engine, first, text) => {
    expect(count_text(engine, normalize_query_result({ columns: ['c'], rows: [[first]] }), 'en-US')).toBe(text);
  });
});

describe('connections', () => {
  it.each([
    [new_entry('1'), 'root@127.0.0.1'],
    [{ ...new_entry('1'), engine: 'sqlite', path: 'C:\\data\\orders.sqlite3' }, 'orders'],
    [{ ...new_entry('1'), engine: 'sqlite' }, 'SQLite'],
    [{ ...new_entry('1'), engine: 'postgres', user: ' ', host: '' }, 'PostgreSQL'],
  ] as const)('default name of %j', (entry, name) => {
    expect(default_name(entry as ConnectionEntry)).toBe(name);
  });

  it('builds the connection string without the password', () => {
    const entry: ConnectionEntry = { ...new_entry('1'), port: undefined, user: 'a b', database: 'x/y', password: 'secret' };
    expect(connection_string(entry)).toBe('mysql://a%20b@127.0.0.1:3306/x%2Fy');
  });

  it('orders by last use, then by name', () => {
    const e = (id: string, name: string, last_used_at?: string): ConnectionEntry => ({ ...new_entry(id), name, last_used_at });
    const list = [e('a', 'b'), e('b', 'z', '2026-01-01T00:00:00Z'), e('c', 'a'), e('d', 'y', '2026-02-01T00:00:00Z')];
    expect(ordered(list).map((x) => x.id)).toEqual(['d', 'b', 'c', 'a']);
  });

  it.each([
    ['0', 10000],
    ['x', 10000],
    ['0.5', 1000],
    ['500', 120000],
    ['12', 12000],
  ])('timeout %j', (seconds, ms) => {
    expect(timeout_ms(seconds)).toBe(ms);
  });
});

describe('tabs, history and hidden lists', () => {
  it('takes the smallest free title, structure tabs included', () => {
    const tabs = [query_tab('1', 'Query #1'), query_tab('3', 'Query #3')];
    expect(next_title(tabs)).toBe('Query #2');
    const structure = { kind: 'structure' as const, id: 's', title: 'Query #2', table: 'Query #2', section: 'columns' as const, panes: {}, count: null };
    expect(next_title([...tabs, structure])).toBe('Query #4');
  });

  it('closing keeps a tab and moves the focus to its neighbour', () => {
    const set = { tabs: [query_tab('a', 'Query #1'), query_tab('b', 'Query #2'), query_tab('c', 'Query #3')], active: 'c' };
    expect(close_tab(set, 'c', () => 'n').active).toBe('b');
    expect(close_tab(set, 'a', () => 'n')).toMatchObject({ active: 'c' });
    const last = close_tab({ tabs: [query_tab('a', 'Query #4', 'x')], active: 'a' }, 'a', () => 'n');
    expect(last.tabs.map((tab) => [tab.id, tab.title])).toEqual([['n', 'Query #1']]);
  });

  it('history keeps one entry per statement and 50 per connection', () => {
    const h = (sql: string, connection_id: string): HistoryEntry => ({
      sql, engine: 'sqlite', connection_id, target: '', at: '', ok: true, duration_ms: 1, rows: 0, truncated: false, affected_rows: null,
    });
    let history: HistoryEntry[] = [h('other', 'b')];
    for (let i = 0; i < 51; i += 1) history = add_history(history, h(`q${i}`, 'a'));
    expect(history.filter((x) => x.connection_id === 'a')).toHaveLength(50);
    expect(history.some((x) => x.sql === 'q0')).toBe(false);
    expect(history.some((x) => x.sql === 'other')).toBe(true);
    history = add_history(history, h('q10', 'a'));
    expect(history[0].sql).toBe('q10');
    expect(history.filter((x) => x.sql === 'q10')).toHaveLength(1);
  });

  it('un-hiding leaves an empty list for the database', () => {
    const once = toggle_hidden({}, 'c', 'db', 't');
    expect(once).toEqual({ c: { db: ['t'] } });
    expect(toggle_hidden(once, 'c', 'db', 't')).toEqual({ c: { db: [] } });
  });
});

describe('write confirmation', () => {
  it.each([
    ['update', 'users', { estimated_rows: 3, note: null }, { target: 'UPDATE · users', rows: '预计影响 3 行', unknown: false, confirm: '执行 UPDATE' }],
    ['insert', 'users', { estimated_rows: null, note: '新增行数不预估' }, { target: 'INSERT · users', rows: '新增行数不预估', unknown: true, confirm: '执行 INSERT' }],
    [null, null, { estimated_rows: null, note: null }, { target: '写操作', rows: '影响行数无法预估', unknown: true, confirm: '执行' }],
  ] as const)('%s %s', (operation, table, estimate, expected) => {
    expect(confirmation_text(operation, table, estimate, t)).toEqual(expected);
  });
});
