// One session's file workspace: the remote pane over SFTP and, in files mode, the local pane.
import {
  ArrowDown,
  ArrowLeft,
  ArrowRight,
  ArrowUp,
  ClipboardCopy,
  Eye,
  EyeOff,
  File,
  Folder,
  FolderOpen,
  FolderPlus,
  History,
  PenLine,
  RefreshCw,
  Trash2,
  Upload,
} from 'lucide-react';
import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent, type MouseEvent, type ReactNode, type RefObject } from 'react';
import {
  ssh_choose_download_directory,
  ssh_choose_upload_files,
  ssh_list_directory,
  ssh_list_local_directory,
  ssh_make_directory,
  ssh_remove,
  ssh_rename,
  ssh_select_local_download_directory,
  ssh_select_local_upload,
  ssh_start_transfer,
} from '../../ipc';
import { ssh_error_text } from './errors';
import {
  breadcrumbs,
  click_selection,
  eligible_names,
  format_modified,
  format_size,
  is_absolute_remote,
  kind_label,
  load_recent,
  local_at_root,
  local_join,
  local_parent,
  NO_SELECTION,
  PARENT,
  RECENT_EVENT,
  recent_key_local,
  recent_key_remote,
  remember_recent,
  remote_join,
  remote_parent,
  select_only,
  sort_entries,
  store_recent,
  strip_long_prefix,
  TRANSFER_BATCH_LIMIT,
  visible_entries,
  whole_selection_eligible,
  type DirectoryEntry,
  type DirectoryPage,
  type FileSelection,
  type SortKey,
} from './files';
import type { SessionState } from './sessions';
import { Modal, PopupMenu, type MenuAction, type MenuPoint, type ShowNotice } from './ui';

type Translate = (key: string, ...args: unknown[]) => string;

interface Listing {
  path: string;
  field: string;
  entries: DirectoryEntry[];
  cursor: unknown;
  capped: boolean;
  loading: boolean;
  error: string;
  listed: boolean;
}

const fresh_listing = (path: string): Listing => ({ path, field: path, entries: [], cursor: null, capped: false, loading: false, error: '', listed: false });

/** Listing, generations, recent folders and reloads shared by both panes. */
function usePane(options: {
  initial: string;
  connected: boolean;
  active: boolean;
  state: SessionState;
  refresh_revision: number;
  recent_key: string;
  local: boolean;
  list: (path: string | null, cursor: unknown) => Promise<unknown>;
  on_path: (path: string) => void;
}) {
  const [listing, set_listing] = useState<Listing>(() => fresh_listing(options.initial));
  const [selection, set_selection] = useState<FileSelection>(NO_SELECTION);
  const [recent, set_recent] = useState<string[]>(() => load_recent(options.recent_key, options.local) ?? []);
  const generation = useRef(0);
  const listed_once = useRef(false);
  const latest = useRef(options);
  latest.current = options;
  const recent_ref = useRef(recent);
  recent_ref.current = recent;
  const path_ref = useRef(listing.path);
  path_ref.current = listing.path;

  const load = useCallback(async (path: string | null, cursor: unknown = null) => {
    if (!latest.current.connected) return;
    const mine = ++generation.current;
    listed_once.current = true;
    set_listing((l) => ({ ...l, loading: true, error: '', listed: true }));
    try {
      const page = (await latest.current.list(path, cursor)) as DirectoryPage;
      if (mine !== generation.current) return;
      const canonical = latest.current.local ? strip_long_prefix(page.canonical_path) : page.canonical_path;
      const first = cursor === null;
      if (first) set_recent(remember_recent(latest.current.recent_key, latest.current.local, canonical, recent_ref.current));
      set_listing((l) => ({
        ...l,
        path: canonical,
        field: canonical,
        entries: first ? page.entries : [...l.entries, ...page.entries],
        cursor: page.next_cursor ?? null,
        capped: !!page.capped,
        loading: false,
      }));
      if (first) set_selection(NO_SELECTION);
      latest.current.on_path(canonical);
    } catch (error) {
      if (mine !== generation.current) return;
      set_listing((l) => ({
        ...l,
        error: ssh_error_text(error),
        loading: false,
        ...(cursor === null ? { entries: [], cursor: null, capped: false } : {}),
      }));
    }
  }, []);

  // The first listing waits until the pane is shown while connected.
  useEffect(() => {
    if (options.active && options.connected && !listed_once.current) void load(options.local ? null : options.initial);
  }, [options.active, options.connected, options.local, options.initial, load]);

  useEffect(() => {
    if (options.state === 'closed' || options.state === 'failed') {
      generation.current += 1;
      set_listing((l) => ({ ...l, loading: false }));
    }
  }, [options.state]);

  const seen_revision = useRef(options.refresh_revision);
  useEffect(() => {
    if (seen_revision.current === options.refresh_revision) return;
    seen_revision.current = options.refresh_revision;
    if (listed_once.current && latest.current.connected) void load(path_ref.current);
  }, [options.refresh_revision, load]);

  useEffect(() => {
    const key = options.recent_key;
    const on_history = (event: Event) => {
      const detail = (event as CustomEvent<{ key: string; paths: string[] }>).detail;
      if (detail?.key === key) set_recent(detail.paths);
    };
    const on_storage = (event: StorageEvent) => {
      if (event.key === null || event.key === key) set_recent(load_recent(key, latest.current.local) ?? []);
    };
    window.addEventListener(RECENT_EVENT, on_history);
    window.addEventListener('storage', on_storage);
    return () => {
      window.removeEventListener(RECENT_EVENT, on_history);
      window.removeEventListener('storage', on_storage);
    };
  }, [options.recent_key]);

  const clear_recent = () => {
    set_recent([]);
    store_recent(options.recent_key, []);
  };

  return { listing, set_listing, selection, set_selection, recent, clear_recent, load };
}

