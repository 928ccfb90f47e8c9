import type { DataNode } from './data-node';

// What the structure preview shows of a value, whether the value lives in the page or, for a large
// document, in the worker that read it: there only the entries in sight are fetched.

/** Entries a branch shows at first, and how many more each time its end comes into view. */
export const CHUNK = 50;

export interface TreeLeaf {
  text: string;
  tone: string;
}

export interface TreeEntry {
  name: string;
  item: TreeItem;
}

export interface TreeItem {
  kind: DataNode['kind'];
  /** Entries of an object or array; 0 for a leaf. */
  count: number;
  leaf?: TreeLeaf;
  /** Entries from..to when they are at hand, else null. */
  entries(from: number, to: number): TreeEntry[] | null;
  /** Entries from..to, fetched from where the value lives. */
  load(from: number, to: number): Promise<TreeEntry[]>;
}

export function leaf_text(node: DataNode): TreeLeaf {
  switch (node.kind) {
    case 'string':
      return { text: JSON.stringify(node.value), tone: 'is-string' };
    case 'number':
      return { text: node.text, tone: 'is-number' };
    case 'boolean':
      return { text: String(node.value), tone: 'is-boolean' };
    default:
      return { text: 'null', tone: 'is-null' };
  }
}

function count_of(node: DataNode): number {
  return node.kind === 'object' ? node.entries.length : node.kind === 'array' ? node.items.length : 0;
}

function entries_of(node: DataNode, from: number, to: number): { name: string; node: DataNode }[] {
  if (node.kind === 'object') return node.entries.slice(from, to).map((entry) => ({ name: entry.key, node: entry.value }));
  if (node.kind === 'array') return node.items.slice(from, to).map((item, index) => ({ name: String(from + index), node: item }));
  return [];
}

// One item per value, so that a tree re-rendered with the same value skips its unchanged branches.
const local_items = new WeakMap<DataNode, TreeItem>();

/** A value held in the page. */
export function local_item(node: DataNode): TreeItem {
  let item = local_items.get(node);
  if (!item) {
    const branch = node.kind === 'object' || node.kind === 'array';
    item = {
      kind: node.kind,
      count: count_of(node),
      leaf: branch ? undefined : leaf_text(node),
      entries: (from, to) => entries_of(node, from, to).map((entry) => ({ name: entry.name, item: local_item(entry.node) })),
      load: async (from, to) => item!.entries(from, to) ?? [],
    };
    local_items.set(node, item);
  }
  return item;
}

/** A value as the worker describes it: plain data that crosses between threads. */
export interface Summary {
  kind: DataNode['kind'];
  count: number;
  leaf?: TreeLeaf;
  /** The first entries of a branch that opens at once, so that it shows without another round trip. */
  first?: { name: string; summary: Summary }[];
}

// The root and its direct children open at first.
const OPEN_BELOW = 2;

export function summarize(node: DataNode, depth: number): Summary {
  const branch = node.kind === 'object' || node.kind === 'array';
  if (!branch) return { kind: node.kind, count: 0, leaf: leaf_text(node) };
  const summary: Summary = { kind: node.kind, count: count_of(node) };
  if (depth < OPEN_BELOW) summary.first = summarize_entries(node, [], 0, CHUNK, depth + 1);
  return summary;
}

/** Entries from..to of the branch at `path` (indexes of entries from `root`), summarised. */
export function summarize_entries(root: DataNode, path: number[], from: number, to: number, depth = path.length + 1) {
  let node: DataNode | undefined = root;
  for (const index of path) {
    if (!node) break;
    node = node.kind === 'object' ? node.entries[index]?.value : node.kind === 'array' ? node.items[index] : undefined;
  }
  return node ? entries_of(node, from, to).map((entry) => ({ name: entry.name, summary: summarize(entry.node, depth) })) : [];
}

export type FetchEntries = (path: number[], from: number, to: number) => Promise<{ name: string; summary: Summary }[]>;

/** A value read by the worker; `fetch` asks it for entries not sent yet, which are kept once fetched. */
export function remote_item(summary: Summary, path: number[], fetch: FetchEntries): TreeItem {
  let known: TreeEntry[] | undefined;
  const have = () => (known ??= make(summary.first ?? [], 0));
  const make = (list: { name: string; summary: Summary }[], from: number) =>
    list.map((entry, index) => ({ name: entry.name, item: remote_item(entry.summary, [...path, from + index], fetch) }));
  const entries = (from: number, to: number) => (to <= have().length ? have().slice(from, to) : null);
  return {
    kind: summary.kind,
    count: summary.count,
    leaf: summary.leaf,
    entries,
    load: async (from, to) => {
      const start = have().length;
      if (to > start) {
        const more = make(await fetch(path, start, to), start);
        // Another load may have added the same entries meanwhile.
        if (have().length === start) known = [...have(), ...more];
      }
      return entries(from, to) ?? [];
    },
  };
}
