import { Database, Eye, EyeOff, MoreHorizontal, Plus, RefreshCw, Trash2, X } from 'lucide-react';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { format as format_sql } from 'sql-formatter';
import {
  cancel_database_query,
  cell_display_text,
  confirm_dialog,
  delete_database_password,
  get_database_password,
  invoke,
  is_desktop,
  listen_event,
  load_database_connections,
  load_database_hidden,
  load_database_history,
  load_database_tabs,
  open_dialog,
  random_uuid,
  save_database_connections,
  save_database_hidden,
  save_database_history,
  save_database_tabs,
  save_dialog,
  set_database_password,
  write_text_file,
  type QueryResult,
} from '../../ipc';
import { useLanguage } from '../../i18n/LanguageProvider';
import { tk } from '../../i18n/translate';
import type { ToolPageProps } from '../../shell/tool-pages';
import { classify, confirmation_text, engine_calls, error_text, literal_mode, type EngineCalls, type WriteEstimate } from './engine';
import {
  add_history,
  cap_list,
  close_tab,
  closed_copy,
  COLORS,
  color_known,
  connection_string,
  default_name,
  default_port,
  display_name,
  drop_structure,
  engine_label,
  history_target,
  is_saved_tab,
  MAX_CLOSED_TABS,
  MAX_HISTORY,
  MAX_QUERY_TABS,
  MAX_SAVED_TABS,
  new_entry,
  next_title,
  ordered,
  query_count,
  query_tab,
  saved_tabs,
  set_from_saved,
  subtitle,
  time_label,
  timeout_ms,
  toggle_hidden,
  type ConnectionEntry,
  type HiddenLists,
  type HistoryEntry,
  type QueryTab,
  type SavedQueryTab,
  type StructureTab,
  type TabSet,
} from './model';
import { ResultArea, row_phrase } from './ResultArea';
import { to_csv, to_json, to_sql } from './result';
import { editable_table, export_table, quote_identifier, statement_at, structure_sql, update_statement, type Engine, type Section } from './sql';
import { SqlEditor, type SqlEditorHandle } from './SqlEditor';
import { count_text } from './structure';
import { StructureView, TablePanel } from './Tables';
import { ConfirmDialog, keep_size, PopupMenu, Resizer, stored_size, type Bounds, type MenuItem, type MenuPlace } from './widgets';
import './database.css';

const SIDEBAR: Bounds = { key: 'pelda.database.sidebar-width.v2', fallback: 252, min: 196, max: 360 };
const RATIO: Bounds = { key: 'pelda.database.editor-ratio.v2', fallback: 0.3, min: 0.25, max: 0.75 };
const SAVE_DELAY_MS = 600;
const PG_DATABASES = 'SELECT datname FROM pg_database WHERE datallowconn AND NOT datistemplate ORDER BY datname';

const COLOR_LABELS: Record<string, string> = {
  red: tk('红色'),
  orange: tk('橙色'),
  yellow: tk('黄色'),
  green: tk('绿色'),
  blue: tk('蓝色'),
  purple: tk('紫色'),
  pink: tk('粉色'),
};
const COLOR_VALUES: Record<string, string> = {
  red: 'var(--theme-danger)',
  orange: 'var(--theme-accent)',
  yellow: '#c2a03a',
  green: '#4b8f7a',
  blue: '#3f6f9f',
  purple: '#6f5a94',
  pink: '#a8547f',
};

function dot_color(entry: ConnectionEntry): string {
  if (color_known(entry.color)) return COLOR_VALUES[entry.color];
  return entry.engine === 'sqlite' ? 'var(--theme-muted)' : 'var(--theme-accent)';
}

interface PendingWrite {
  sql: string;
  operation: string | null;
  table: string | null;
  estimate: WriteEstimate;
  session: number;
}

interface RunState {
  tab: string;
  request: string;
  cancelling: boolean;
}

type Load = 'pending' | 'ok' | 'failed';

function ask(message: string): Promise<boolean> {
  if (!is_desktop()) return Promise.resolve(window.confirm(message));
  return confirm_dialog(message, { kind: 'warning' }).catch(() => false);
}

/** A state value mirrored in a ref, so that asynchronous steps read the current one. */
function useMirror<T>(initial: T | (() => T)): [T, (value: T) => void, { current: T }] {
  const [value, set_value] = useState<T>(initial);
  const ref = useRef<T>(value);
  const set = useCallback((next: T) => {
    ref.current = next;
    set_value(next);
  }, []);
  return [value, set, ref];
}

function fresh_set(): TabSet {
  const tab = query_tab(random_uuid(), 'Query #1');
  return { tabs: [tab], active: tab.id };
}