type Pane = ReturnType<typeof usePane>;

interface MenuState {
  point: MenuPoint;
}

function RecentButton({
  t,
  label,
  paths,
  disabled,
  active,
  on_pick,
  on_clear,
}: {
  t: Translate;
  label: string;
  paths: string[];
  disabled: boolean;
  active: boolean;
  on_pick: (path: string) => void;
  on_clear: () => void;
}) {
  const button = useRef<HTMLButtonElement>(null);
  const [open, set_open] = useState<MenuPoint | null>(null);
  useEffect(() => {
    if (disabled || !active) set_open(null);
  }, [disabled, active]);
  const actions: MenuAction[] = paths.length
    ? [...paths.map((path) => ({ label: path, icon: Folder, enabled: true, run: () => on_pick(path) })), { label: t('清空历史'), icon: Trash2, enabled: true, run: on_clear }]
    : [{ label: t('暂无历史目录'), enabled: false, run: () => undefined }];
  return (
    <>
      <button
        ref={button}
        type="button"
        className="ssh-icon-button"
        title={label}
        aria-label={label}
        disabled={disabled}
        onClick={() => {
          if (open) return set_open(null);
          const rect = button.current!.getBoundingClientRect();
          set_open({ x: rect.left, y: rect.bottom + 4 });
        }}
      >
        <History size={14} aria-hidden="true" />
      </button>
      {open ? <PopupMenu position={open} label={label} actions={actions} on_close={() => set_open(null)} anchor={button.current} /> : null}
    </>
  );
}

/** The path field with its recent folders and "前往", and the filter field. */
function PathRow(props: {
  t: Translate;
  field_label: string;
  recent_label: string;
  filter_label: string;
  pane: Pane;
  connected: boolean;
  active: boolean;
  filter: string;
  on_filter: (filter: string) => void;
}) {
  const { t, pane, connected } = props;
  const { listing } = pane;
  const go = (path: string | null) => void pane.load(path);
  return (
    <form
      className="ssh-path-row"
      onSubmit={(event) => {
        event.preventDefault();
        go(listing.field);
      }}
    >
      <label>
        <span>{props.field_label}</span>
        <input
          value={listing.field}
          disabled={!connected}
          spellCheck={false}
          aria-label={props.field_label}
          onChange={(e) => {
            const field = e.target.value;
            pane.set_listing((l) => ({ ...l, field }));
          }}
        />
      </label>
      <RecentButton
        t={t}
        label={props.recent_label}
        paths={pane.recent}
        disabled={!connected || listing.loading}
        active={props.active}
        on_pick={go}
        on_clear={pane.clear_recent}
      />
      <button type="submit" className="button" disabled={!connected}>
        {t('前往')}
      </button>
      <input
        className="ssh-filter"
        aria-label={props.filter_label}
        placeholder={t('筛选文件')}
        value={props.filter}
        onChange={(e) => props.on_filter(e.target.value)}
      />
    </form>
  );
}

