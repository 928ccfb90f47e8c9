// @vitest-environment jsdom
import { afterEach, describe, expect, it } from 'vitest';
import {
  breadcrumbs,
  clean_recent,
  click_selection,
  eligible_names,
  format_size,
  load_recent,
  local_join,
  local_parent,
  NO_SELECTION,
  RECENT_EVENT,
  recent_key_remote,
  remember_recent,
  remote_join,
  remote_parent,
  select_only,
  sort_entries,
  strip_long_prefix,
  visible_entries,
  type DirectoryEntry,
} from './files';

const file = (name: string, size: number | null = 1, modified_at: string | null = null): DirectoryEntry => ({ name, kind: 'file', size, modified_at });
const dir = (name: string): DirectoryEntry => ({ name, kind: 'directory', size: null, modified_at: null });

describe('remote order', () => {
  const entries = [file('file10', 5), file('file2', 5), dir('zeta'), file('big', 900), { name: 'link', kind: 'symlink', size: 3, modified_at: null } as DirectoryEntry, dir('Alpha'), file('none', null)];

  it.each([
    ['name', 'asc', ['Alpha', 'zeta', 'big', 'file2', 'file10', 'link', 'none']],
    ['name', 'desc', ['zeta', 'Alpha', 'none', 'link', 'file10', 'file2', 'big']],
    ['size', 'desc', ['Alpha', 'zeta', 'big', 'file2', 'file10', 'link', 'none']],
    ['size', 'asc', ['Alpha', 'zeta', 'none', 'link', 'file2', 'file10', 'big']],
    ['kind', 'asc', ['Alpha', 'zeta', 'big', 'file2', 'file10', 'none', 'link']],
  ] as const)('by %s %s', (key, direction, names) => {
    expect(sort_entries(entries, key, direction, 'en').map((e) => e.name)).toEqual(names);
  });

  it('hides dot files unless shown and filters by lower-cased trimmed text', () => {
    const list = [file('.bashrc'), file('Notes.TXT'), file('other')];
    expect(visible_entries(list, false, '  notes ').map((e) => e.name)).toEqual(['Notes.TXT']);
    expect(visible_entries(list, false, '').map((e) => e.name)).toEqual(['Notes.TXT', 'other']);
    expect(visible_entries(list, true, 'BASH').map((e) => e.name)).toEqual(['.bashrc']);
  });
});

describe('selection', () => {
  const shown = ['a', 'b', 'c', 'd'];
  it('ranges from the anchor with Shift, adds with Ctrl+Shift, toggles with Ctrl', () => {
    let s = click_selection(NO_SELECTION, 'b', shown, false, false);
    expect(s).toEqual({ names: ['b'], anchor: 'b' });
    s = click_selection(s, 'd', shown, true, false);
    expect(s).toEqual({ names: ['b', 'c', 'd'], anchor: 'b' });
    s = click_selection(s, 'a', shown, true, false);
    expect(s.names).toEqual(['a', 'b']);
    s = click_selection(s, 'd', shown, false, true);
    expect(s).toEqual({ names: ['a', 'b', 'd'], anchor: 'd' });
    s = click_selection(s, 'b', shown, false, true);
    expect(s.names).toEqual(['a', 'd']);
    s = click_selection({ names: ['..', 'a'], anchor: 'd' }, 'c', shown, true, true);
    expect(s).toEqual({ names: ['a', 'c', 'd'], anchor: 'd' });
  });

  it('never anchors on ".." and Shift without an anchor selects the one clicked', () => {
    const parent = select_only('..');
    expect(parent).toEqual({ names: ['..'], anchor: null });
    expect(click_selection(parent, 'c', shown, true, false)).toEqual({ names: ['c'], anchor: 'c' });
    expect(click_selection({ names: ['a'], anchor: 'a' }, '..', shown, false, true)).toEqual({ names: ['a'], anchor: null });
  });

  it('counts only loaded files and folders as transferable', () => {
    const entries = [file('f'), dir('d'), { name: 'l', kind: 'symlink', size: 1, modified_at: null } as DirectoryEntry];
    expect(eligible_names(['f', 'd', 'l', '..', 'gone'], entries)).toEqual(['f', 'd']);
  });
});

