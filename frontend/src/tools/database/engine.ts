// One set of calls per open connection, so the page never branches on the engine per command.
import {
  database_classify_sql,
  database_columns,
  database_mysql_columns,
  database_mysql_query,
  database_mysql_tables,
  database_mysql_write_count,
  database_postgres_columns,
  database_postgres_query,
  database_postgres_tables,
  database_postgres_write_count,
  database_query,
  database_tables,
  database_test_mysql,
  database_test_postgres,
  database_test_sqlite,
  database_write_count,
  type QueryResult,
} from '../../ipc';
import { engine_config, type ConnectionEntry, type QueryColumn } from './model';
import { DEFAULT_MODE, type Engine, type LiteralMode } from './sql';

export interface Classification {
  kind: 'read' | 'write' | 'refused';
  operation: string | null;
  table: string | null;
  reason: string | null;
}

export interface WriteEstimate {
  estimated_rows: number | null;
  note: string | null;
}

export interface EngineCalls {
  engine: Engine;
  test(): Promise<string>;
  tables(): Promise<string[]>;
  columns(table: string): Promise<QueryColumn[]>;
  query(sql: string, confirmed: boolean, requestId?: string): Promise<QueryResult>;
  write_count(sql: string): Promise<WriteEstimate>;
}

type Translate = (key: string, ...args: unknown[]) => string;

/** What the write confirmation says about a statement: its target, its rows and its button. */
export function confirmation_text(operation: string | null, table: string | null, estimate: WriteEstimate, t: Translate) {
  const op = operation ? operation.toUpperCase() : '';
  return {
    target: `${op || t('写操作')}${table ? ` · ${table}` : ''}`,
    rows: estimate.estimated_rows !== null ? t('预计影响 {0} 行', estimate.estimated_rows) : t(estimate.note ?? '影响行数无法预估'),
    unknown: estimate.estimated_rows === null,
    confirm: op ? t('执行 {0}', op) : t('执行'),
  };
}

export function error_text(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'string') return error;
  if (error && typeof error === 'object' && typeof (error as { message?: unknown }).message === 'string') return (error as { message: string }).message;
  return String(error);
}

const strings = (value: unknown) => (Array.isArray(value) ? value.map((item) => String(item)) : []);

function columns_of(value: unknown): QueryColumn[] {
  if (!Array.isArray(value)) return [];
  return value.map((item) => {
    const c = (item ?? {}) as Record<string, unknown>;
    return { name: String(c.name ?? ''), data_type: String(c.data_type ?? ''), nullable: c.nullable !== false, primary_key: c.primary_key === true };
  });
}

export function engine_calls(entry: ConnectionEntry, password: string): EngineCalls {
  const engine = entry.engine;
  const path = entry.path ?? '';
  const config = engine_config(entry, password);
  const pick = <T,>(sqlite: () => T, postgres: () => T, mysql: () => T) => (engine === 'sqlite' ? sqlite() : engine === 'postgres' ? postgres() : mysql());
  return {
    engine,
    test: async () => String(await pick(() => database_test_sqlite(path), () => database_test_postgres(config), () => database_test_mysql(config))),
    tables: async () => strings(await pick(() => database_tables(path), () => database_postgres_tables(config), () => database_mysql_tables(config))),
    columns: async (table) =>
      columns_of(await pick(() => database_columns(path, table), () => database_postgres_columns(config, table), () => database_mysql_columns(config, table))),
    query: (sql, confirmed, requestId) =>
      pick(
        () => database_query(path, sql, confirmed, requestId),
        () => database_postgres_query(config, sql, confirmed, requestId),
        () => database_mysql_query(config, sql, confirmed, requestId),
      ),
    write_count: async (sql) => {
      const value = (await pick(() => database_write_count(path, sql), () => database_postgres_write_count(config, sql), () => database_mysql_write_count(config, sql))) as Record<string, unknown>;
      return {
        estimated_rows: typeof value?.estimated_rows === 'number' ? value.estimated_rows : null,
        note: typeof value?.note === 'string' ? value.note : null,
      };
    },
  };
}

export async function classify(engine: Engine, sql: string): Promise<Classification> {
  const value = ((await database_classify_sql(engine, sql)) ?? {}) as Record<string, unknown>;
  const kind = value.kind === 'read' || value.kind === 'write' ? value.kind : 'refused';
  const text = (v: unknown) => (typeof v === 'string' ? v : null);
  return { kind, operation: text(value.operation), table: text(value.table), reason: text(value.reason) };
}

/** How the server reads backslashes in literals; the default when it cannot be asked. */
export async function literal_mode(calls: EngineCalls): Promise<LiteralMode> {
  try {
    if (calls.engine === 'mysql') {
      const result = await calls.query('SELECT @@SESSION.sql_mode', false);
      const cell = result.rows[0]?.[0];
      const mode = cell && cell.kind !== 'null' ? cell.value.toUpperCase() : '';
      return { ...DEFAULT_MODE, backslash_escapes: !mode.split(',').includes('NO_BACKSLASH_ESCAPES') };
    }
    if (calls.engine === 'postgres') {
      const result = await calls.query('SHOW standard_conforming_strings', false);
      const cell = result.rows[0]?.[0];
      return { ...DEFAULT_MODE, standard_strings: !(cell && cell.kind !== 'null' && cell.value.toLowerCase() === 'off') };
    }
  } catch {
    // The default modes keep the statement right for a server left at its defaults.
  }
  return DEFAULT_MODE;
}