/** The listing table with its parent row, click rules, context menus and placeholders. */
function EntryTable(props: {
  t: Translate;
  locale: string;
  label: string;
  heads: ReactNode;
  table_ref?: RefObject<HTMLTableElement | null>;
  on_key?: (event: KeyboardEvent) => void;
  parent_label: string | null;
  pane: Pane;
  shown: DirectoryEntry[];
  on_open: (entry: DirectoryEntry) => void;
  on_parent: () => void;
  on_menu: (point: MenuPoint, name: string | null) => void;
  loading_text: string;
  recover: () => void;
  recover_label: string;
}) {
  const { t, shown } = props;
  const { listing, selection } = props.pane;
  const select = props.pane.set_selection;
  const names = shown.map((e) => e.name);
  return (
    <div
      className="ssh-table-wrap"
      onContextMenu={(event) => {
        event.preventDefault();
        props.on_menu({ x: event.clientX, y: event.clientY }, null);
      }}
    >
      <table ref={props.table_ref} className="ssh-table" aria-label={props.label} tabIndex={0} onKeyDown={props.on_key}>
        <thead>
          <tr>{props.heads}</tr>
        </thead>
        <tbody>
          {props.parent_label !== null ? (
            <ParentRow
              t={t}
              label={props.parent_label}
              selected={selection.names.includes(PARENT)}
              on_select={() => select(select_only(PARENT))}
              on_open={props.on_parent}
            />
          ) : null}
          {shown.map((entry) => (
            <EntryRow
              key={entry.name}
              t={t}
              locale={props.locale}
              entry={entry}
              selected={selection.names.includes(entry.name)}
              on_click={(event) => select(click_selection(selection, entry.name, names, event.shiftKey, event.ctrlKey || event.metaKey))}
              on_open={() => props.on_open(entry)}
              on_menu={(point) => props.on_menu(point, entry.name)}
            />
          ))}
        </tbody>
      </table>
      {listing.loading || listing.error || shown.length === 0 ? (
        <Placeholder
          t={t}
          loading={listing.loading}
          loading_text={props.loading_text}
          error={listing.error}
          has_entries={listing.entries.length > 0}
          recover={props.recover}
          recover_label={props.recover_label}
        />
      ) : null}
    </div>
  );
}

function Placeholder({ t, loading, loading_text, error, has_entries, recover, recover_label }: {
  t: Translate;
  loading: boolean;
  loading_text: string;
  error: string;
  has_entries: boolean;
  recover: () => void;
  recover_label: string;
}) {
  if (loading) return <div className="ssh-pane-placeholder">{loading_text}</div>;
  if (error)
    return (
      <div className="ssh-pane-placeholder">
        <span role="alert">{t(error)}</span>
        <button type="button" className="button" onClick={recover}>
          {recover_label}
        </button>
      </div>
    );
  return <div className="ssh-pane-placeholder">{has_entries ? t('没有匹配的文件') : t('此目录为空')}</div>;
}

function Footer({ t, listing, on_more }: { t: Translate; listing: Listing; on_more: () => void }) {
  return (
    <div className="ssh-pane-foot">
      <span>
        {t('{0} 项', listing.entries.length)}
        {listing.capped ? ` · ${t('目录已达到 10000 项上限')}` : ''}
      </span>
      {listing.cursor !== null ? (
        <button type="button" className="button" disabled={listing.loading} onClick={on_more}>
          {t('加载更多')}
        </button>
      ) : null}
    </div>
  );
}

function EntryRow({
  t,
  locale,
  entry,
  selected,
  on_click,
  on_open,
  on_menu,
}: {
  t: Translate;
  locale: string;
  entry: DirectoryEntry;
  selected: boolean;
  on_click: (event: MouseEvent) => void;
  on_open: () => void;
  on_menu: (point: MenuPoint, row: HTMLElement) => void;
}) {
  const time = format_modified(entry.modified_at, locale);
  const Icon = entry.kind === 'directory' ? Folder : File;
  return (
    <tr
      tabIndex={0}
      aria-selected={selected}
      data-name={entry.name}
      className={selected ? 'is-selected' : undefined}
      onClick={on_click}
      onDoubleClick={on_open}
      onContextMenu={(event) => {
        event.preventDefault();
        event.stopPropagation();
        (event.currentTarget as HTMLElement).focus();
        on_menu({ x: event.clientX, y: event.clientY }, event.currentTarget as HTMLElement);
      }}
      onKeyDown={(event) => {
        if (event.key === 'Enter') on_open();
        if (event.key === 'ContextMenu' || (event.key === 'F10' && event.shiftKey)) {
          event.preventDefault();
          event.stopPropagation();
          const rect = (event.currentTarget as HTMLElement).getBoundingClientRect();
          on_menu({ x: rect.left + 20, y: rect.bottom }, event.currentTarget as HTMLElement);
        }
      }}
    >
      <td>
        <span className="ssh-name-cell">
          <Icon size={14} aria-hidden="true" />
          <span>{entry.name}</span>
        </span>
      </td>
      <td>{t(kind_label(entry.kind))}</td>
      <td>{format_size(entry.size)}</td>
      <td title={time.full || undefined}>{time.short}</td>
    </tr>
  );
}