describe('paths', () => {
  it.each([
    ['/', '/'],
    ['/home', '/'],
    ['/home/u/docs', '/home/u'],
    ['relative', '/'],
  ])('remote parent of %s is %s', (path, parent) => {
    expect(remote_parent(path)).toBe(parent);
  });

  it('joins remote names', () => {
    expect(remote_join('/', 'a')).toBe('/a');
    expect(remote_join('/home/u', 'a')).toBe('/home/u/a');
  });

  it.each([
    ['/', { folded: [], shown: [] }],
    ['~', { folded: [], shown: [] }],
    ['/home', { folded: [], shown: [{ name: 'home', path: '/home' }] }],
    [
      '/a/b/c/d',
      {
        folded: [
          { name: 'a', path: '/a' },
          { name: 'b', path: '/a/b' },
        ],
        shown: [
          { name: 'c', path: '/a/b/c' },
          { name: 'd', path: '/a/b/c/d' },
        ],
      },
    ],
  ])('breadcrumbs of %s', (path, crumbs) => {
    expect(breadcrumbs(path)).toEqual(crumbs);
  });

  it.each([
    ['\\\\?\\C:\\Users', 'C:\\Users'],
    ['\\\\?\\UNC\\srv\\share\\x', '\\\\srv\\share\\x'],
    ['/home/u', '/home/u'],
  ])('strips the long-path prefix of %s', (path, shown) => {
    expect(strip_long_prefix(path)).toBe(shown);
  });

  it.each([
    ['C:\\', 'C:\\'],
    ['C:\\Users\\u', 'C:\\Users'],
    ['C:\\Users', 'C:\\'],
    ['\\\\srv\\share', '\\\\srv\\share'],
    ['\\\\srv\\share\\', '\\\\srv\\share'],
    ['\\\\srv\\share\\dir', '\\\\srv\\share'],
    ['/', '/'],
    ['/home/u/', '/home'],
    ['/home', '/'],
  ])('local parent of %s is %s', (path, parent) => {
    expect(local_parent(path)).toBe(parent);
  });

  it('joins local names with the path\'s own separator', () => {
    expect(local_join('C:\\Users', 'a')).toBe('C:\\Users\\a');
    expect(local_join('C:\\', 'a')).toBe('C:\\a');
    expect(local_join('/home/u', 'a')).toBe('/home/u/a');
    expect(local_join('/', 'a')).toBe('/a');
  });

  it.each([
    [null, '-'],
    [0, '0 B'],
    [1023, '1023 B'],
    [1536, '1.5 KB'],
    [5 * 1024 * 1024, '5.0 MB'],
    [3 * 1024 ** 3, '3.0 GB'],
  ])('size %j shows %s', (size, text) => {
    expect(format_size(size)).toBe(text);
  });
});

describe('recent folders', () => {
  afterEach(() => localStorage.clear());

  it('cleans stored lists: kinds of path, control characters, duplicates, at most 8', () => {
    expect(clean_recent('x', true)).toEqual([]);
    expect(clean_recent(['/a', 'rel', 'C:/W', '\\\\srv\\share\\x', '/b\u0007', 42, 'c:\\w', '/a'], true)).toEqual(['/a', 'C:/W', '\\\\srv\\share\\x']);
    expect(clean_recent(['/a', 'C:/W'], false)).toEqual(['/a']);
    expect(clean_recent(Array.from({ length: 12 }, (_, i) => `/p${i}`), false)).toHaveLength(8);
  });

  it('remembers the newest form first, announces it, and keeps remote lists absolute', () => {
    const announced: unknown[] = [];
    const listener = (e: Event) => announced.push((e as CustomEvent).detail);
    window.addEventListener(RECENT_EVENT, listener);
    remember_recent('k', true, 'c:\\work', []);
    expect(remember_recent('k', true, 'C:/Work', [])).toEqual(['C:/Work']);
    expect(JSON.parse(localStorage.getItem('k') ?? '')).toEqual(['C:/Work']);
    expect(announced.at(-1)).toEqual({ key: 'k', paths: ['C:/Work'] });
    const key = recent_key_remote('id/1');
    expect(key).toBe('pelda.ssh.recent-directories:remote:id%2F1');
    expect(remember_recent(key, false, '~', ['/held'])).toEqual(['/held']);
    window.removeEventListener(RECENT_EVENT, listener);
  });

  it('treats unreadable storage as unreadable and remembers over the held list', () => {
    localStorage.setItem('k', '{broken');
    expect(load_recent('k', false)).toBeNull();
    expect(remember_recent('k', false, '/new', ['/held'])).toEqual(['/new', '/held']);
  });
});
