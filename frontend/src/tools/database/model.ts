// The page's saved records and the rules that change them: connection entries, tab sets, history.
import type { QueryResult } from '../../ipc';
import type { Engine, Section } from './sql';

export const COLORS = ['red', 'orange', 'yellow', 'green', 'blue', 'purple', 'pink'] as const;
export type ColorTag = (typeof COLORS)[number];

export interface SslOptions {
  enabled?: boolean;
  reject_unauthorized?: boolean;
  ca_path?: string;
  cert_path?: string;
  key_path?: string;
}

export interface ConnectionEntry {
  id: string;
  name: string;
  engine: Engine;
  host?: string;
  port?: number;
  user?: string;
  database?: string;
  path?: string;
  color?: string;
  connect_timeout_ms?: number;
  ssl?: SslOptions;
  last_used_at?: string;
  password_saved?: boolean;
  [other: string]: unknown;
}

export const default_port = (engine: Engine) => (engine === 'postgres' ? 5432 : 3306);
export const engine_label = (engine: string) => (engine === 'postgres' ? 'PostgreSQL' : engine === 'sqlite' ? 'SQLite' : 'MySQL');

export function new_entry(id: string): ConnectionEntry {
  return { id, name: '', engine: 'mysql', host: '127.0.0.1', port: 3306, user: 'root', database: '' };
}

export function default_name(entry: ConnectionEntry): string {
  if (entry.engine === 'sqlite') {
    const last = (entry.path ?? '').split(/[\\/]/).pop() ?? '';
    return last.replace(/\.(db|sqlite|sqlite3)$/i, '') || 'SQLite';
  }
  const user = (entry.user ?? '').trim();
  const host = (entry.host ?? '').trim();
  if (user && host) return `${user}@${host}`;
  return host || engine_label(entry.engine);
}

export const display_name = (entry: ConnectionEntry) => entry.name.trim() || default_name(entry);

export function subtitle(entry: ConnectionEntry): string {
  if (entry.engine === 'sqlite') return `sqlite · ${entry.path ?? ''}`;
  return `${entry.engine} · ${entry.user ?? ''}@${entry.host ?? ''}`;
}

export function connection_string(entry: ConnectionEntry): string {
  if (entry.engine === 'sqlite') return entry.path ?? '';
  const user = (entry.user ?? '').trim();
  const database = (entry.database ?? '').trim();
  const scheme = entry.engine === 'postgres' ? 'postgresql' : 'mysql';
  return `${scheme}://${user ? encodeURIComponent(user) + '@' : ''}${(entry.host ?? '').trim() || '127.0.0.1'}:${entry.port || default_port(entry.engine)}${database ? '/' + encodeURIComponent(database) : ''}`;
}

export function ordered(entries: readonly ConnectionEntry[]): ConnectionEntry[] {
  return [...entries].sort((a, b) => {
    const x = a.last_used_at ?? '';
    const y = b.last_used_at ?? '';
    if (x && !y) return -1;
    if (!x && y) return 1;
    if (x !== y) return x < y ? 1 : -1;
    return display_name(a).localeCompare(display_name(b));
  });
}

export function color_known(color: unknown): color is ColorTag {
  return typeof color === 'string' && (COLORS as readonly string[]).includes(color);
}

/** The seconds the user typed as milliseconds the back end accepts. */
export function timeout_ms(seconds: string): number {
  const value = Number(seconds);
  if (seconds.trim() === '' || !Number.isFinite(value) || value <= 0) return 10000;
  return Math.min(120000, Math.max(1000, Math.round(value * 1000)));
}

export function engine_config(entry: ConnectionEntry, password: string): Record<string, unknown> {
  const config: Record<string, unknown> = {
    host: (entry.host ?? '').trim(),
    port: entry.port || default_port(entry.engine),
    user: (entry.user ?? '').trim(),
    password,
    database: (entry.database ?? '').trim(),
  };
  if (entry.connect_timeout_ms !== undefined) config.connect_timeout_ms = entry.connect_timeout_ms;
  if (entry.ssl !== undefined) config.ssl = entry.ssl;
  return config;
}