function ParentRow({ t, label, selected, on_select, on_open }: { t: Translate; label: string; selected: boolean; on_select: () => void; on_open: () => void }) {
  return (
    <tr
      tabIndex={0}
      aria-label={label}
      title={t('上级目录')}
      aria-selected={selected}
      className={selected ? 'is-selected' : undefined}
      data-name=".."
      onClick={on_select}
      onDoubleClick={on_open}
      onKeyDown={(event) => {
        if (event.key === 'Enter') on_open();
      }}
      onContextMenu={(event) => {
        event.preventDefault();
        event.stopPropagation();
      }}
    >
      <td>
        <span className="ssh-name-cell">
          <FolderOpen size={14} aria-hidden="true" />
          <span>..</span>
        </span>
      </td>
      <td>{t('上级目录')}</td>
      <td>-</td>
      <td>-</td>
    </tr>
  );
}

export interface FileWorkspaceProps {
  t: Translate;
  locale: string;
  session_id: string;
  connection_id: string;
  initial_remote_path: string;
  state: SessionState;
  active: boolean;
  local_shown: boolean;
  notice: ShowNotice;
  refresh_revision: number;
  on_transfers_changed: () => void;
}

export function FileWorkspace(props: FileWorkspaceProps) {
  const [remote_path, set_remote_path] = useState(props.initial_remote_path);
  const [local_path, set_local_path] = useState<string | null>(null);
  return (
    <div className={`ssh-workspace${props.local_shown ? ' has-local' : ''}`}>
      {props.local_shown ? (
        <LocalFilePane {...props} remote_path={remote_path} on_path={set_local_path} />
      ) : null}
      <RemoteFilePane {...props} download_directory={props.local_shown ? local_path : null} on_path={set_remote_path} />
    </div>
  );
}

/** The one selected entry; "." and ".." never count, so they can be neither renamed nor deleted. */
function single_entry(selection: FileSelection, entries: DirectoryEntry[]): DirectoryEntry | null {
  if (selection.names.length !== 1) return null;
  const name = selection.names[0];
  if (name === '.' || name === PARENT) return null;
  return entries.find((e) => e.name === name) ?? null;
}

function with_notice(notice: ShowNotice, t: Translate) {
  return (error: unknown) => notice(t(ssh_error_text(error)));
}

async function copy_paths(paths: string[], notice: ShowNotice, t: Translate) {
  try {
    await navigator.clipboard.writeText(paths.join('\n'));
  } catch {
    notice(t('无法写入剪贴板，请检查系统权限'));
  }
}

