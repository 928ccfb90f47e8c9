// Turns the answer of a structure statement into the lines a structure section shows.
import { cell_display_text, type QueryResult } from '../../ipc';
import type { Engine, Section } from './sql';

type Translate = (key: string, ...args: unknown[]) => string;

export function section_rows(section: Section, result: QueryResult, t: Translate, locale: string): string[][] {
  const has = (name: string) => result.columns.includes(name);
  return result.rows.map((row) => {
    const get = (name: string): string | undefined => {
      const index = result.columns.indexOf(name);
      if (index < 0) return undefined;
      const cell = row[index];
      return cell && cell.kind !== 'null' ? cell_display_text(cell, locale) : undefined;
    };
    const raw = (name: string) => get(name) ?? '';
    const blank = (name: string) => !get(name);
    const missing_or_null = (name: string) => {
      const index = result.columns.indexOf(name);
      return index < 0 || !row[index] || row[index].kind === 'null';
    };
    const dflt = (name: string) => (missing_or_null(name) ? '—' : raw(name));
    switch (section) {
      case 'columns':
        if (has('Field')) {
          return [raw('Field'), raw('Type'), has('Null') ? (raw('Null') === 'YES' ? t('可空') : 'NOT NULL') : '', dflt('Default'), has('Key') ? (raw('Key') === 'PRI' ? 'PK' : '') : ''];
        }
        return [raw('name'), raw('type'), has('notnull') ? (raw('notnull') === '1' ? 'NOT NULL' : t('可空')) : '', dflt('dflt_value'), has('pk') ? (raw('pk') !== '0' ? 'PK' : '') : ''];
      case 'indexes': {
        if (has('Key_name')) {
          const column = !blank('Column_name') ? raw('Column_name') : !blank('Expression') ? raw('Expression') : t('(表达式)');
          const unique = raw('Non_unique') === '0';
          const kind = raw('Key_name') === 'PRIMARY' ? t('主键') : unique ? t('唯一约束') : t('索引');
          return [raw('Key_name'), column, unique ? t('唯一') : '', kind, '', raw('Collation') === 'D' ? 'DESC' : ''];
        }
        const origin = raw('origin');
        const kinds: Record<string, string> = { pk: t('主键'), u: t('唯一约束'), c: t('索引') };
        return [
          raw('index_name'),
          blank('column_name') ? t('(表达式)') : raw('column_name'),
          raw('is_unique') === '1' ? t('唯一') : '',
          kinds[origin] ?? origin,
          raw('is_partial') === '1' ? t('部分索引') : '',
          raw('is_desc') === '1' ? 'DESC' : '',
        ];
      }
      case 'foreignKeys':
        if (has('referenced_table_name')) {
          return ['referenced_table_name', 'column_name', 'referenced_column_name', 'update_rule', 'delete_rule'].map(raw);
        }
        return [raw('to_table'), raw('from_column'), blank('to_column') ? t('(主键)') : raw('to_column'), raw('on_update'), raw('on_delete')];
      case 'triggers':
        if (has('trigger_name')) return [raw('trigger_name'), `${raw('action_timing')} ${raw('event_manipulation')}`.trim(), raw('action_statement')];
        return [raw('name'), raw('sql')];
      case 'create':
        return [['sql', 'Create Table', 'Create View'].map(raw).find((text) => text !== '') ?? ''];
    }
  });
}

/** The row-count text: exact for SQLite, an estimate marked "~" for the servers. */
export function count_text(engine: Engine, result: QueryResult, locale: string): string {
  const cell = result.rows[0]?.[0];
  if (!cell || cell.kind === 'null') return '—';
  const text = cell_display_text(cell, locale);
  if (text === '') return '—';
  return engine === 'sqlite' ? text : `~${text}`;
}
