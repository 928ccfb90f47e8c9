// Listing rules of the SSH page's file panes: order, selection, remote and local paths,
// breadcrumbs, sizes, times and the recent-folder lists.
import { tk } from '../../i18n/translate';
import { read_setting, remove_setting, write_setting } from '../../lib/storage';

export type EntryKind = 'file' | 'directory' | 'symlink' | 'other';

export interface DirectoryEntry {
  name: string;
  kind: EntryKind;
  size: number | null;
  modified_at: string | null;
}

export interface DirectoryPage {
  canonical_path: string;
  entries: DirectoryEntry[];
  next_cursor: unknown;
  capped: boolean;
}

export type SortKey = 'name' | 'kind' | 'size' | 'modified_at';
export type SortDirection = 'asc' | 'desc';
export const PARENT = '..';
export const TRANSFER_BATCH_LIMIT = 100;

function collator(locale?: string) {
  return new Intl.Collator(locale, { numeric: true });
}

/** Hidden and filter rules shared by both panes. */
export function visible_entries(entries: readonly DirectoryEntry[], show_hidden: boolean, filter: string): DirectoryEntry[] {
  const needle = filter.trim().toLowerCase();
  return entries.filter((e) => (show_hidden || !e.name.startsWith('.')) && e.name.toLowerCase().includes(needle));
}

/** Folders first, then the sort key (reversed when descending), ties by name ascending. */
export function sort_entries(entries: readonly DirectoryEntry[], key: SortKey, direction: SortDirection, locale?: string): DirectoryEntry[] {
  const names = collator(locale);
  const texts = new Intl.Collator(locale);
  const by_key = (a: DirectoryEntry, b: DirectoryEntry): number => {
    switch (key) {
      case 'name':
        return names.compare(a.name, b.name);
      case 'kind':
        return texts.compare(a.kind, b.kind) || names.compare(a.name, b.name);
      case 'size':
        return (a.size ?? -1) - (b.size ?? -1);
      case 'modified_at':
        return (a.modified_at ?? '').localeCompare(b.modified_at ?? '', locale);
    }
  };
  return [...entries].sort((a, b) => {
    const folders = Number(b.kind === 'directory') - Number(a.kind === 'directory');
    if (folders) return folders;
    const order = by_key(a, b);
    if (order) return direction === 'desc' ? -order : order;
    return names.compare(a.name, b.name);
  });
}

export function kind_label(kind: string): string {
  if (kind === 'directory') return tk('文件夹');
  if (kind === 'symlink') return tk('符号链接');
  if (kind === 'file') return tk('文件');
  return tk('其他');
}

// ---- selection ------------------------------------------------------------------------------

export interface FileSelection {
  names: string[];
  anchor: string | null;
}

export const NO_SELECTION: FileSelection = { names: [], anchor: null };

export function select_only(name: string): FileSelection {
  return { names: [name], anchor: name === PARENT ? null : name };
}

/** A click on `name` among the `shown` names, with Shift and Ctrl/Cmd as pressed. */
export function click_selection(selection: FileSelection, name: string, shown: readonly string[], shift: boolean, ctrl: boolean): FileSelection {
  const { anchor } = selection;
  if (shift && anchor !== null && shown.includes(anchor) && shown.includes(name)) {
    const a = shown.indexOf(anchor);
    const b = shown.indexOf(name);
    const range = shown.slice(Math.min(a, b), Math.max(a, b) + 1);
    if (!ctrl) return { names: range, anchor };
    const merged = selection.names.filter((n) => n !== PARENT);
    for (const n of range) if (!merged.includes(n)) merged.push(n);
    return { names: merged, anchor };
  }
  const next_anchor = name === PARENT ? null : name;
  if (ctrl) {
    const without = selection.names.filter((n) => n !== PARENT && n !== name);
    const names = selection.names.includes(name) || name === PARENT ? without : [...without, name];
    return { names, anchor: next_anchor };
  }
  return { names: [name], anchor: next_anchor };
}

/** Selected names that can be transferred: loaded files and folders only. */
export function eligible_names(selection: readonly string[], entries: readonly DirectoryEntry[]): string[] {
  return selection.filter((name) => entries.some((e) => e.name === name && (e.kind === 'file' || e.kind === 'directory')));
}

export function whole_selection_eligible(selection: readonly string[], entries: readonly DirectoryEntry[]): boolean {
  return selection.length > 0 && eligible_names(selection, entries).length === selection.length;
}

// ---- remote paths ---------------------------------------------------------------------------

export const is_absolute_remote = (path: string) => path.startsWith('/');

export function remote_parent(path: string): string {
  if (path === '/') return '/';
  const at = path.lastIndexOf('/');
  return at <= 0 ? '/' : path.slice(0, at);
}

export function remote_join(path: string, name: string): string {
  return path === '/' ? `/${name}` : `${path}/${name}`;
}

export interface Crumb {
  name: string;
  path: string;
}