function RemoteFilePane(props: FileWorkspaceProps & { download_directory: string | null; on_path: (path: string) => void }) {
  const { t, locale, session_id, notice, active, local_shown } = props;
  const connected = props.state === 'connected';
  const pane = usePane({
    initial: props.initial_remote_path,
    connected,
    active,
    state: props.state,
    refresh_revision: props.refresh_revision,
    recent_key: recent_key_remote(props.connection_id),
    local: false,
    list: (path, cursor) => ssh_list_directory(session_id, path ?? '~', cursor),
    on_path: props.on_path,
  });
  const { listing, selection, set_selection, load } = pane;
  const [show_hidden, set_show_hidden] = useState(false);
  const [filter, set_filter] = useState('');
  const [sort, set_sort] = useState<{ key: SortKey; dir: 'asc' | 'desc' }>({ key: 'name', dir: 'asc' });
  const [menu, set_menu] = useState<MenuState | null>(null);
  const [crumb_menu, set_crumb_menu] = useState<MenuPoint | null>(null);
  const crumb_button = useRef<HTMLButtonElement>(null);
  const [starting, set_starting] = useState(false);
  const [target, set_target] = useState<{ parent: string; name: string; directory: boolean } | null>(null);
  const [deleting, set_deleting] = useState(false);
  const [delete_error, set_delete_error] = useState('');
  const table = useRef<HTMLTableElement>(null);
  const fail = with_notice(notice, t);

  const shown = useMemo(
    () => sort_entries(visible_entries(listing.entries, show_hidden, filter), sort.key, sort.dir, locale),
    [listing.entries, show_hidden, filter, sort, locale],
  );
  const absolute = is_absolute_remote(listing.path);
  const has_parent = absolute && listing.path !== '/';
  const single = single_entry(selection, listing.entries);
  const can_download =
    whole_selection_eligible(selection.names, listing.entries) && connected && !starting && !listing.loading && absolute && (!local_shown || props.download_directory !== null);
  const can_upload = !local_shown && connected && !starting && absolute && !listing.loading;
  const can_delete = !!single && connected && !listing.loading && !deleting && target === null;
  const can_copy = selection.names.length > 0 && !selection.names.includes(PARENT);

  useEffect(() => set_menu(null), [active, props.state, filter]);
  useEffect(() => {
    if (!active || !connected) set_crumb_menu(null);
  }, [active, connected]);

  const open_folder = (entry: DirectoryEntry) => {
    if (entry.kind === 'directory') void load(remote_join(listing.path, entry.name));
  };
  const go_parent = () => void load(remote_parent(listing.path));

  const make_folder = async () => {
    const name = window.prompt(t('新文件夹名称'));
    if (!name) return;
    try {
      await ssh_make_directory(session_id, listing.path, name);
      await load(listing.path);
    } catch (error) {
      fail(error);
    }
  };
  const rename = async () => {
    if (!single) return;
    const name = window.prompt(t('重命名为'), single.name);
    if (!name || name === single.name) return;
    try {
      await ssh_rename(session_id, listing.path, single.name, name);
      await load(listing.path);
    } catch (error) {
      fail(error);
    }
  };
  const ask_delete = () => {
    if (!can_delete || !single) return;
    set_delete_error('');
    set_target({ parent: listing.path, name: single.name, directory: single.kind === 'directory' });
  };
  const run_delete = async () => {
    if (!target || deleting || !connected) return;
    set_deleting(true);
    try {
      await ssh_remove(session_id, target.parent, target.name, target.directory);
      set_target(null);
    } catch (error) {
      set_delete_error(ssh_error_text(error));
    }
    await load(listing.path);
    set_deleting(false);
  };
  const download = async () => {
    if (!can_download) return;
    const names = eligible_names(selection.names, listing.entries);
    if (names.length > TRANSFER_BATCH_LIMIT) return notice(t('单次最多传输 100 个文件'));
    set_starting(true);
    try {
      const selection_id = local_shown
        ? await ssh_select_local_download_directory(session_id, props.download_directory as string)
        : await ssh_choose_download_directory(session_id);
      if (selection_id === null) return;
      await ssh_start_transfer(session_id, selection_id, listing.path, names);
      props.on_transfers_changed();
    } catch (error) {
      fail(error);
    } finally {
      set_starting(false);
    }
  };
  const upload = async () => {
    if (!can_upload) return;
    set_starting(true);
    try {
      const selection_id = await ssh_choose_upload_files(session_id);
      if (selection_id === null) return;
      await ssh_start_transfer(session_id, selection_id, listing.path, []);
      props.on_transfers_changed();
    } catch (error) {
      fail(error);
    } finally {
      set_starting(false);
    }
  };

  const open_menu = (point: MenuPoint, name: string | null) => {
    if (name === null) set_selection(NO_SELECTION);
    else if (!selection.names.includes(name)) set_selection(select_only(name));
    set_menu({ point });
  };

  const on_table_key = (event: KeyboardEvent) => {
    if (event.key !== 'Delete' || event.ctrlKey || event.metaKey || event.altKey || event.shiftKey || event.repeat || event.nativeEvent.isComposing) return;
    if (!active || !table.current?.contains(document.activeElement)) return;
    event.preventDefault();
    ask_delete();
  };

  const sort_head = (key: SortKey, label: string) => (
    <th>
      <button
        type="button"
        className="ssh-sort"
        onClick={() => set_sort((s) => (s.key === key ? { key, dir: s.dir === 'asc' ? 'desc' : 'asc' } : { key, dir: 'asc' }))}
      >
        {label}
        {sort.key === key ? (sort.dir === 'asc' ? ' ↑' : ' ↓') : ''}
      </button>
    </th>
  );

  const crumbs = breadcrumbs(listing.path);
  const menu_actions: MenuAction[] = [
    { label: t('下载选中文件'), icon: local_shown ? ArrowLeft : ArrowDown, enabled: can_download, run: () => void download() },
    ...(!local_shown ? [{ label: t('选择文件上传…'), icon: Upload, enabled: can_upload, run: () => void upload() }] : []),
    { label: t('打开文件夹'), icon: FolderOpen, enabled: connected && single?.kind === 'directory', run: () => single && open_folder(single) },
    { label: t('复制文件路径'), icon: ClipboardCopy, enabled: can_copy, run: () => void copy_paths(selection.names.map((n) => remote_join(listing.path, n)), notice, t) },
    { label: t('新建远程文件夹'), icon: FolderPlus, enabled: connected, run: () => void make_folder() },
    { label: t('重命名选中项'), icon: PenLine, enabled: connected && !!single, run: () => void rename() },
    { label: t('删除选中项'), icon: Trash2, shortcut: 'Delete', destructive: true, enabled: can_delete, run: ask_delete },
    { label: t('刷新目录'), icon: RefreshCw, enabled: connected, run: () => void load(listing.path) },
  ];

  return (
    <section className="ssh-pane" aria-label={t('远程文件')}>
      <div className="ssh-pane-bar">
        <strong>{t('远端')}</strong>
        {!local_shown ? (
          <button type="button" className="button" disabled={!can_upload} onClick={() => void upload()}>
            <Upload size={14} aria-hidden="true" />
            {t('选择文件上传…')}
          </button>
        ) : null}
        <button type="button" className="button" title={t('下载选中文件')} aria-label={t('下载选中文件')} disabled={!can_download} onClick={() => void download()}>
          {local_shown ? <ArrowLeft size={14} aria-hidden="true" /> : <ArrowDown size={14} aria-hidden="true" />}
          {t('下载')}
        </button>
        <span className="ssh-separator" />
        <button type="button" className="ssh-icon-button" title={t('上级目录')} aria-label={t('上级目录')} disabled={!connected || !has_parent} onClick={go_parent}>
          <ArrowUp size={14} aria-hidden="true" />
        </button>
        <button type="button" className="ssh-icon-button" title={t('刷新目录')} aria-label={t('刷新目录')} disabled={!connected} onClick={() => void load(listing.path)}>
          <RefreshCw size={14} aria-hidden="true" />
        </button>
        <button
          type="button"
          className="ssh-icon-button"
          title={show_hidden ? t('隐藏点文件') : t('显示隐藏文件')}
          aria-label={show_hidden ? t('隐藏点文件') : t('显示隐藏文件')}
          onClick={() => set_show_hidden((v) => !v)}
        >
          {show_hidden ? <EyeOff size={14} aria-hidden="true" /> : <Eye size={14} aria-hidden="true" />}
        </button>
        <span className="ssh-separator" />
        <button type="button" className="ssh-icon-button" title={t('新建远程文件夹')} aria-label={t('新建远程文件夹')} disabled={!connected} onClick={() => void make_folder()}>
          <FolderPlus size={14} aria-hidden="true" />
        </button>
        <button type="button" className="ssh-icon-button" title={t('重命名选中项')} aria-label={t('重命名选中项')} disabled={!connected || !single} onClick={() => void rename()}>
          <PenLine size={14} aria-hidden="true" />
        </button>
        <button type="button" className="ssh-icon-button" title={`${t('删除选中项')} (Delete)`} aria-label={t('删除选中项')} disabled={!can_delete} onClick={ask_delete}>
          <Trash2 size={14} aria-hidden="true" />
        </button>
      </div>
      <nav className="ssh-crumbs" aria-label={t('远程路径')} title={listing.path}>
        <button type="button" aria-label={t('根目录')} disabled={!connected} onClick={() => void load('/')}>
          /
        </button>
        {crumbs.folded.length ? (
          <button
            ref={crumb_button}
            type="button"
            aria-label={t('展开上级路径')}
            onClick={() => {
              const rect = crumb_button.current!.getBoundingClientRect();
              set_crumb_menu(crumb_menu ? null : { x: rect.left, y: rect.bottom + 4 });
            }}
          >
            …
          </button>
        ) : null}
        {crumbs.shown.map((crumb, index) => (
          <button
            key={crumb.path}
            type="button"
            disabled={!connected}
            aria-current={index === crumbs.shown.length - 1 ? 'location' : undefined}
            onClick={() => void load(crumb.path)}
          >
            {crumb.name}
          </button>
        ))}
      </nav>
      {crumb_menu ? (
        <PopupMenu
          position={crumb_menu}
          label={t('上级路径')}
          anchor={crumb_button.current}
          on_close={() => set_crumb_menu(null)}
          actions={crumbs.folded.map((crumb) => ({ label: crumb.path, icon: Folder, enabled: connected, run: () => void load(crumb.path) }))}
        />
      ) : null}
      <PathRow
        t={t}
        field_label={t('路径')}
        recent_label={t('最近远端目录')}
        filter_label={t('筛选文件')}
        pane={pane}
        connected={connected}
        active={active}
        filter={filter}
        on_filter={set_filter}
      />
      <EntryTable
        t={t}
        locale={locale}
        label={t('远程目录内容')}
        heads={
          <>
            {sort_head('name', t('名称'))}
            {sort_head('kind', t('类型'))}
            {sort_head('size', t('大小'))}
            {sort_head('modified_at', t('修改时间'))}
          </>
        }
        table_ref={table}
        on_key={on_table_key}
        parent_label={has_parent ? t('上级目录') : null}
        pane={pane}
        shown={shown}
        on_open={open_folder}
        on_parent={go_parent}
        on_menu={open_menu}
        loading_text={t('正在读取远程目录…')}
        recover={() => void load('.')}
        recover_label={t('打开服务器主目录')}
      />
      <Footer t={t} listing={listing} on_more={() => void load(listing.path, listing.cursor)} />
      {menu ? <PopupMenu position={menu.point} label={t('远程文件操作')} actions={menu_actions} on_close={() => set_menu(null)} /> : null}
      {target ? (
        <DeleteConfirmDialog
          t={t}
          target={target}
          deleting={deleting}
          connected={connected}
          error={delete_error}
          on_cancel={() => {
            if (!deleting) set_target(null);
          }}
          on_confirm={() => void run_delete()}
        />
      ) : null}
    </section>
  );
}