export function DatabaseTool({ accountAction }: ToolPageProps) {
  const { t, locale } = useLanguage();
  const [entries, set_entries, entries_ref] = useMirror<ConnectionEntry[]>([]);
  const [selected_id, set_selected_id, selected_ref] = useMirror<string | null>(null);
  const [open, set_open, open_ref] = useMirror<ConnectionEntry | null>(null);
  const [editing, set_editing] = useState(false);
  const [busy, set_busy] = useState(false);
  const [editor_error, set_editor_error] = useState('');
  const [notice, set_notice] = useState('');
  const [test_result, set_test_result] = useState<{ ok: boolean; message: string } | null>(null);
  const [password_stored, set_password_stored] = useState(false);
  const [typed_password, set_typed_password] = useState('');
  const [password_shown, set_password_shown] = useState(false);
  const [tables, set_tables, tables_ref] = useMirror<string[]>([]);
  const [databases, set_databases] = useState<string[]>([]);
  const [databases_truncated, set_databases_truncated] = useState(false);
  const [filter, set_filter] = useState('');
  const [tab_set, set_tab_set, set_ref] = useMirror<TabSet>(fresh_set);
  const [history, set_history, history_ref] = useMirror<HistoryEntry[]>([]);
  const [hidden, set_hidden, hidden_ref] = useMirror<HiddenLists>({});
  const [all_history, set_all_history] = useState(false);
  const [side, set_side] = useState<'tables' | 'history'>('tables');
  const [running, set_running, running_ref] = useMirror<RunState | null>(null);
  const [pending, set_pending, pending_ref] = useMirror<PendingWrite | null>(null);
  const [has_selection, set_has_selection] = useState(false);
  const [sql_folded, set_sql_folded] = useState(false);
  const [menu, set_menu] = useState<{ place: MenuPlace; items: MenuItem[]; label: string } | null>(null);
  const [sidebar_width, set_sidebar_width] = useState(() => stored_size(SIDEBAR));
  const [ratio, set_ratio] = useState(() => stored_size(RATIO));

  const new_ids = useRef(new Set<string>());
  const session = useRef(0);
  const db_token = useRef(0);
  const table_token = useRef(0);
  const column_token = useRef(0);
  const loads = useRef<{ connections: Load; tabs: Load; history: Load; hidden: Load }>({ connections: 'pending', tabs: 'pending', history: 'pending', hidden: 'pending' });
  const saved = useRef<SavedQueryTab[]>([]);
  const cache = useRef(new Map<string, TabSet>());
  const closed = useRef<QueryTab[]>([]);
  const save_timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const tabs_waiting = useRef(false);
  const session_passwords = useRef(new Map<string, string>());
  const in_flight = useRef(new Set<string>());
  const column_cache = useRef<{ scope: string; columns: Map<string, Promise<string[] | null>> }>({ scope: '', columns: new Map() });
  const editor = useRef<SqlEditorHandle>(null);
  const query_area = useRef<HTMLDivElement>(null);
  const live = useRef(true);

  const selected = entries.find((entry) => entry.id === selected_id) ?? null;
  const active_tab = tab_set.tabs.find((tab) => tab.id === tab_set.active) ?? tab_set.tabs[0];
  const active_query = active_tab?.kind === 'query' ? active_tab : null;

  // ---- saving the lists ------------------------------------------------------------------

  const save_connections = async (list: ConnectionEntry[]) => {
    if (loads.current.connections === 'failed') {
      // The file that failed to load is kept as it is rather than replaced by this page's list.
      set_notice(t('连接没有保存：{0}', t('连接文件没有读出来，先修好它再保存')));
      return;
    }
    const connections = list.filter((entry) => !(new_ids.current.has(entry.id) && !entry.name.trim()));
    try {
      await save_database_connections({ version: 1, connections });
    } catch (error) {
      set_notice(t('连接没有保存：{0}', error_text(error)));
    }
  };

  const save_tabs_now = async () => {
    const { connections, tabs } = loads.current;
    clearTimeout(save_timer.current);
    save_timer.current = undefined;
    // Until both lists are in, a save would drop tabs it has not seen; it runs once they are.
    if (connections === 'pending' || tabs === 'pending') {
      tabs_waiting.current = true;
      return;
    }
    if (connections === 'failed' || tabs === 'failed') return;
    tabs_waiting.current = false;
    const list: SavedQueryTab[] = [];
    for (const entry of entries_ref.current) {
      if (new_ids.current.has(entry.id)) continue;
      const set = entry.id === selected_ref.current ? set_ref.current : cache.current.get(entry.id) ?? set_from_saved(saved.current, entry.id);
      if (set) list.push(...saved_tabs(entry.id, set));
    }
    try {
      await save_database_tabs(cap_list(list, MAX_SAVED_TABS));
    } catch (error) {
      if (live.current) set_notice(t('标签没有保存：{0}（标签文件已满时，关掉一些查询标签即可回到上限以内）', error_text(error)));
    }
  };
  const save_ref = useRef(save_tabs_now);
  save_ref.current = save_tabs_now;

  const save_tabs_later = () => {
    clearTimeout(save_timer.current);
    save_timer.current = setTimeout(() => {
      save_timer.current = undefined;
      void save_ref.current();
    }, SAVE_DELAY_MS);
  };

  const save_history = async (list: HistoryEntry[]) => {
    if (loads.current.history === 'failed') return;
    try {
      await save_database_history(list);
    } catch (error) {
      set_notice(t('查询历史没有保存：{0}（历史文件已满时，勾选「显示全部连接」后点「清空全部」可清空整份历史）', error_text(error)));
    }
  };

  // ---- tab set ---------------------------------------------------------------------------

  const update_set = (change: (set: TabSet) => TabSet) => set_tab_set(change(set_ref.current));
  const patch_tab = (id: string, patch: Partial<QueryTab>) =>
    update_set((set) => ({ ...set, tabs: set.tabs.map((tab) => (tab.id === id && tab.kind === 'query' ? { ...tab, ...patch } : tab)) }));
  const patch_structure = (id: string, change: (tab: StructureTab) => StructureTab) =>
    update_set((set) => ({ ...set, tabs: set.tabs.map((tab) => (tab.id === id && tab.kind === 'structure' ? change(tab) : tab)) }));

  const clear_results = () => {
    update_set((set) => ({
      ...set,
      tabs: set.tabs.map((tab) => (tab.kind === 'query' ? { ...tab, result: null, ranSql: '', error: '', durationMs: 0 } : tab)),
    }));
    set_pending(null);
  };
  const clear_table_state = () => {
    column_token.current += 1;
    update_set((set) => ({
      ...set,
      tabs: set.tabs.map((tab) => (tab.kind === 'query' ? { ...tab, activeTable: '', expandedTable: null, columns: [] } : tab)),
    }));
  };
  const drop_structure_tabs = () => update_set((set) => drop_structure(set, random_uuid));

  /** Where the table browser and the history put text. */
  const target_tab = (): QueryTab => {
    const set = set_ref.current;
    const active = set.tabs.find((tab) => tab.id === set.active);
    if (active?.kind === 'query') return active;
    const last = [...set.tabs].reverse().find((tab): tab is QueryTab => tab.kind === 'query');
    if (last) {
      set_tab_set({ ...set, active: last.id });
      return last;
    }
    const tab = query_tab(random_uuid(), next_title(set.tabs));
    set_tab_set({ tabs: [...set.tabs, tab], active: tab.id });
    return tab;
  };

  const new_tab = () => {
    const set = set_ref.current;
    if (query_count(set.tabs) >= MAX_QUERY_TABS) return;
    const tab = query_tab(random_uuid(), next_title(set.tabs));
    set_tab_set({ tabs: [...set.tabs, tab], active: tab.id });
    void save_tabs_now();
  };

  const close = async (id: string) => {
    const tab = set_ref.current.tabs.find((item) => item.id === id);
    if (!tab) return;
    if (tab.kind === 'query') {
      if (tab.sql.trim() && !(await ask(t('关闭「{0}」？里面的语句会丢掉。', tab.title)))) return;
      closed.current = [...closed.current, closed_copy(tab)].slice(-MAX_CLOSED_TABS);
    }
    update_set((set) => close_tab(set, id, random_uuid));
    void save_tabs_now();
  };

  const reopen = () => {
    const set = set_ref.current;
    const last = closed.current[closed.current.length - 1];
    if (!last || query_count(set.tabs) >= MAX_QUERY_TABS) return;
    closed.current = closed.current.slice(0, -1);
    const tab = { ...last, id: random_uuid(), title: next_title(set.tabs) };
    set_tab_set({ tabs: [...set.tabs, tab], active: tab.id });
    void save_tabs_now();
  };

  const activate = (id: string) => {
    if (set_ref.current.active === id) return;
    update_set((set) => ({ ...set, active: id }));
    void save_tabs_now();
  };

  const apply_set_for = (id: string | null) => {
    let next: TabSet | null = null;
    if (id !== null) {
      const set = cache.current.get(id) ?? set_from_saved(saved.current, id);
      if (set && set.tabs.length) next = { tabs: set.tabs, active: set.tabs.some((tab) => tab.id === set.active) ? set.active : set.tabs[0].id };
    }
    set_tab_set(next ?? fresh_set());
    closed.current = [];
  };

  // ---- passwords and engine calls --------------------------------------------------------

  const stored_password = async (entry: ConnectionEntry): Promise<string> => {
    const kept = session_passwords.current.get(entry.id);
    if (kept !== undefined) return kept;
    const value = await get_database_password(entry.id);
    return typeof value === 'string' ? value : '';
  };

  const calls_for = async (entry: ConnectionEntry): Promise<EngineCalls> =>
    engine_calls(entry, entry.engine === 'sqlite' ? '' : await stored_password(entry));

  // ---- selection, saving, testing and opening --------------------------------------------

  const select_entry = (id: string | null) => {
    const before = selected_ref.current;
    if (id !== null && id === before) return;
    if (id !== null && before !== null) cache.current.set(before, set_ref.current);
    set_editor_error('');
    set_open(null);
    set_editing(false);
    set_tables([]);
    set_notice('');
    set_test_result(null);
    set_databases([]);
    set_databases_truncated(false);
    set_typed_password('');
    set_password_shown(false);
    set_password_stored(false);
    set_selected_id(id);
    apply_set_for(id);
    session.current += 1;
    db_token.current += 1;
    column_token.current += 1;
    set_pending(null);
    void save_tabs_now();
    if (id === null) return;
    get_database_password(id)
      .then((value) => {
        if (selected_ref.current !== id) return;
        set_password_stored(value !== null);
        // Put the stored password in quietly so a later show needs no second read.
        if (value !== null) set_typed_password((typed) => typed || value);
      })
      .catch(() => undefined);
  };

  const patch_entry = (id: string, patch: Partial<ConnectionEntry>) =>
    set_entries(entries_ref.current.map((entry) => (entry.id === id ? { ...entry, ...patch } : entry)));

  const save_entry = async (typed: string): Promise<ConnectionEntry | null> => {
    const id = selected_ref.current;
    const entry = entries_ref.current.find((item) => item.id === id);
    if (!entry) return null;
    set_editor_error('');
    set_notice('');
    let named: ConnectionEntry = { ...entry, name: entry.name.trim() || default_name(entry) };
    new_ids.current.delete(entry.id);
    set_entries(entries_ref.current.map((item) => (item.id === entry.id ? named : item)));
    await save_connections(entries_ref.current);
    if (typed) {
      try {
        await set_database_password(entry.id, typed);
        session_passwords.current.delete(entry.id);
        set_password_stored(true);
        named = { ...named, password_saved: true };
        set_entries(entries_ref.current.map((item) => (item.id === entry.id ? { ...item, password_saved: true } : item)));
        await save_connections(entries_ref.current);
      } catch (error) {
        // Kept for this run so the connection still opens with what was typed.
        session_passwords.current.set(entry.id, typed);
        set_editor_error(t('密码没有保存到凭据管理器：{0}', error_text(error)));
      }
    }
    return named;
  };

  const save_only = async () => {
    set_busy(true);
    try {
      await save_entry(typed_password);
      set_editing(false);
    } finally {
      set_busy(false);
    }
  };

  const test = async () => {
    const entry = entries_ref.current.find((item) => item.id === selected_ref.current);
    if (!entry) return;
    set_busy(true);
    set_test_result(null);
    set_editor_error('');
    try {
      const password = typed_password || (entry.engine === 'sqlite' ? '' : await stored_password(entry));
      const message = await engine_calls(entry, password).test();
      if (selected_ref.current === entry.id) set_test_result({ ok: true, message });
    } catch (error) {
      if (selected_ref.current === entry.id) set_test_result({ ok: false, message: error_text(error) });
    } finally {
      set_busy(false);
    }
  };

  const load_databases = async (entry: ConnectionEntry) => {
    const token = ++db_token.current;
    try {
      const calls = await calls_for(entry);
      const result = await calls.query(entry.engine === 'postgres' ? PG_DATABASES : 'SHOW DATABASES', false);
      if (token !== db_token.current) return;
      set_databases(result.rows.map((row) => cell_display_text(row[0], locale)));
      set_databases_truncated(result.truncated);
    } catch (error) {
      if (token !== db_token.current) return;
      set_databases([]);
      set_notice(t('库列表没有读出来：{0}', error_text(error)));
    }
  };

  const open_entry = async (typed: string) => {
    const id = selected_ref.current;
    set_busy(true);
    set_editor_error('');
    set_test_result(null);
    try {
      const entry = await save_entry(typed);
      if (!entry) return;
      const password = typed || (entry.engine === 'sqlite' ? '' : await stored_password(entry));
      const list = await engine_calls(entry, password).tables();
      if (selected_ref.current !== id) return;
      const opened = { ...entry, last_used_at: new Date().toISOString() };
      set_entries(entries_ref.current.map((item) => (item.id === entry.id ? { ...item, last_used_at: opened.last_used_at } : item)));
      await save_connections(entries_ref.current);
      if (selected_ref.current !== id) return;
      set_tables(list);
      session.current += 1;
      db_token.current += 1;
      clear_results();
      clear_table_state();
      drop_structure_tabs();
      set_notice('');
      set_editing(false);
      set_open(opened);
      if (opened.engine !== 'sqlite') void load_databases(opened);
    } catch (error) {
      if (selected_ref.current === id) set_editor_error(error_text(error));
    } finally {
      set_busy(false);
    }
  };

  const disconnect = () => {
    set_open(null);
    set_editing(false);
    set_editor_error('');
    set_notice('');
    set_test_result(null);
    clear_results();
    drop_structure_tabs();
    session.current += 1;
    db_token.current += 1;
  };

  const switch_to = (entry: ConnectionEntry) => {
    select_entry(entry.id);
    void open_entry('');
  };

  const switch_database = async (name: string) => {
    const current = open_ref.current;
    if (!current || current.database === name) return;
    const conn = { ...current, database: name };
    set_open(conn);
    set_editor_error('');
    set_notice('');
    clear_results();
    clear_table_state();
    drop_structure_tabs();
    const s = ++session.current;
    try {
      const list = await (await calls_for(conn)).tables();
      if (s === session.current) set_tables(list);
    } catch (error) {
      if (s !== session.current) return;
      set_tables([]);
      patch_tab(target_tab().id, { error: error_text(error) });
    }
    void load_databases(conn);
  };

  const create_entry = () => {
    const entry = new_entry(random_uuid());
    new_ids.current.add(entry.id);
    set_entries([...entries_ref.current, entry]);
    select_entry(entry.id);
  };

  const delete_entry = async (entry: ConnectionEntry) => {
    if (!(await ask(t('删除连接「{0}」？查询历史会保留。', display_name(entry))))) return;
    set_notice('');
    delete_database_password(entry.id).catch((error) => set_notice(t('删除连接时密码没有从凭据管理器清掉：{0}', error_text(error))));
    new_ids.current.delete(entry.id);
    saved.current = saved.current.filter((tab) => tab.connection_id !== entry.id);
    cache.current.delete(entry.id);
    session_passwords.current.delete(entry.id);
    set_entries(entries_ref.current.filter((item) => item.id !== entry.id));
    await save_connections(entries_ref.current);
    if (selected_ref.current === entry.id) select_entry(null);
    else void save_tabs_now();
  };

  const duplicate_entry = async (entry: ConnectionEntry) => {
    const copy: ConnectionEntry = { ...entry, id: random_uuid(), name: t('{0} 的副本', display_name(entry)) };
    delete copy.password_saved;
    delete copy.last_used_at;
    set_entries([...entries_ref.current, copy]);
    await save_connections(entries_ref.current);
    select_entry(copy.id);
  };

  const copy_text = async (text: string, done: string) => {
    try {
      await navigator.clipboard.writeText(text);
      set_notice(done);
    } catch (error) {
      set_notice(t('复制失败：{0}', error_text(error)));
    }
  };

  const entry_menu = (entry: ConnectionEntry, place: MenuPlace) =>
    set_menu({
      place,
      label: t('{0} 的更多操作', display_name(entry)),
      items: [
        { label: t('复制连接串'), run: () => void copy_text(connection_string(entry), t('连接串已复制')) },
        { label: t('复制连接'), run: () => void duplicate_entry(entry) },
      ],
    });

  const show_password = async () => {
    if (password_shown) {
      set_password_shown(false);
      return;
    }
    if (!typed_password && selected) {
      try {
        const value = await get_database_password(selected.id);
        if (typeof value === 'string') set_typed_password(value);
      } catch (error) {
        set_notice(t('密码没有从凭据管理器读出来：{0}', error_text(error)));
        return;
      }
    }
    set_password_shown(true);
  };

  // ---- running statements ----------------------------------------------------------------

  const add_history_entry = (entry: HistoryEntry) => {
    const list = cap_list(add_history(history_ref.current, entry), MAX_HISTORY);
    set_history(list);
    void save_history(list);
  };

  const run = async (text: string, confirmed: boolean) => {
    const conn = open_ref.current;
    if (!conn || running_ref.current || !text.trim() || pending_ref.current) return;
    const tab = set_ref.current.tabs.find((item) => item.id === set_ref.current.active);
    if (!tab || tab.kind !== 'query') return;
    const tab_id = tab.id;
    set_running({ tab: tab_id, request: '', cancelling: false });
    patch_tab(tab_id, { error: '' });
    set_notice('');
    const started = performance.now();
    const s = session.current;
    let result: QueryResult | null = null;
    let error = '';
    let request_id = '';
    let stopped = false;
    try {
      const calls = await calls_for(conn);
      const kind = await classify(conn.engine, text);
      if (kind.kind === 'refused') throw new Error(kind.reason ?? t('这条语句不允许执行'));
      if (kind.kind === 'write' && !confirmed) {
        let estimate: WriteEstimate;
        try {
          estimate = await calls.write_count(text);
        } catch {
          estimate = { estimated_rows: null, note: tk('影响行数无法预估') };
        }
        if (s === session.current) set_pending({ sql: text, operation: kind.operation, table: kind.table, estimate, session: s });
        stopped = true;
      } else {
        request_id = random_uuid();
        set_running({ tab: tab_id, request: request_id, cancelling: false });
        result = await calls.query(text, confirmed, request_id);
        if (s === session.current) patch_tab(tab_id, { result, ranSql: text });
      }
    } catch (failure) {
      error = error_text(failure);
      if (request_id && error === '查询已取消') {
        stopped = true;
        if (s === session.current) {
          patch_tab(tab_id, { result: null, ranSql: '', error: '', durationMs: 0 });
          set_notice(t('查询已取消'));
        }
      } else if (s === session.current) patch_tab(tab_id, { error, result: null, ranSql: '' });
    }
    set_running(null);
    if (stopped) return;
    const duration = Math.round(performance.now() - started);
    if (s === session.current) patch_tab(tab_id, { durationMs: duration });
    void save_tabs_now();
    add_history_entry({
      sql: text,
      engine: conn.engine,
      connection_id: conn.id,
      target: history_target(conn),
      at: new Date().toISOString(),
      ok: !error,
      duration_ms: duration,
      rows: result?.rows.length ?? 0,
      truncated: result?.truncated ?? false,
      affected_rows: result?.affected_rows ?? null,
      ...(error ? { error } : {}),
    });
  };

  const cancel = async () => {
    const state = running_ref.current;
    if (!state || !state.request || state.cancelling) return;
    set_running({ ...state, cancelling: true });
    const s = session.current;
    try {
      await cancel_database_query(state.request);
    } catch (error) {
      const now = running_ref.current;
      if (now && now.request === state.request) {
        set_running({ ...now, cancelling: false });
        if (s === session.current) set_notice(t('查询取消失败：{0}', error_text(error)));
      }
    }
  };

  const run_at_cursor = () => {
    const tab = set_ref.current.tabs.find((item) => item.id === set_ref.current.active);
    if (!tab || tab.kind !== 'query') return;
    const span = statement_at(tab.sql, editor.current?.cursor() ?? tab.sql.length);
    if (!span) {
      set_notice(t('光标处没有可运行的语句'));
      return;
    }
    void run(span.text, false);
  };

  const run_runnable = () => {
    const tab = set_ref.current.tabs.find((item) => item.id === set_ref.current.active);
    if (!tab || tab.kind !== 'query') return;
    void run(editor.current?.runnable() ?? tab.sql, false);
  };

  const format = () => {
    const conn = open_ref.current;
    const tab = set_ref.current.tabs.find((item) => item.id === set_ref.current.active);
    if (!conn || !tab || tab.kind !== 'query' || !tab.sql.trim()) return;
    try {
      const text = format_sql(tab.sql, { language: conn.engine === 'postgres' ? 'postgresql' : conn.engine, tabWidth: 2, useTabs: false, keywordCase: 'preserve' });
      patch_tab(tab.id, { sql: text });
      save_tabs_later();
      set_notice('');
    } catch {
      set_notice(t('这条语句无法格式化'));
    }
  };

  const confirm_write = () => {
    const write = pending_ref.current;
    set_pending(null);
    if (write && write.session === session.current) void run(write.sql, true);
  };

  const edit_cell = async (row: number, col: number, text: string) => {
    const conn = open_ref.current;
    if (!conn || running_ref.current || pending_ref.current) return;
    const tab = set_ref.current.tabs.find((item) => item.id === set_ref.current.active);
    if (!tab || tab.kind !== 'query' || !tab.result || !tab.result.rows[row] || col < 0 || col >= tab.result.columns.length) return;
    const table = editable_table(conn.engine, tab.ranSql);
    if (!table) {
      set_notice(t('仅支持编辑单表 SELECT * 结果（可带 LIMIT）'));
      return;
    }
    const s = session.current;
    const result = tab.result;
    const still = () => {
      const now = set_ref.current.tabs.find((item) => item.id === set_ref.current.active);
      return s === session.current && now?.id === tab.id && now.kind === 'query' && now.result === result;
    };
    let columns = tab.expandedTable === table && tab.columns.length ? tab.columns : null;
    let calls: EngineCalls;
    try {
      calls = await calls_for(conn);
      if (!columns) {
        columns = await calls.columns(table);
        if (!still()) return;
        const now = set_ref.current.tabs.find((item) => item.id === tab.id);
        if (now?.kind === 'query' && now.expandedTable === table) patch_tab(tab.id, { columns });
      }
    } catch (error) {
      if (s === session.current) set_notice(t('无法读取「{0}」的表结构：{1}', table, error_text(error)));
      return;
    }
    if (!still() || running_ref.current || pending_ref.current) return;
    const keys = columns.filter((column) => column.primary_key);
    const edited = result.columns[col];
    const key_index = keys.length === 1 ? result.columns.indexOf(keys[0].name) : -1;
    const key_cell = result.rows[row][key_index];
    const cell = result.rows[row][col];
    const plain = (c: typeof cell) => !!c && c.kind !== 'null' && c.kind !== 'blob' && !c.truncated;
    if (key_index < 0 || key_index === col || !columns.some((column) => column.name === edited) || !plain(cell) || !plain(key_cell) || key_cell.kind === 'null') {
      set_notice(t('仅支持使用完整的单列主键编辑普通字段；NULL、BLOB 和截断值不可编辑'));
      return;
    }
    const mode = await literal_mode(calls);
    if (!still() || running_ref.current || pending_ref.current) return;
    set_pending({
      sql: update_statement(conn.engine, table, edited, text, keys[0].name, key_cell.value, mode),
      operation: 'update',
      table,
      estimate: { estimated_rows: null, note: tk('请核对 WHERE 条件，影响行数未预估') },
      session: s,
    });
  };

  const export_result = async (format: 'csv' | 'json' | 'sql') => {
    const conn = open_ref.current;
    const tab = set_ref.current.tabs.find((item) => item.id === set_ref.current.active);
    if (!conn || !tab || tab.kind !== 'query' || !tab.result) return;
    const result = tab.result;
    const filters = { csv: t('CSV 文件'), json: t('JSON 文件'), sql: t('SQL 文件') };
    try {
      const path = await save_dialog({ title: t('导出查询结果'), defaultPath: `query-result.${format}`, filters: [{ name: filters[format], extensions: [format] }] });
      if (!path) return;
      let text: string;
      let guessed = false;
      if (format === 'csv') text = to_csv(result);
      else if (format === 'json') text = to_json(result);
      else {
        const table = export_table(conn.engine, tab.ranSql);
        guessed = table === null;
        const mode = await literal_mode(await calls_for(conn));
        text = to_sql(conn.engine, table ?? 'table_name', result, mode);
      }
      await write_text_file(path, text);
      set_notice(guessed ? t('结果已导出（语句里认不出唯一的表名，文件里的 {0} 需要你自己改成实际表名）', 'table_name') : t('结果已导出'));
    } catch (error) {
      set_notice(t('导出失败：{0}', error_text(error)));
    }
  };

  // ---- table browser and structure tabs --------------------------------------------------

  const hidden_here = useMemo(() => {
    if (!open) return [];
    return hidden[open.id]?.[open.database ?? ''] ?? [];
  }, [hidden, open]);

  const load_columns_into = async (tab_id: string, table: string) => {
    const conn = open_ref.current;
    if (!conn) return;
    const token = ++column_token.current;
    try {
      const columns = await (await calls_for(conn)).columns(table);
      if (token === column_token.current) patch_tab(tab_id, { columns });
    } catch (error) {
      if (token !== column_token.current) return;
      patch_tab(tab_id, { columns: [] });
      set_notice(t('「{0}」的字段没有读出来：{1}', table, error_text(error)));
    }
  };

  const toggle_columns = (table: string) => {
    const tab = target_tab();
    if (tab.expandedTable === table) {
      column_token.current += 1;
      patch_tab(tab.id, { expandedTable: null, columns: [] });
      return;
    }
    patch_tab(tab.id, { expandedTable: table, columns: [] });
    void load_columns_into(tab.id, table);
  };

  const insert_snippet = (table: string) => {
    const conn = open_ref.current;
    if (!conn) return;
    const tab = target_tab();
    const snippet = `SELECT * FROM ${quote_identifier(conn.engine, table)} LIMIT 100;`;
    const at = tab.id === set_ref.current.active && editor.current ? editor.current.cursor() : tab.sql.length;
    const before = tab.sql.slice(0, at);
    const after = tab.sql.slice(at);
    const lead = before !== '' && !/\n[ \t]*$/.test(before) ? '\n' : '';
    const tail = after !== '' && !/^[ \t]*\n/.test(after) ? '\n' : '';
    const text = before + lead + snippet + tail + after;
    patch_tab(tab.id, { sql: text, activeTable: table });
    const from = before.length + lead.length;
    requestAnimationFrame(() => editor.current?.select(from, from + snippet.length));
    save_tabs_later();
  };

  const refresh_tables = async () => {
    const conn = open_ref.current;
    if (!conn) return;
    const s = session.current;
    const token = ++table_token.current;
    try {
      const list = await (await calls_for(conn)).tables();
      if (s !== session.current || token !== table_token.current) return;
      set_tables(list);
      update_set((set) => ({
        ...set,
        tabs: set.tabs.map((tab) =>
          tab.kind === 'query' && tab.expandedTable !== null && !list.includes(tab.expandedTable)
            ? { ...tab, expandedTable: null, columns: [], activeTable: tab.activeTable === tab.expandedTable ? '' : tab.activeTable }
            : tab,
        ),
      }));
      const active = set_ref.current.tabs.find((tab) => tab.id === set_ref.current.active);
      if (active?.kind === 'query' && active.expandedTable) void load_columns_into(active.id, active.expandedTable);
    } catch (error) {
      if (s === session.current && token === table_token.current) set_notice(t('表列表没有读出来：{0}', error_text(error)));
    }
  };

  const toggle_hide = (table: string) => {
    const conn = open_ref.current;
    if (!conn || loads.current.hidden === 'pending') return;
    const next = toggle_hidden(hidden_ref.current, conn.id, conn.database ?? '', table);
    set_hidden(next);
    if (loads.current.hidden !== 'failed') {
      save_database_hidden(next).catch((error) => set_notice(t('隐藏清单没有保存：{0}', error_text(error))));
    }
    if (next[conn.id]?.[conn.database ?? '']?.includes(table)) {
      update_set((set) => ({ ...set, tabs: set.tabs.map((tab) => (tab.kind === 'query' && tab.expandedTable === table ? { ...tab, expandedTable: null, columns: [] } : tab)) }));
    }
  };

  const load_section = async (tab_id: string, table: string, section: Section) => {
    const conn = open_ref.current;
    const key = `${tab_id}:${section}`;
    if (!conn || in_flight.current.has(key)) return;
    in_flight.current.add(key);
    const s = session.current;
    let pane: { result: QueryResult | null; error: string };
    try {
      pane = { result: await (await calls_for(conn)).query(structure_sql(conn.engine, table, section), false), error: '' };
    } catch (error) {
      pane = { result: null, error: error_text(error) };
    }
    in_flight.current.delete(key);
    if (s !== session.current) return;
    patch_structure(tab_id, (tab) => (tab.table === table ? { ...tab, panes: { ...tab.panes, [section]: pane } } : tab));
  };

  const open_structure = (table: string, section: Section = 'columns') => {
    const set = set_ref.current;
    const existing = set.tabs.find((tab): tab is StructureTab => tab.kind === 'structure' && tab.table === table);
    if (existing) {
      set_tab_set({ tabs: set.tabs.map((tab) => (tab.id === existing.id ? { ...existing, section } : tab)), active: existing.id });
      if (!existing.panes[section]) void load_section(existing.id, table, section);
      return;
    }
    const tab: StructureTab = { kind: 'structure', id: random_uuid(), title: table, table, section, panes: {}, count: null };
    set_tab_set({ tabs: [...set.tabs, tab], active: tab.id });
    void load_section(tab.id, table, section);
  };

  const load_count = async (tab: StructureTab) => {
    const conn = open_ref.current;
    const key = `${tab.id}:count`;
    if (!conn || in_flight.current.has(key)) return;
    in_flight.current.add(key);
    const s = session.current;
    try {
      const result = await (await calls_for(conn)).query(structure_sql(conn.engine, tab.table, 'count'), false);
      if (s === session.current) patch_structure(tab.id, (item) => ({ ...item, count: count_text(conn.engine, result, locale) }));
    } catch (error) {
      if (s === session.current) set_notice(t('「{0}」的行数没有读出来：{1}', tab.table, error_text(error)));
    } finally {
      in_flight.current.delete(key);
    }
  };

  const table_menu = (table: string, place: MenuPlace) => {
    const is_hidden = hidden_here.includes(table);
    set_menu({
      place,
      label: table,
      items: [
        { label: t('查看结构'), run: () => open_structure(table, 'columns') },
        { label: t('查看建表语句'), run: () => open_structure(table, 'create') },
        { label: t('复制表名'), run: () => void copy_text(table, t('已复制表名：{0}', table)) },
        { label: is_hidden ? t('取消隐藏') : t('隐藏此表'), run: () => toggle_hide(table) },
      ],
    });
  };

  /** Column names for completion, loaded once per table and scope; null when a load failed. */
  const completion_columns = async (identifiers: string[]) => {
    const conn = open_ref.current;
    if (!conn) return null;
    const scope = JSON.stringify([conn.id, conn.database ?? '', session.current, table_token.current]);
    if (column_cache.current.scope !== scope) column_cache.current = { scope, columns: new Map() };
    const cache_now = column_cache.current;
    const list = tables_ref.current;
    const active = set_ref.current.tabs.find((tab) => tab.id === set_ref.current.active);
    const unfolded = active?.kind === 'query' && active.expandedTable && active.columns.length ? active : null;
    const wanted = new Set<string>();
    for (const name of identifiers) {
      const exact = list.find((table) => table === name);
      const loose = list.filter((table) => table.toLowerCase() === name.toLowerCase());
      const table = exact ?? (loose.length === 1 ? loose[0] : undefined);
      if (table && table !== unfolded?.expandedTable) wanted.add(table);
    }
    const s = session.current;
    for (const table of wanted) {
      if (!cache_now.columns.has(table)) {
        cache_now.columns.set(
          table,
          calls_for(conn)
            .then((calls) => calls.columns(table))
            .then((columns) => (s === session.current ? columns.map((column) => column.name) : [])),
        );
      }
    }
    try {
      await Promise.all([...wanted].map((table) => cache_now.columns.get(table)));
    } catch {
      cache_now.columns.clear();
      return null;
    }
    if (column_cache.current !== cache_now) return null;
    const schema: Record<string, string[]> = {};
    for (const table of list) {
      if (unfolded && unfolded.expandedTable === table) schema[table] = unfolded.columns.map((column) => column.name);
      else schema[table] = ((await cache_now.columns.get(table)) ?? []) as string[];
    }
    return schema;
  };

  // ---- start, shortcuts and the window close guard ---------------------------------------

  useEffect(() => {
    live.current = true;
    load_database_connections()
      .then((value) => {
        const list = value && typeof value === 'object' && Array.isArray((value as { connections?: unknown }).connections)
          ? ((value as { connections: unknown[] }).connections.filter((item) => item && typeof item === 'object') as ConnectionEntry[])
          : [];
        if (list.length) set_entries([...list, ...entries_ref.current.filter((entry) => new_ids.current.has(entry.id))]);
        loads.current.connections = 'ok';
        if (tabs_waiting.current) void save_ref.current();
      })
      .catch(() => {
        loads.current.connections = 'failed';
      });
    load_database_tabs()
      .then((value) => {
        saved.current = Array.isArray(value) ? value.filter(is_saved_tab) : [];
        loads.current.tabs = 'ok';
        if (selected_ref.current !== null && !cache.current.has(selected_ref.current)) apply_set_for(selected_ref.current);
        if (tabs_waiting.current) void save_ref.current();
      })
      .catch((error) => {
        loads.current.tabs = 'failed';
        set_notice(t('标签没有读出来：{0}', error_text(error)));
      });
    load_database_history()
      .then((value) => {
        if (Array.isArray(value)) set_history(cap_list([...history_ref.current, ...(value as HistoryEntry[])], MAX_HISTORY));
        loads.current.history = 'ok';
      })
      .catch(() => {
        loads.current.history = 'failed';
      });
    load_database_hidden()
      .then((value) => {
        if (value && typeof value === 'object' && !Array.isArray(value)) set_hidden(value as HiddenLists);
        loads.current.hidden = 'ok';
      })
      .catch((error) => {
        loads.current.hidden = 'failed';
        set_notice(t('隐藏清单没有读出来：{0}', error_text(error)));
      });
    return () => {
      live.current = false;
      if (save_timer.current !== undefined) void save_ref.current();
    };
    // Mount only.
  }, []);

  useEffect(() => {
    if (!is_desktop()) return;
    let closing = false;
    let stop: (() => Promise<void>) | null = null;
    let gone = false;
    listen_event('window-close-requested', async () => {
      if (closing) return;
      if (save_timer.current === undefined) {
        void invoke('plugin:window|destroy');
        return;
      }
      closing = true;
      await save_ref.current().catch(() => undefined);
      void invoke('plugin:window|destroy');
    })
      .then((unlisten) => {
        if (gone) void unlisten();
        else stop = unlisten;
      })
      .catch((error) => set_notice(t('关闭窗口前的保存保护没有装上：{0}', error_text(error))));
    return () => {
      gone = true;
      void stop?.();
    };
  }, []);

  const workspace = open !== null && !editing;
  const keys_ref = useRef<(event: KeyboardEvent) => void>(() => undefined);
  keys_ref.current = (event: KeyboardEvent) => {
    if (!workspace || event.repeat || !(event.ctrlKey || event.metaKey)) return;
    const key = event.key.toLowerCase();
    if (key === 't' && event.shiftKey) reopen();
    else if (key === 't') new_tab();
    else if (key === 'w') void close(set_ref.current.active);
    else return;
    event.preventDefault();
  };
  useEffect(() => {
    const listener = (event: KeyboardEvent) => keys_ref.current(event);
    window.addEventListener('keydown', listener);
    return () => window.removeEventListener('keydown', listener);
  }, []);

  // ---- views -----------------------------------------------------------------------------

  const sorted = useMemo(() => ordered(entries), [entries]);
  const filtered = sorted.filter((entry) => display_name(entry).toLowerCase().includes(filter.toLowerCase()));

  const sidebar = (
    <aside className="db-connections">
      <div className="db-side-head">
        <strong>{t('连接')}</strong>
        <span className="db-count">{entries.length}</span>
        <span className="toolbar-spacer" />
        <button type="button" className="button" onClick={create_entry}>
          <Plus size={13} aria-hidden="true" />
          {t('新建连接')}
        </button>
      </div>
      {entries.length > 5 && <input className="db-filter" aria-label={t('筛选连接')} placeholder={t('筛选连接')} value={filter} onChange={(event) => set_filter(event.target.value)} />}
      {entries.length === 0 && <p className="db-note">{t('还没有连接')}</p>}
      {entries.length > 0 && filtered.length === 0 && (
        <p className="db-note">
          {t('没有匹配「')}
          {filter}
          {t('」的连接')}
        </p>
      )}
      <ul className="db-connection-list">
        {filtered.map((entry) => (
          <li
            key={entry.id}
            className={entry.id === selected_id ? 'db-connection is-selected' : 'db-connection'}
            onContextMenu={(event) => {
              event.preventDefault();
              entry_menu(entry, { x: event.clientX, y: event.clientY });
            }}
          >
            <button type="button" className="db-connection-main" title={`${display_name(entry)}\n${subtitle(entry)}`} onClick={() => select_entry(entry.id)}>
              <span className="db-dot" style={{ background: dot_color(entry) }} />
              <span className="db-connection-text">
                <span className="db-connection-name">{display_name(entry)}</span>
                <span className="db-connection-sub">{subtitle(entry)}</span>
              </span>
            </button>
            <button
              type="button"
              className="icon-button"
              aria-label={t('{0} 的更多操作', display_name(entry))}
              onClick={(event) => {
                const box = event.currentTarget.getBoundingClientRect();
                entry_menu(entry, { x: box.right, y: box.bottom, end: true, from: event.currentTarget });
              }}
            >
              <MoreHorizontal size={14} aria-hidden="true" />
            </button>
            <button type="button" className="icon-button" aria-label={t('删除连接 {0}', display_name(entry))} onClick={() => void delete_entry(entry)}>
              <Trash2 size={14} aria-hidden="true" />
            </button>
          </li>
        ))}
      </ul>
    </aside>
  );

  const pick_file = async (title: string, filters?: { name: string; extensions: string[] }[]) => {
    try {
      const picked = await open_dialog({ title, filters });
      return typeof picked === 'string' ? picked : Array.isArray(picked) ? picked[0] ?? null : null;
    } catch (error) {
      set_notice(error_text(error));
      return null;
    }
  };

  const editor_view = selected && (
    <form
      className="db-editor-form"
      onSubmit={(event) => {
        event.preventDefault();
        void open_entry(typed_password);
      }}
    >
      <h2>{selected.name || t('新建连接')}</h2>
      <p className="db-note">{selected.last_used_at ? t('上次连接 · {0}', time_label(selected.last_used_at, t)) : t('还没有连接过')}</p>
      <fieldset>
        <legend>{t('连接')}</legend>
        <div className="db-field">
          <span>{t('引擎')}</span>
          <div className="segmented" role="group" aria-label={t('引擎')}>
            {(['mysql', 'postgres', 'sqlite'] as Engine[]).map((engine) => (
              <button
                key={engine}
                type="button"
                aria-pressed={selected.engine === engine}
                onClick={() => {
                  if (selected.engine === engine) return;
                  if (engine === 'mysql') patch_entry(selected.id, { engine, port: 3306, user: 'root' });
                  else if (engine === 'postgres') patch_entry(selected.id, { engine, port: 5432, user: 'postgres' });
                  else patch_entry(selected.id, { engine });
                }}
              >
                {engine_label(engine)}
              </button>
            ))}
          </div>
        </div>
        <label className="db-field">
          <span>{t('名称')}</span>
          <input aria-label={t('连接名')} placeholder={t('留空则用默认名')} value={selected.name} onChange={(event) => patch_entry(selected.id, { name: event.target.value })} />
        </label>
        <div className="db-field">
          <span>{t('颜色')}</span>
          <div className="db-swatches">
            <button type="button" className="db-swatch" aria-label={t('默认颜色')} title={t('默认颜色')} aria-pressed={!color_known(selected.color)} onClick={() => patch_entry(selected.id, { color: undefined })}>
              <span className="db-dot" style={{ background: selected.engine === 'sqlite' ? 'var(--theme-muted)' : 'var(--theme-accent)' }} />
            </button>
            {COLORS.map((color) => (
              <button key={color} type="button" className="db-swatch" aria-label={t(COLOR_LABELS[color])} title={t(COLOR_LABELS[color])} aria-pressed={selected.color === color} onClick={() => patch_entry(selected.id, { color })}>
                <span className="db-dot" style={{ background: COLOR_VALUES[color] }} />
              </button>
            ))}
          </div>
        </div>
      </fieldset>
      {selected.engine === 'sqlite' ? (
        <fieldset>
          <legend>{t('本地数据库')}</legend>
          <div className="db-field">
            <span>{t('文件')}</span>
            <input readOnly aria-label={t('数据库文件')} placeholder={t('还没有选择文件')} value={selected.path ?? ''} />
            <button
              type="button"
              className="button"
              onClick={async () => {
                const path = await pick_file(t('选择 SQLite 数据库'), [{ name: t('SQLite 数据库'), extensions: ['db', 'sqlite', 'sqlite3'] }]);
                if (path) patch_entry(selected.id, { path });
              }}
            >
              {t('选择文件')}
            </button>
          </div>
          <p className="db-note">{t('数据库文件以只读方式打开，工具不会写入它。')}</p>
        </fieldset>
      ) : (
        <>
          <fieldset>
            <legend>{t('服务器')}</legend>
            <div className="db-field">
              <span>{t('主机')}</span>
              <input aria-label={t('主机')} value={selected.host ?? ''} onChange={(event) => patch_entry(selected.id, { host: event.target.value })} />
              <input
                className="db-port"
                type="number"
                aria-label={t('端口')}
                value={selected.port || default_port(selected.engine)}
                onChange={(event) => {
                  const port = Number(event.target.value);
                  patch_entry(selected.id, { port: Number.isFinite(port) && port !== 0 ? port : default_port(selected.engine) });
                }}
              />
            </div>
            <label className="db-field">
              <span>{t('用户')}</span>
              <input aria-label={t('用户名')} value={selected.user ?? ''} onChange={(event) => patch_entry(selected.id, { user: event.target.value })} />
            </label>
            <div className="db-field">
              <span>{t('密码')}</span>
              <input
                type={password_shown ? 'text' : 'password'}
                aria-label={t('密码')}
                autoComplete="off"
                placeholder={password_stored ? t('已保存，留空则沿用') : selected.password_saved ? t('凭据已失效，请重新输入') : t('还没有保存密码')}
                value={typed_password}
                onChange={(event) => set_typed_password(event.target.value)}
              />
              <button
                type="button"
                className="icon-button"
                aria-label={password_shown ? t('隐藏密码') : t('显示密码')}
                disabled={!password_shown && !password_stored && !typed_password}
                onClick={() => void show_password()}
              >
                {password_shown ? <EyeOff size={14} aria-hidden="true" /> : <Eye size={14} aria-hidden="true" />}
              </button>
            </div>
            <label className="db-field">
              <span>{t('数据库')}</span>
              <input aria-label={t('数据库')} value={selected.database ?? ''} onChange={(event) => patch_entry(selected.id, { database: event.target.value })} />
            </label>
            <label className="db-field">
              <span>{t('超时（秒）')}</span>
              <input
                type="number"
                min={1}
                max={120}
                aria-label={t('超时（秒）')}
                value={Math.round((selected.connect_timeout_ms ?? 10000) / 1000)}
                onChange={(event) => patch_entry(selected.id, { connect_timeout_ms: timeout_ms(event.target.value) })}
              />
            </label>
          </fieldset>
          <fieldset>
            <legend>{t('高级')}</legend>
            <label className="db-field db-switch">
              <span>SSL</span>
              <input
                type="checkbox"
                aria-label={t('启用 SSL')}
                checked={selected.ssl?.enabled === true}
                onChange={(event) =>
                  patch_entry(selected.id, { ssl: { ...selected.ssl, enabled: event.target.checked, reject_unauthorized: selected.ssl?.reject_unauthorized ?? true } })
                }
              />
              <span>{t('启用 SSL')}</span>
            </label>
            {selected.ssl?.enabled && (
              <>
                {(
                  [
                    ['ca_path', tk('CA 证书')],
                    ['cert_path', tk('客户端证书')],
                    ['key_path', tk('客户端私钥')],
                  ] as const
                ).map(([field, label]) => (
                  <div className="db-field" key={field}>
                    <span>{t(label)}</span>
                    <input readOnly aria-label={t(label)} placeholder={t('还没有选择文件')} value={selected.ssl?.[field] ?? ''} />
                    <button
                      type="button"
                      className="button"
                      onClick={async () => {
                        const path = await pick_file(t('选择{0}', t(label)));
                        if (path) patch_entry(selected.id, { ssl: { ...selected.ssl, [field]: path } });
                      }}
                    >
                      {t('选择文件')}
                    </button>
                  </div>
                ))}
                <label className="db-field db-switch">
                  <span />
                  <input
                    type="checkbox"
                    aria-label={t('拒绝未授权证书')}
                    checked={selected.ssl?.reject_unauthorized !== false}
                    onChange={(event) => patch_entry(selected.id, { ssl: { ...selected.ssl, reject_unauthorized: event.target.checked } })}
                  />
                  <span>{t('拒绝未授权证书')}</span>
                </label>
                <p className="db-note">
                  {selected.engine === 'postgres' ? t('PostgreSQL 客户端证书和私钥使用 PEM；私钥不能带口令。') : t('私钥必须是未加密的 PEM 或 DER —— 驱动不支持带口令的私钥。')}
                </p>
              </>
            )}
          </fieldset>
        </>
      )}
      {editor_error && (
        <div className="error-box" role="alert">
          {editor_error}
        </div>
      )}
      {notice && (
        <p className="db-notice" role="status">
          {notice}
        </p>
      )}
      {test_result && (
        <p className={test_result.ok ? 'db-test is-ok' : 'db-test error-box'} role={test_result.ok ? 'status' : 'alert'}>
          {test_result.message}
        </p>
      )}
      <div className="db-actions">
        {(selected.last_used_at || selected.name.trim()) && (
          <button type="button" className="button" onClick={() => void delete_entry(selected)}>
            {t('删除连接')}
          </button>
        )}
        <span className="toolbar-spacer" />
        <button type="button" className="button" disabled={busy} onClick={() => void test()}>
          {t('测试连接')}
        </button>
        <button type="button" className="button" disabled={busy} onClick={() => void save_only()}>
          {t('仅保存')}
        </button>
        <button type="submit" className="button is-primary" disabled={busy}>
          {t('连接')}
        </button>
      </div>
    </form>
  );

  const connection_view = (
    <div className="db-connection-view">
      {sidebar}
      <main className="db-connection-main-area">
        {editor_view ||
          (entries.length ? (
            <div className="db-empty">
              <strong>{t('从左侧选择一个连接')}</strong>
              <span>{t('查询、结果和历史都记在连接下面')}</span>
            </div>
          ) : (
            <div className="db-empty">
              <strong>{t('还没有数据库连接')}</strong>
              <span>{t('创建一个连接后，查询和记录都归在它下面')}</span>
              <button type="button" className="button is-primary" onClick={create_entry}>
                {t('新建连接')}
              </button>
            </div>
          ))}
        {!selected && notice && (
          <p className="db-notice" role="status">
            {notice}
          </p>
        )}
      </main>
    </div>
  );

  const shown_history = history.filter((entry) => all_history || entry.connection_id === open?.id);
  const history_panel = (
    <div className="db-history">
      <div className="db-side-head">
        <strong>{t('历史')}</strong>
        <span className="toolbar-spacer" />
        {shown_history.length > 0 && (
          <button
            type="button"
            className="button"
            onClick={async () => {
              if (!(await ask(all_history ? t('清空所有连接的查询历史？') : t('清空这个连接的查询历史？')))) return;
              const list = all_history ? [] : history_ref.current.filter((entry) => entry.connection_id !== open_ref.current?.id);
              set_history(list);
              void save_history(list);
            }}
          >
            {t('清空')}
            {all_history ? t('全部') : t('本连接')}
          </button>
        )}
      </div>
      <label className="db-switch">
        <input type="checkbox" checked={all_history} onChange={(event) => set_all_history(event.target.checked)} />
        <span>{t('显示全部连接')}</span>
      </label>
      {shown_history.length === 0 && <p className="db-note">{all_history ? t('所有连接都没有查询记录') : t('还没有查询记录')}</p>}
      <ul className="db-history-list">
        {shown_history.map((entry, index) => (
          <li key={`${entry.at}:${index}`}>
            <button
              type="button"
              className={entry.ok ? 'db-history-entry' : 'db-history-entry is-failed'}
              title={entry.ok ? entry.sql : entry.error ?? entry.sql}
              onClick={() => {
                patch_tab(target_tab().id, { sql: entry.sql });
                save_tabs_later();
              }}
            >
              <code>{entry.sql}</code>
              <span className="db-history-line">
                {engine_label(entry.engine)} · {entry.duration_ms}ms ·{' '}
                {entry.ok ? (entry.affected_rows !== null ? t('影响 {0} 行', entry.affected_rows) : t('{0} 行', entry.rows)) : t('失败')} · {time_label(entry.at, t)}
              </span>
            </button>
          </li>
        ))}
      </ul>
    </div>
  );

  const database_options = open && open.engine !== 'sqlite' ? (databases.includes(open.database ?? '') || !open.database ? databases : [open.database, ...databases]) : [];
  const others = sorted.filter((entry) => entry.id !== open?.id);
  const run_label = running
    ? running.cancelling
      ? t('取消中')
      : running.request
        ? t('取消')
        : t('准备中')
    : has_selection
      ? t('执行选中')
      : t('执行');

  const status_truncation = (result: QueryResult) =>
    result.truncation.bytes
      ? t('（已达 4 MiB 上限，结果被截断）')
      : result.truncation.rows
        ? t('（已达 500 行上限，结果被截断）')
        : result.truncation.cells
          ? t('（大字段仅保留前 256 KiB）')
          : '';

  const workspace_view = open && (
    <div className="db-workspace">
      <div className="db-connection-bar">
        <span className="db-dot" style={{ background: dot_color(open) }} />
        <strong>{display_name(open)}</strong>
        <span className="db-badge">{open.engine}</span>
        <span className="toolbar-spacer" />
        <button type="button" className="button" onClick={() => set_editing(true)}>
          {t('编辑')}
        </button>
        <button type="button" className="button" onClick={disconnect}>
          {t('断开')}
        </button>
      </div>
      <div className="db-workspace-body">
        <aside className="db-sidebar" style={{ width: sidebar_width }}>
          {database_options.length > 0 && (
            <div className="db-database-picker">
              <label>
                <span>{t('当前数据库')}</span>
                <select aria-label={t('当前数据库')} value={open.database ?? ''} onChange={(event) => void switch_database(event.target.value)}>
                  {database_options.map((name) => (
                    <option key={name} value={name}>
                      {name}
                    </option>
                  ))}
                </select>
              </label>
              <button type="button" className="icon-button" aria-label={t('刷新库列表')} title={t('刷新库列表')} onClick={() => void load_databases(open)}>
                <RefreshCw size={13} aria-hidden="true" />
              </button>
              {databases_truncated && <p className="db-note">{t('仅显示前 500 个库')}</p>}
            </div>
          )}
          <div className="segmented db-side-tabs" role="tablist">
            <button type="button" role="tab" aria-selected={side === 'tables'} onClick={() => set_side('tables')}>
              {t('表')}
            </button>
            <button type="button" role="tab" aria-selected={side === 'history'} onClick={() => set_side('history')}>
              {t('历史')}
            </button>
          </div>
          {side === 'tables' ? (
            <TablePanel
              key={`${open.id}:${open.database ?? ''}`}
              tables={tables}
              hidden={hidden_here}
              picked={active_query?.activeTable || null}
              expanded={active_query?.expandedTable ?? null}
              columns={active_query?.columns ?? []}
              t={t}
              onRefresh={() => void refresh_tables()}
              onPick={(table) => patch_tab(target_tab().id, { activeTable: table })}
              onInsert={insert_snippet}
              onToggle={toggle_columns}
              onMenu={table_menu}
            />
          ) : (
            history_panel
          )}
        </aside>
        <Resizer
          label={t('调整侧栏宽度')}
          title={t('拖动调整侧栏宽度，双击恢复默认')}
          value={sidebar_width}
          bounds={SIDEBAR}
          vertical
          keys={{ ArrowLeft: -12, ArrowRight: 12 }}
          drag={(start, dx) => start + dx}
          onChange={(value) => set_sidebar_width(keep_size(SIDEBAR, value))}
        />
        <section className="db-main">
          <div className="db-tabs" role="tablist">
            {tab_set.tabs.map((tab, index) => (
              <div key={tab.id} className={tab.id === tab_set.active ? 'db-tab is-active' : 'db-tab'}>
                <button
                  type="button"
                  role="tab"
                  aria-selected={tab.id === tab_set.active}
                  tabIndex={tab.id === tab_set.active ? 0 : -1}
                  onClick={() => activate(tab.id)}
                  onKeyDown={(event) => {
                    const count = tab_set.tabs.length;
                    const moves: Record<string, number> = { ArrowRight: (index + 1) % count, ArrowLeft: (index - 1 + count) % count, Home: 0, End: count - 1 };
                    const to = moves[event.key];
                    if (to === undefined) return;
                    event.preventDefault();
                    activate(tab_set.tabs[to].id);
                    const strip = event.currentTarget.closest('.db-tabs');
                    requestAnimationFrame(() => strip?.querySelectorAll<HTMLElement>('[role="tab"]')[to]?.focus());
                  }}
                >
                  {tab.kind === 'structure' && <Database size={12} aria-hidden="true" />}
                  {tab.title}
                  {running?.tab === tab.id && <span className="db-busy">{t('正在执行')}</span>}
                </button>
                <button type="button" className="db-tab-close" aria-label={t('关闭 {0}', tab.title)} onClick={() => void close(tab.id)}>
                  <X size={12} aria-hidden="true" />
                </button>
              </div>
            ))}
            <button
              type="button"
              className="icon-button"
              aria-label={t('新建查询标签')}
              title={query_count(tab_set.tabs) >= MAX_QUERY_TABS ? t('每个连接最多 {0} 个标签，关掉一个再新建', MAX_QUERY_TABS) : t('新建查询标签')}
              disabled={query_count(tab_set.tabs) >= MAX_QUERY_TABS}
              onClick={new_tab}
            >
              <Plus size={13} aria-hidden="true" />
            </button>
          </div>
          {active_tab?.kind === 'structure' ? (
            <StructureView
              tab={active_tab}
              engine={open.engine}
              t={t}
              locale={locale}
              onSection={(section) => {
                if (active_tab.section === section) return;
                patch_structure(active_tab.id, (tab) => ({ ...tab, section }));
                if (!active_tab.panes[section]) void load_section(active_tab.id, active_tab.table, section);
              }}
              onRetry={(section) => {
                patch_structure(active_tab.id, (tab) => {
                  const panes = { ...tab.panes };
                  delete panes[section];
                  return { ...tab, panes };
                });
                void load_section(active_tab.id, active_tab.table, section);
              }}
              onCount={() => void load_count(active_tab)}
              onCopy={(text) => void copy_text(text, t('已复制建表语句'))}
            />
          ) : (
            active_query && (
              <div className="db-query" ref={query_area}>
                {!sql_folded && (
                  <div className="db-compose" style={{ flexBasis: `${ratio * 100}%` }}>
                    <SqlEditor
                      ref={editor}
                      text={active_query.sql}
                      engine={open.engine}
                      locale={locale}
                      label={t('SQL 查询')}
                      onChange={(text) => {
                        patch_tab(set_ref.current.active, { sql: text });
                        save_tabs_later();
                      }}
                      onSelection={set_has_selection}
                      onRun={run_runnable}
                      onRunAtCursor={run_at_cursor}
                      onFormat={format}
                      loadColumns={completion_columns}
                    />
                  </div>
                )}
                <div className="db-action-row">
                  <button
                    type="button"
                    className="button is-primary"
                    disabled={running ? !running.request || running.cancelling : !active_query.sql.trim()}
                    onClick={() => (running ? void cancel() : run_runnable())}
                  >
                    {run_label}
                  </button>
                  <button type="button" className="button" disabled={!active_query.sql.trim()} onClick={format}>
                    {t('格式化')}
                  </button>
                  <span className="db-hint">Ctrl + Enter / Ctrl + Shift + Enter</span>
                  <span className="toolbar-spacer" />
                  <button type="button" className="button" onClick={() => set_sql_folded(!sql_folded)}>
                    {sql_folded ? t('展开 SQL') : t('收起 SQL')}
                  </button>
                </div>
                {!sql_folded && (
                  <Resizer
                    label={t('调整编辑器和结果区高度')}
                    title={t('拖动调整编辑器和结果区高度，双击恢复默认')}
                    value={ratio}
                    bounds={RATIO}
                    vertical={false}
                    percent
                    keys={{ ArrowUp: -0.03, ArrowDown: 0.03 }}
                    drag={(_start, _dx, _dy, event) => {
                      const box = query_area.current?.getBoundingClientRect();
                      if (!box || box.height <= 0) return null;
                      return (event.clientY - box.top) / box.height;
                    }}
                    onChange={(value) => set_ratio(keep_size(RATIO, value))}
                  />
                )}
                <ResultArea
                  key={active_query.id}
                  result={active_query.result}
                  error={active_query.error}
                  durationMs={active_query.durationMs}
                  t={t}
                  locale={locale}
                  canExport={is_desktop()}
                  onExport={(anchor) => {
                    const box = anchor.getBoundingClientRect();
                    set_menu({
                      place: { x: box.right, y: box.bottom, end: true, from: anchor },
                      label: t('导出'),
                      items: [
                        { label: t('导出 CSV'), run: () => void export_result('csv') },
                        { label: t('导出 JSON'), run: () => void export_result('json') },
                        { label: t('导出 SQL'), run: () => void export_result('sql') },
                      ],
                    });
                  }}
                  onEdit={open.engine === 'sqlite' ? null : (row, col, text) => void edit_cell(row, col, text)}
                />
              </div>
            )
          )}
        </section>
      </div>
      <footer className="db-status">
        <span className="db-dot" style={{ background: dot_color(open) }} />
        {others.length ? (
          <button
            type="button"
            className="db-switcher"
            aria-label={t('切换连接，当前 {0}', display_name(open))}
            onClick={(event) => {
              const box = event.currentTarget.getBoundingClientRect();
              set_menu({
                place: { x: box.left, y: box.top, above: true, from: event.currentTarget },
                label: t('切换连接，当前 {0}', display_name(open)),
                items: others.map((entry) => ({ label: display_name(entry), run: () => switch_to(entry) })),
              });
            }}
          >
            {display_name(open)} <span className="db-badge">{open.engine}</span>
          </button>
        ) : (
          <span>
            {display_name(open)} <span className="db-badge">{open.engine}</span>
          </span>
        )}
        {active_query?.result && (
          <span className="db-status-result">
            {row_phrase(active_query.result, t)} · {active_query.durationMs} ms{status_truncation(active_query.result)}
            {active_query.result.truncated && ` ${t('导出可拿到当前这批')}`}
          </span>
        )}
        {notice && (
          <span className="db-notice" role="status">
            {notice}
          </span>
        )}
        <span className="toolbar-spacer" />
        <span className="db-status-target">{open.engine === 'sqlite' ? open.path : open.database}</span>
      </footer>
    </div>
  );

  const write = pending;
  return (
    <div className="tool-shell database-shell">
      <header className="tool-header">
        <div className="tool-header-title">
          <h1>{t('数据库')}</h1>
        </div>
        {accountAction}
      </header>
      <div className="tool-main db-root">{workspace ? workspace_view : connection_view}</div>
      {write && (
        <ConfirmDialog
          title={t('这条语句会改动数据')}
          sql={write.sql}
          text={confirmation_text(write.operation, write.table, write.estimate, t)}
          cancel_label={t('取消')}
          onCancel={() => set_pending(null)}
          onConfirm={confirm_write}
        />
      )}
      {menu && <PopupMenu place={menu.place} items={menu.items} label={menu.label} onClose={() => set_menu(null)} />}
    </div>
  );
}