/** The ancestors folded behind "…" and the (at most two) last segments shown as buttons. */
export function breadcrumbs(path: string): { folded: Crumb[]; shown: Crumb[] } {
  if (!is_absolute_remote(path) || path === '/') return { folded: [], shown: [] };
  const segments = path.split('/').filter(Boolean);
  const crumbs = segments.map((name, i) => ({ name, path: `/${segments.slice(0, i + 1).join('/')}` }));
  const cut = Math.max(0, crumbs.length - 2);
  return { folded: crumbs.slice(0, cut), shown: crumbs.slice(cut) };
}

// ---- local paths ----------------------------------------------------------------------------

const UNC_LONG = '\\\\?\\UNC\\';
const DRIVE_LONG = /^\\\\\?\\[A-Za-z]:\\/;
const DRIVE_ROOT = /^[A-Za-z]:[\\/]/;
const UNC_ROOT = /^\\\\[^\\/]+\\[^\\/]+/;

export function strip_long_prefix(path: string): string {
  if (path.startsWith(UNC_LONG)) return `\\\\${path.slice(UNC_LONG.length)}`;
  if (DRIVE_LONG.test(path)) return path.slice(4);
  return path;
}

export function local_root(path: string): string {
  const drive = DRIVE_ROOT.exec(path);
  if (drive) return drive[0];
  const unc = UNC_ROOT.exec(path);
  if (unc) return unc[0];
  return '/';
}

const trim_separators = (text: string) => text.replace(/[\\/]+$/, '');

export function local_parent(path: string): string {
  const root = local_root(path);
  const trimmed = trim_separators(path);
  if (trimmed.length <= trim_separators(root).length) return root;
  const at = Math.max(trimmed.lastIndexOf('/'), trimmed.lastIndexOf('\\'));
  return at >= root.length ? trimmed.slice(0, at) : root;
}

export function local_join(path: string, name: string): string {
  const separator = path.includes('\\') ? '\\' : '/';
  return path.endsWith(separator) ? `${path}${name}` : `${path}${separator}${name}`;
}

export const local_at_root = (path: string) => local_parent(path) === path;

// ---- sizes and times ------------------------------------------------------------------------

export function format_size(size: number | null | undefined): string {
  if (size === null || size === undefined || !Number.isFinite(size)) return '-';
  if (size < 1024) return `${size} B`;
  if (size < 1024 ** 2) return `${(size / 1024).toFixed(1)} KB`;
  if (size < 1024 ** 3) return `${(size / 1024 ** 2).toFixed(1)} MB`;
  return `${(size / 1024 ** 3).toFixed(1)} GB`;
}

export function format_modified(text: string | null, locale?: string): { short: string; full: string } {
  const date = text ? new Date(text) : null;
  if (!date || Number.isNaN(date.getTime())) return { short: '-', full: '' };
  const short = date.toLocaleString(locale, { year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', hour12: false });
  return { short, full: date.toLocaleString(locale) };
}

// ---- recent folders -------------------------------------------------------------------------

export const RECENT_LIMIT = 8;
export const RECENT_EVENT = 'pelda:ssh-directory-history';
const RECENT_PREFIX = 'pelda.ssh.recent-directories:';

export const recent_key_local = () => `${RECENT_PREFIX}local`;
export const recent_key_remote = (connection_id: string) => `${RECENT_PREFIX}remote:${encodeURIComponent(connection_id)}`;

const WINDOWS_ITEM = /^(?:[A-Za-z]:[\\/]|\\\\[^\\/]+\\[^\\/]+)/;

function keeps(item: unknown, local: boolean): item is string {
  if (typeof item !== 'string' || item.length > 4096 || /[\u0000-\u001f\u007f]/.test(item)) return false;
  return item.startsWith('/') || (local && WINDOWS_ITEM.test(item));
}

export function compare_form(path: string): string {
  return /^(?:[A-Za-z]:|\\\\)/.test(path) ? path.replace(/\//g, '\\').toLowerCase() : path;
}

export function clean_recent(value: unknown, local: boolean): string[] {
  if (!Array.isArray(value)) return [];
  const out: string[] = [];
  const seen = new Set<string>();
  for (const item of value) {
    if (!keeps(item, local)) continue;
    const form = compare_form(item);
    if (seen.has(form)) continue;
    seen.add(form);
    out.push(item);
    if (out.length === RECENT_LIMIT) break;
  }
  return out;
}

/** The stored list, or null when it cannot be parsed. */
export function load_recent(key: string, local: boolean): string[] | null {
  const text = read_setting(key);
  if (text === null) return [];
  try {
    return clean_recent(JSON.parse(text), local);
  } catch {
    return null;
  }
}

export function store_recent(key: string, paths: string[]): void {
  if (paths.length) write_setting(key, JSON.stringify(paths));
  else remove_setting(key);
  window.dispatchEvent(new CustomEvent(RECENT_EVENT, { detail: { key, paths } }));
}

/** Puts `path` first in the list of `key`; `held` stands in when the stored list is unreadable. */
export function remember_recent(key: string, local: boolean, path: string, held: string[]): string[] {
  if (clean_recent([path], local).length === 0) return held;
  const stored = load_recent(key, local) ?? held;
  const form = compare_form(path);
  const next = [path, ...stored.filter((p) => compare_form(p) !== form)].slice(0, RECENT_LIMIT);
  store_recent(key, next);
  return next;
}