function DeleteConfirmDialog({
  t,
  target,
  deleting,
  connected,
  error,
  on_cancel,
  on_confirm,
}: {
  t: Translate;
  target: { parent: string; name: string; directory: boolean };
  deleting: boolean;
  connected: boolean;
  error: string;
  on_cancel: () => void;
  on_confirm: () => void;
}) {
  const title = target.directory ? t('删除远程文件夹') : t('删除远程文件');
  return (
    <Modal label={title} on_escape={deleting ? null : on_cancel}>
      <h2>{title}</h2>
      <p>{target.directory ? t('将永久删除此文件夹及所有子文件、子文件夹（含隐藏文件），无法撤销。') : t('将永久删除此文件，无法撤销。')}</p>
      <code className="ssh-path">{`${target.parent === '/' ? '' : target.parent}/${target.name}`}</code>
      {error ? (
        <div className="error-box" role="alert">
          {t(error)}
        </div>
      ) : null}
      {deleting ? <p className="ssh-faint">{t('正在删除…')}</p> : null}
      <div className="ssh-modal-actions">
        <button type="button" className="button" disabled={deleting} onClick={on_cancel}>
          {t('取消')}
        </button>
        <button type="button" className="button is-danger" disabled={deleting || !connected} onClick={on_confirm}>
          {t('永久删除')}
        </button>
      </div>
    </Modal>
  );
}