export function history_target(entry: ConnectionEntry): string {
  if (entry.engine === 'sqlite') return entry.path ?? '';
  const database = entry.database ?? '';
  return `${entry.host ?? ''}:${entry.port || default_port(entry.engine)}${database ? '/' + database : ''}`;
}

/** "今天 09:05", "昨天 09:05" or "2026-12-01 09:05"; unparsable texts unchanged. */
export function time_label(iso: string, t: (key: string, ...args: unknown[]) => string, now = new Date()): string {
  const at = new Date(iso);
  if (Number.isNaN(at.getTime())) return iso;
  const two = (n: number) => String(n).padStart(2, '0');
  const clock = `${two(at.getHours())}:${two(at.getMinutes())}`;
  const midnight = (d: Date) => new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
  const days = Math.round((midnight(now) - midnight(at)) / 86400000);
  if (days === 0) return t('今天 {0}', clock);
  if (days === 1) return t('昨天 {0}', clock);
  return `${at.getFullYear()}-${two(at.getMonth() + 1)}-${two(at.getDate())} ${clock}`;
}

// ---- tabs -----------------------------------------------------------------------------------

export const MAX_QUERY_TABS = 20;
export const MAX_CLOSED_TABS = 10;
export const MAX_HISTORY_PER_CONNECTION = 50;
// The back end refuses larger lists; trimming here keeps saves working instead of failing for good.
export const MAX_SAVED_TABS = 1000;
export const MAX_HISTORY = 500;

export interface QueryColumn {
  name: string;
  data_type: string;
  nullable: boolean;
  primary_key: boolean;
}

export interface QueryTab {
  kind: 'query';
  id: string;
  title: string;
  sql: string;
  result: QueryResult | null;
  ranSql: string;
  durationMs: number;
  error: string;
  activeTable: string;
  expandedTable: string | null;
  columns: QueryColumn[];
}

export interface Pane {
  result: QueryResult | null;
  error: string;
}

export interface StructureTab {
  kind: 'structure';
  id: string;
  title: string;
  table: string;
  section: Section;
  panes: Partial<Record<Section, Pane>>;
  count: string | null;
}

export type Tab = QueryTab | StructureTab;

export interface TabSet {
  tabs: Tab[];
  active: string;
}

export interface SavedQueryTab {
  id: string;
  connection_id: string;
  title: string;
  sql: string;
  position: number;
  active: boolean;
}

export function next_title(tabs: readonly Tab[]): string {
  const taken = new Set(tabs.map((tab) => tab.title));
  for (let n = 1; ; n += 1) if (!taken.has(`Query #${n}`)) return `Query #${n}`;
}

export function query_tab(id: string, title: string, sql = ''): QueryTab {
  return { kind: 'query', id, title, sql, result: null, ranSql: '', durationMs: 0, error: '', activeTable: '', expandedTable: null, columns: [] };
}

export const query_count = (tabs: readonly Tab[]) => tabs.filter((tab) => tab.kind === 'query').length;

/** A tab kept for reopening: its text and picked table, nothing of its run. */
export function closed_copy(tab: QueryTab): QueryTab {
  return { ...query_tab(tab.id, tab.title, tab.sql), activeTable: tab.activeTable };
}

/** The set after closing `id`; never empty. */
export function close_tab(set: TabSet, id: string, make_id: () => string): TabSet {
  const index = set.tabs.findIndex((tab) => tab.id === id);
  if (index < 0) return set;
  const tabs = set.tabs.filter((tab) => tab.id !== id);
  if (tabs.length === 0) {
    const fresh = query_tab(make_id(), 'Query #1');
    return { tabs: [fresh], active: fresh.id };
  }
  if (set.active !== id) return { tabs, active: set.active };
  return { tabs, active: tabs[Math.min(index, tabs.length - 1)].id };
}