function LocalFilePane(props: FileWorkspaceProps & { remote_path: string; on_path: (path: string) => void }) {
  const { t, locale, session_id, notice, active } = props;
  const connected = props.state === 'connected';
  const pane = usePane({
    initial: '',
    connected,
    active,
    state: props.state,
    refresh_revision: props.refresh_revision,
    recent_key: recent_key_local(),
    local: true,
    list: (path, cursor) => ssh_list_local_directory(session_id, path, cursor),
    on_path: props.on_path,
  });
  const { listing, selection, set_selection, load } = pane;
  const [show_hidden, set_show_hidden] = useState(false);
  const [filter, set_filter] = useState('');
  const [menu, set_menu] = useState<MenuState | null>(null);
  const [starting, set_starting] = useState(false);
  const fail = with_notice(notice, t);
  const shown = useMemo(() => visible_entries(listing.entries, show_hidden, filter), [listing.entries, show_hidden, filter]);
  const path = listing.listed && listing.path ? listing.path : null;
  const has_parent = path !== null && !local_at_root(path);
  const single = single_entry(selection, listing.entries);
  const can_upload =
    path !== null &&
    whole_selection_eligible(selection.names, listing.entries) &&
    connected &&
    !starting &&
    !listing.loading &&
    is_absolute_remote(props.remote_path);
  const can_copy = path !== null && selection.names.length > 0 && !selection.names.includes(PARENT);

  useEffect(() => set_menu(null), [active, props.state, filter]);

  const upload = async () => {
    if (!can_upload || path === null) return;
    const names = eligible_names(selection.names, listing.entries);
    if (names.length > TRANSFER_BATCH_LIMIT) return notice(t('单次最多传输 100 个文件'));
    set_starting(true);
    try {
      const selection_id = await ssh_select_local_upload(session_id, path, names);
      await ssh_start_transfer(session_id, selection_id, props.remote_path, []);
      props.on_transfers_changed();
    } catch (error) {
      fail(error);
    } finally {
      set_starting(false);
    }
  };
  const open_folder = (entry: DirectoryEntry) => {
    if (entry.kind === 'directory' && path !== null) void load(local_join(path, entry.name));
  };
  const go_parent = () => {
    if (path !== null) void load(local_parent(path));
  };
  const open_menu = (point: MenuPoint, name: string | null) => {
    if (name === null) set_selection(NO_SELECTION);
    else if (!selection.names.includes(name)) set_selection(select_only(name));
    set_menu({ point });
  };
  const actions: MenuAction[] = [
    { label: t('上传选中文件'), icon: ArrowRight, enabled: can_upload, run: () => void upload() },
    { label: t('打开文件夹'), icon: FolderOpen, enabled: connected && single?.kind === 'directory', run: () => single && open_folder(single) },
    { label: t('复制文件路径'), icon: ClipboardCopy, enabled: can_copy, run: () => void copy_paths(selection.names.map((n) => local_join(path ?? '', n)), notice, t) },
    { label: t('刷新目录'), icon: RefreshCw, enabled: connected, run: () => void load(path) },
  ];

  return (
    <section className="ssh-pane" aria-label={t('本地文件')}>
      <div className="ssh-pane-bar">
        <strong>{t('本地文件')}</strong>
        <button type="button" className="button" title={t('上传选中文件')} aria-label={t('上传选中文件')} disabled={!can_upload} onClick={() => void upload()}>
          <ArrowRight size={14} aria-hidden="true" />
          {t('上传')}
        </button>
        <span className="ssh-separator" />
        <button type="button" className="ssh-icon-button" title={t('上级目录')} aria-label={t('本地上级目录')} disabled={!connected || !has_parent} onClick={go_parent}>
          <ArrowUp size={14} aria-hidden="true" />
        </button>
        <button type="button" className="ssh-icon-button" title={t('刷新目录')} aria-label={t('刷新本地目录')} disabled={!connected} onClick={() => void load(path)}>
          <RefreshCw size={14} aria-hidden="true" />
        </button>
        <button
          type="button"
          className="ssh-icon-button"
          title={show_hidden ? t('隐藏点文件') : t('显示隐藏文件')}
          aria-label={show_hidden ? t('隐藏本地隐藏文件') : t('显示本地隐藏文件')}
          onClick={() => set_show_hidden((v) => !v)}
        >
          {show_hidden ? <EyeOff size={14} aria-hidden="true" /> : <Eye size={14} aria-hidden="true" />}
        </button>
      </div>
      <div className="ssh-location">{path ?? ''}</div>
      <PathRow
        t={t}
        field_label={t('本地路径')}
        recent_label={t('最近本地目录')}
        filter_label={t('筛选本地文件')}
        pane={pane}
        connected={connected}
        active={active}
        filter={filter}
        on_filter={set_filter}
      />
      <EntryTable
        t={t}
        locale={locale}
        label={t('本地目录内容')}
        heads={
          <>
            <th>{t('名称')}</th>
            <th>{t('类型')}</th>
            <th>{t('大小')}</th>
            <th>{t('修改时间')}</th>
          </>
        }
        parent_label={has_parent ? t('本地上级目录') : null}
        pane={pane}
        shown={shown}
        on_open={open_folder}
        on_parent={go_parent}
        on_menu={open_menu}
        loading_text={t('正在读取本地目录…')}
        recover={() => void load(path)}
        recover_label={t('重试')}
      />
      <Footer t={t} listing={listing} on_more={() => void load(path, listing.cursor)} />
      {menu ? <PopupMenu position={menu.point} label={t('本地文件操作')} actions={actions} on_close={() => set_menu(null)} /> : null}
    </section>
  );
}