export function drop_structure(set: TabSet, make_id: () => string): TabSet {
  if (!set.tabs.some((tab) => tab.kind === 'structure')) return set;
  const tabs = set.tabs.filter((tab) => tab.kind === 'query');
  if (tabs.length === 0) {
    const fresh = query_tab(make_id(), next_title([]));
    return { tabs: [fresh], active: fresh.id };
  }
  return { tabs, active: tabs.some((tab) => tab.id === set.active) ? set.active : tabs[0].id };
}

export function set_from_saved(saved: readonly SavedQueryTab[], connection_id: string): TabSet | null {
  const mine = saved.filter((tab) => tab.connection_id === connection_id).sort((a, b) => a.position - b.position);
  if (mine.length === 0) return null;
  const tabs = mine.map((tab) => query_tab(tab.id, tab.title, tab.sql));
  return { tabs, active: (mine.find((tab) => tab.active) ?? mine[0]).id };
}

export function saved_tabs(connection_id: string, set: TabSet): SavedQueryTab[] {
  const out: SavedQueryTab[] = [];
  set.tabs.forEach((tab, position) => {
    if (tab.kind === 'query') out.push({ id: tab.id, connection_id, title: tab.title, sql: tab.sql, position, active: tab.id === set.active });
  });
  return out;
}

export function is_saved_tab(value: unknown): value is SavedQueryTab {
  const tab = value as SavedQueryTab;
  return !!tab && typeof tab === 'object' && typeof tab.id === 'string' && typeof tab.connection_id === 'string'
    && typeof tab.title === 'string' && typeof tab.sql === 'string' && typeof tab.position === 'number';
}

// ---- history --------------------------------------------------------------------------------

export interface HistoryEntry {
  sql: string;
  engine: Engine;
  connection_id?: string;
  target: string;
  at: string;
  ok: boolean;
  duration_ms: number;
  rows: number;
  truncated: boolean;
  affected_rows: number | null;
  error?: string;
}

/** The history with `entry` first: one entry per statement and connection, 50 per connection. */
export function add_history(history: readonly HistoryEntry[], entry: HistoryEntry): HistoryEntry[] {
  const list = [entry, ...history.filter((old) => !(old.sql === entry.sql && old.connection_id === entry.connection_id))];
  const per = new Map<string, number>();
  const kept: HistoryEntry[] = [];
  for (const item of list) {
    if (item.connection_id === undefined) {
      kept.push(item);
      continue;
    }
    const seen = per.get(item.connection_id) ?? 0;
    if (seen >= MAX_HISTORY_PER_CONNECTION) continue;
    per.set(item.connection_id, seen + 1);
    kept.push(item);
  }
  return kept.slice(0, MAX_HISTORY);
}

const MAX_FILE_BYTES = 4.5 * 1024 * 1024; // the back end refuses files over 5 MiB
const utf8 = new TextEncoder();
const bytes_of = (value: unknown) => utf8.encode(JSON.stringify(value)).length;

/** The front part of a list that the back end will still take: at most `max` entries, under 5 MiB. */
export function cap_list<T>(list: readonly T[], max: number): T[] {
  const kept = list.slice(0, max);
  let size = bytes_of(kept);
  while (kept.length && size > MAX_FILE_BYTES) size -= bytes_of(kept.pop()) + 1;
  return kept;
}

export type HiddenLists = Record<string, Record<string, string[]>>;

export function toggle_hidden(hidden: HiddenLists, connection_id: string, database: string, table: string): HiddenLists {
  const per = { ...(hidden[connection_id] ?? {}) };
  const list = per[database] ?? [];
  per[database] = list.includes(table) ? list.filter((name) => name !== table) : [...list, table];
  return { ...hidden, [connection_id]: per };
}
