// The hybrid view's reading of the text: blocks over several lines, the prefix of one line, and
// the inline rules. Pure: the editor turns the answers into decorations for the visible lines.
import { Lexer, type Token } from 'marked';

export type BlockKind = 'frontmatter' | 'code' | 'math' | 'mermaid' | 'callout' | 'table' | 'setext' | 'indented';
export type Alignment = 'left' | 'center' | 'right';

export interface Block {
  kind: BlockKind;
  /** Line numbers from 1, both included. */
  from: number;
  to: number;
  language?: string;
  source?: string;
  variant?: string;
  title?: string;
  body?: string[];
  rows?: string[][];
  align?: Alignment[];
  level?: number;
}

export interface Heading {
  level: number;
  text: string;
  line: number;
}

export interface Found<T> {
  line: number;
  value: T;
}

export interface Scan {
  /** Lines of the scanned text. */
  count: number;
  /** In line order; no two share a line. */
  blocks: Block[];
  /** The line of an unclosed fence, which takes every later line; Infinity without one. */
  swallowed: number;
  found_references: Found<[string, string]>[];
  found_footnotes: Found<string>[];
  /** ATX headings outside blocks, for the table of contents. */
  headings: Heading[];
  /** Reference definitions: lower-cased label to target. */
  references: ReadonlyMap<string, string>;
  footnotes: ReadonlySet<string>;
}

const FENCE = /^```\s*([^\s`]*)\s*$/;
const CALLOUT = /^\s*>\s*\[!([A-Za-z]+)\]\s*(.*)$/;
const COLON_OPEN = /^(:{3,})\s*([A-Za-z][\w-]*)\s*(.*)$/;
const COLON_CLOSE = /^\s*:{3,}\s*$/;
const DELIMITER_CELL = /^:?-{3,}:?$/;
const INDENTED = /^(?: {4}|\t)\S/;
const REFERENCE = /^ {0,3}\[([^\]]+)\]:\s*<?([^\s>]+)>?(?:\s+(?:"[^"]*"|'[^']*'|\([^)]*\)))?\s*$/;
const FOOTNOTE_DEF = /^ {0,3}\[\^([^\]\s]+)\]:\s*\S/;
const ATX = /^(#{1,6})[ \t]+(.*?)(?:[ \t]+#+)?[ \t]*$/;

/** Cells of one table row; "\|" is a literal bar. */
export function table_cells(line: string): string[] {
  let text = line.trim();
  if (text.startsWith('|')) text = text.slice(1);
  if (text.endsWith('|') && !text.endsWith('\\|')) text = text.slice(0, -1);
  return text.split(/(?<!\\)\|/).map((cell) => cell.replace(/\\\|/g, '|').trim());
}

function delimiter_row(line: string): Alignment[] | null {
  if (!line.includes('-')) return null;
  const cells = table_cells(line);
  if (cells.length < 2 || !cells.every((cell) => DELIMITER_CELL.test(cell))) return null;
  return cells.map((cell) => (cell.startsWith(':') && cell.endsWith(':') ? 'center' : cell.endsWith(':') ? 'right' : 'left'));
}

function fence_kind(language: string): { kind: BlockKind; language: string } {
  const lower = language.toLowerCase();
  if (lower === 'math' || lower === 'katex' || lower === 'latex') return { kind: 'math', language };
  if (lower === 'mermaid' || lower === 'flow' || lower === 'seq') return { kind: 'mermaid', language: lower };
  return { kind: 'code', language };
}

const is_blank = (line: string) => line.trim() === '';

/** Line `n` (from 1) of a text. */
export type LineAt = (n: number) => string;

interface Window {
  blocks: Block[];
  references: Found<[string, string]>[];
  footnotes: Found<string>[];
  headings: Heading[];
  swallowed: number;
  /** The line the walk stopped at: `count + 1`, or a line where `stop` agreed. */
  end: number;
}

/**
 * The walk from line `start`, which must be a line where a step of the walk begins. `stop(n)` is
 * asked at every later step; a true answer ends the walk before line n.
 */
function walk(at: LineAt, count: number, start: number, stop: (n: number) => boolean): Window {
  const out: Window = { blocks: [], references: [], footnotes: [], headings: [], swallowed: Infinity, end: count + 1 };
  let n = start;
  if (n === 1 && count > 0 && at(1).trim() === '---') {
    for (let end = 2; end <= count; end += 1) {
      const text = at(end).trim();
      if (text === '---' || text === '...') {
        out.blocks.push({ kind: 'frontmatter', from: 1, to: end });
        n = end + 1;
        break;
      }
    }
  }
  const add = (block: Block) => {
    out.blocks.push(block);
    n = block.to + 1;
  };
  const inner = (from: number, to: number) => {
    const lines: string[] = [];
    for (let k = from; k <= to; k += 1) lines.push(at(k));
    return lines;
  };

  for (; n <= count; ) {
    if (n > start && stop(n)) {
      out.end = n;
      return out;
    }
    const line = at(n);
    const first = line.charCodeAt(0);

    if (first === 96 /* ` */ && line.startsWith('```')) {
      const open = FENCE.exec(line);
      if (open) {
        let end = n + 1;
        while (end <= count && !FENCE.test(at(end))) end += 1;
        if (end > count) {
          out.swallowed = n;
          return out;
        }
        const { kind, language } = fence_kind(open[1]);
        add({ kind, from: n, to: end, language, source: inner(n + 1, end - 1).join('\n') });
        continue;
      }
    }

    if (line.includes('>')) {
      const callout = CALLOUT.exec(line);
      if (callout) {
        let end = n;
        const body: string[] = [];
        while (end + 1 <= count) {
          const next = /^\s*> ?(.*)$/.exec(at(end + 1));
          if (!next || is_blank(next[1])) break;
          body.push(next[1]);
          end += 1;
        }
        add({ kind: 'callout', from: n, to: end, variant: callout[1], title: callout[2].trim(), body });
        continue;
      }
    }

    if (first === 58 /* : */) {
      const open = COLON_OPEN.exec(line);
      if (open) {
        let end = n + 1;
        while (end <= count && !COLON_CLOSE.test(at(end))) end += 1;
        const body = inner(n + 1, end > count ? count : end - 1).map((text) => text.replace(/^\s+/, ''));
        add({ kind: 'callout', from: n, to: Math.min(end, count), variant: open[2], title: open[3].trim(), body });
        continue;
      }
    }

    if (line.includes('$$') && line.trim() === '$$') {
      let end = n + 1;
      while (end <= count && at(end).trim() !== '$$') end += 1;
      if (end <= count) {
        add({ kind: 'math', from: n, to: end, source: inner(n + 1, end - 1).join('\n') });
        continue;
      }
    }

    if (line.includes('|') && n < count) {
      const align = delimiter_row(at(n + 1));
      if (align) {
        const rows = [table_cells(line)];
        let end = n + 1;
        while (end + 1 <= count && at(end + 1).includes('|') && !is_blank(at(end + 1))) {
          end += 1;
          rows.push(table_cells(at(end)));
        }
        add({ kind: 'table', from: n, to: end, rows, align });
        continue;
      }
    }

    if (n < count && !is_blank(line)) {
      const under = at(n + 1);
      const trimmed = line.trim();
      const level = /^=+\s*$/.test(under) ? 1 : /^-+\s*$/.test(under) ? 2 : 0;
      if (level && !/^[-=]+$/.test(trimmed) && !trimmed.startsWith('|')) {
        add({ kind: 'setext', from: n, to: n + 1, level });
        continue;
      }
    }

    if ((first === 32 || first === 9) && INDENTED.test(line) && (n === 1 || is_blank(at(n - 1)))) {
      let end = n;
      while (end + 1 <= count && INDENTED.test(at(end + 1))) end += 1;
      add({ kind: 'indented', from: n, to: end });
      continue;
    }

    if (first === 91 /* [ */ || first === 32) {
      const footnote = FOOTNOTE_DEF.exec(line);
      if (footnote) out.footnotes.push({ line: n, value: footnote[1] });
      else {
        const reference = REFERENCE.exec(line);
        if (reference) out.references.push({ line: n, value: [reference[1].trim().toLowerCase(), reference[2]] });
      }
    } else if (first === 35 /* # */) {
      const heading = ATX.exec(line);
      if (heading) out.headings.push({ level: heading[1].length, text: heading[2], line: n });
    }
    n += 1;
  }
  return out;
}

function finish(count: number, blocks: Block[], swallowed: number, refs: Found<[string, string]>[], notes: Found<string>[], headings: Heading[]): Scan {
  let references: Map<string, string> | null = null;
  let footnotes: Set<string> | null = null;
  return {
    count,
    blocks,
    swallowed,
    found_references: refs,
    found_footnotes: notes,
    headings,
    // Built when first asked for: most edits never look them up.
    get references() {
      references ??= new Map(refs.map((found) => found.value));
      return references;
    },
    get footnotes() {
      footnotes ??= new Set(notes.map((found) => found.value));
      return footnotes;
    },
  };
}

/** Index of the first entry whose `key` is at least `line` (entries in line order). */
function first_at<T>(list: readonly T[], line: number, key: (item: T) => number): number {
  let low = 0;
  let high = list.length;
  while (low < high) {
    const mid = (low + high) >> 1;
    if (key(list[mid]) < line) low = mid + 1;
    else high = mid;
  }
  return low;
}

/** The block that holds line `n`, if any. */
export function block_at(scan: Scan, n: number): Block | null {
  const index = first_at(scan.blocks, n, (block) => block.to);
  const block = scan.blocks[index];
  return block && block.from <= n ? block : null;
}

/**
 * One walk over the lines. A block takes its lines from every later rule; an unclosed fence takes
 * every line after it and gives no block.
 */
export function scan_blocks(lines: readonly string[]): Scan {
  return scan_text((n) => lines[n - 1], lines.length);
}

export function scan_text(at: LineAt, count: number): Scan {
  const found = walk(at, count, 1, () => false);
  return finish(count, found.blocks, found.swallowed, found.references, found.footnotes, found.headings);
}

/** Where a step of the walk began in this scan. */
function step_starts_at(scan: Scan, n: number): boolean {
  if (n > scan.count) return n === scan.count + 1;
  if (n >= scan.swallowed) return n === scan.swallowed;
  const block = block_at(scan, n);
  return !block || block.from === n;
}

/**
 * The scan after the old text's lines from `from` on changed and became `from`..`new_to`: walks again from
 * the step before the change until the walk is back in step with the old scan, and keeps the rest.
 */
export function rescan(old: Scan, at: LineAt, count: number, from: number, new_to: number): Scan {
  const delta = count - old.count;
  let start = Math.max(1, from - 1);
  for (const n of [start, from]) {
    const block = block_at(old, n);
    if (block) start = Math.min(start, block.from);
  }
  start = Math.min(start, old.swallowed);
  // Front matter depends on line 1 and on any line that might close it.
  if (start <= 2 || (old.count > 0 && old.blocks[0]?.kind !== 'frontmatter' && at(1).trim() === '---')) return scan_text(at, count);
  while (start > 1 && !step_starts_at(old, start)) start -= 1;

  const found = walk(at, count, start, (n) => n >= new_to + 2 && step_starts_at(old, n - delta));
  const resume_old = found.end - delta;
  const swallowed = found.swallowed !== Infinity ? found.swallowed : found.end <= count ? (old.swallowed === Infinity ? Infinity : old.swallowed + delta) : Infinity;
  return finish(
    count,
    splice_lines(old.blocks, found.blocks, start, resume_old, delta, (b) => b.from, (b, d) => ({ ...b, from: b.from + d, to: b.to + d })),
    swallowed,
    splice_lines(old.found_references, found.references, start, resume_old, delta, (f) => f.line, (f, d) => ({ ...f, line: f.line + d })),
    splice_lines(old.found_footnotes, found.footnotes, start, resume_old, delta, (f) => f.line, (f, d) => ({ ...f, line: f.line + d })),
    splice_lines(old.headings, found.headings, start, resume_old, delta, (h) => h.line, (h, d) => ({ ...h, line: h.line + d })),
  );
}

/**
 * `list` with its entries from line `start` up to old line `resume` replaced by `found`, and the
 * later ones moved by `delta` lines. Typing inside a line usually changes nothing here: the
 * same list is then kept, so a keystroke copies nothing of a large document.
 */
function splice_lines<T>(list: T[], found: T[], start: number, resume: number, delta: number, line: (item: T) => number, move: (item: T, delta: number) => T): T[] {
  const from = first_at(list, start, line);
  const to = first_at(list, resume, line);
  const same = to - from === found.length && found.every((item, i) => JSON.stringify(item) === JSON.stringify(list[from + i]));
  if (same && delta === 0) return list;
  const tail = list.slice(to);
  return [...list.slice(0, from), ...found, ...(delta === 0 ? tail : tail.map((item) => move(item, delta)))];
}

function heading_at(line: string, n: number): Heading | null {
  if (line.charCodeAt(0) !== 35) return null;
  const match = ATX.exec(line);
  return match && match[2] !== '' ? { level: match[1].length, text: match[2], line: n } : null;
}

/** The outline: every line of the text that reads as an ATX heading. */
export function outline_of(lines: readonly string[]): Heading[] {
  const out: Heading[] = [];
  lines.forEach((line, index) => {
    const heading = heading_at(line, index + 1);
    if (heading) out.push(heading);
  });
  return out;
}

/**
 * The outline after the old text's lines `from`..`old_to` became `from`..`new_to`: only those lines
 * are read again. Typing outside a heading keeps the same list, so the page need not redraw it.
 */
export function update_outline(old: Heading[], at: LineAt, from: number, old_to: number, new_to: number): Heading[] {
  const found: Heading[] = [];
  for (let n = from; n <= new_to; n += 1) {
    const heading = heading_at(at(n), n);
    if (heading) found.push(heading);
  }
  return splice_lines(old, found, from, old_to + 1, new_to - old_to, (h) => h.line, (h, d) => ({ ...h, line: h.line + d }));
}

// ---- one line ---------------------------------------------------------------------------------

export type Range = [number, number];

export interface LinePrefix {
  /** The line ends at the first rule (reference or footnote definition, rule, TOC, page break). */
  stop: 'reference' | 'rule' | 'toc' | 'page-break' | 'footnote' | null;
  /** Ranges hidden off the active line. */
  hidden: Range[];
  classes: string[];
  quote_depth: number;
  list_depth: number;
  heading: number;
  task: { from: number; to: number; checked: boolean; box: number } | null;
  list: { from: number; to: number; label: string } | null;
  /** Where the inline rules start. */
  content: number;
}

const THEMATIC = /^ {0,3}([*\-_])(?:[ \t]*\1){2,}[ \t]*$/;
const QUOTE = /^ {0,3}> ?/;
const TASK = /^([ \t]*)([-+*])([ \t]+)\[([ xX])\]([ \t]+|$)/;
const LIST = /^([ \t]*)([-+*]|\d+[.)])([ \t]+)/;

function white_width(text: string): number {
  let width = 0;
  for (const ch of text) width += ch === '\t' ? 4 : 1;
  return width;
}

/** The prefix rules of a line outside blocks; `tree_depth` is the quote nesting the parser saw. */
export function line_prefix(text: string, tree_depth = 0): LinePrefix {
  const out: LinePrefix = {
    stop: null,
    hidden: [],
    classes: [],
    quote_depth: 0,
    list_depth: 0,
    heading: 0,
    task: null,
    list: null,
    content: 0,
  };
  const whole = (stop: LinePrefix['stop'], cls?: string) => {
    out.stop = stop;
    out.hidden.push([0, text.length]);
    if (cls) out.classes.push(cls);
    return out;
  };
  if (REFERENCE.test(text) && !text.trimStart().startsWith('[^')) return whole('reference');
  if (THEMATIC.test(text)) return whole('rule', 'cm-md-horizontal-rule');
  const trimmed = text.trim();
  if (trimmed === '[TOC]' || trimmed === '[TOCM]') {
    out.stop = 'toc';
    return out;
  }
  if (/^\[={4,}\]$/.test(trimmed)) return whole('page-break', 'cm-md-page-break');
  if (FOOTNOTE_DEF.test(text)) return whole('footnote');

  let pos = 0;
  let depth = 0;
  const quotes = () => {
    for (let m = QUOTE.exec(text.slice(pos)); m; m = QUOTE.exec(text.slice(pos))) {
      out.hidden.push([pos, pos + m[0].length]);
      pos += m[0].length;
      depth += 1;
    }
  };
  quotes();
  const rest = text.slice(pos);
  const task = TASK.exec(rest);
  const list = task ? null : LIST.exec(rest);
  if (task) {
    const from = pos + task[1].length;
    const to = from + task[2].length + task[3].length + 3;
    out.task = { from, to, checked: task[4] !== ' ', box: to - 2 };
    out.list_depth = Math.ceil(white_width(task[1]) / 2);
    pos = to + task[5].length;
    out.classes.push('cm-md-list', 'cm-md-task');
  } else if (list) {
    const from = pos + list[1].length;
    const marker = list[2];
    out.list = { from, to: from + marker.length, label: /^\d/.test(marker) ? `${marker.slice(0, -1)}.` : '•' };
    out.list_depth = Math.ceil(white_width(list[1]) / 2);
    pos = from + marker.length + list[3].length;
    out.classes.push('cm-md-list');
    quotes();
  }
  out.quote_depth = Math.max(depth, tree_depth);
  if (out.quote_depth > 0) out.classes.unshift('cm-md-quote');

  const heading = /^(#{1,6})[ \t]/.exec(text.slice(pos));
  if (heading) {
    const level = heading[1].length;
    out.heading = level;
    out.classes.push('cm-md-heading', `cm-md-h${level}`);
    out.hidden.push([pos, pos + heading[0].length]);
    pos += heading[0].length;
    const closing = /[ \t]+#+[ \t]*$/.exec(text.slice(pos));
    if (closing) out.hidden.push([pos + closing.index, text.length]);
  }
  out.content = pos;
  return out;
}

// ---- inline rules -----------------------------------------------------------------------------

export type InlineWidget =
  | { type: 'math'; source: string }
  | { type: 'image'; src: string; alt: string; title: string }
  | { type: 'footnote'; label: string }
  | { type: 'text'; text: string; cls?: string };

export type Inline =
  | { kind: 'hide'; from: number; to: number }
  | { kind: 'mark'; from: number; to: number; cls: string; href?: string }
  | { kind: 'widget'; from: number; to: number; widget: InlineWidget };

export interface InlineContext {
  references: ReadonlyMap<string, string>;
  footnotes: ReadonlySet<string>;
}

const ENTITIES: Readonly<Record<string, string>> = {
  amp: '&',
  lt: '<',
  gt: '>',
  quot: '"',
  apos: "'",
  nbsp: '\u00a0',
  copy: '©',
  reg: '®',
  trade: '™',
  hellip: '…',
};

const EMOJI: Readonly<Record<string, string>> = {
  smile: '😄',
  smiley: '😃',
  heart: '❤️',
  '+1': '👍',
  thumbsup: '👍',
  tada: '🎉',
  rocket: '🚀',
  fire: '🔥',
  sob: '😭',
  wink: '😉',
  star: '⭐',
  checkered_flag: '🏁',
};

function image_tokens(tokens: Token[], out: Token[]): void {
  for (const token of tokens) {
    if (token.type === 'image') out.push(token);
    const children = (token as { tokens?: Token[] }).tokens;
    if (children) image_tokens(children, out);
  }
}

function attribute(tag: string, name: string): string | null {
  const match = new RegExp(`\\s${name}\\s*=\\s*(?:"([^"]*)"|'([^']*)'|([^\\s>]+))`, 'i').exec(tag);
  return match ? (match[1] ?? match[2] ?? match[3] ?? '') : null;
}

/**
 * The inline rules over `text` from `start`, in their order; a range one rule used is left to no
 * later rule. Emphasis comes from the syntax tree and is not part of this.
 */
export function inline_rules(text: string, start: number, context: InlineContext): Inline[] {
  const out: Inline[] = [];
  const taken: Range[] = [];
  const free = (from: number, to: number) => from >= start && taken.every(([a, b]) => to <= a || from >= b);
  const take = (from: number, to: number) => taken.push([from, to]);
  const each = (pattern: RegExp, visit: (m: RegExpExecArray) => void) => {
    pattern.lastIndex = start;
    for (let m = pattern.exec(text); m; m = pattern.exec(text)) {
      if (m[0] === '') pattern.lastIndex += 1;
      else visit(m);
    }
  };
  const hide = (from: number, to: number) => out.push({ kind: 'hide', from, to });

  each(/\\[\\`*_[\]{}()#+.!-]/g, (m) => {
    hide(m.index, m.index + 1);
    take(m.index, m.index + 2);
  });
  each(/(?<!\\)`([^`\n]+)`/g, (m) => {
    const end = m.index + m[0].length;
    if (!free(m.index, end)) return;
    take(m.index, end);
    hide(m.index, m.index + 1);
    out.push({ kind: 'mark', from: m.index + 1, to: end - 1, cls: 'cm-md-inline-code' });
    hide(end - 1, end);
  });
  const pair = (pattern: RegExp, cls: string) =>
    each(pattern, (m) => {
      const end = m.index + m[0].length;
      const size = m[1].length;
      if (!free(m.index, end)) return;
      take(m.index, end);
      hide(m.index, m.index + size);
      out.push({ kind: 'mark', from: m.index + size, to: end - size, cls });
      hide(end - size, end);
    });
  pair(/(?<!~)(~~?)(?!~)([^~\n]+?)(?<!~)\1(?!~)/g, 'cm-md-strikethrough');
  pair(/(?<!=)(==)(?!=)([^=\n]+?)\1(?!=)/g, 'cm-md-highlight');
  const math = (pattern: RegExp) =>
    each(pattern, (m) => {
      const end = m.index + m[0].length;
      if (!free(m.index, end)) return;
      take(m.index, end);
      out.push({ kind: 'widget', from: m.index, to: end, widget: { type: 'math', source: m[1] } });
    });
  math(/\$\$([^\n]+?)\$\$/g);
  math(/(?<!\$)\$(?![\s$])([^$\n]*?[^\s\\$])\$(?![$\d])/g);

  const link = (from: number, text_from: number, text_to: number, end: number, href: string) => {
    take(from, end);
    hide(from, text_from);
    out.push({ kind: 'mark', from: text_from, to: text_to, cls: 'cm-md-link', href });
    hide(text_to, end);
  };
  if (text.includes('![')) {
    const images: Token[] = [];
    image_tokens(Lexer.lexInline(text.slice(start), { gfm: true }), images);
    let cursor = start;
    for (const token of images) {
      const raw = (token as { raw: string }).raw;
      const at = text.indexOf(raw, cursor);
      if (at < 0) continue;
      cursor = at + raw.length;
      if (!free(at, at + raw.length)) continue;
      take(at, at + raw.length);
      const image = token as { href: string; text: string; title?: string | null };
      out.push({ kind: 'widget', from: at, to: at + raw.length, widget: { type: 'image', src: image.href, alt: image.text, title: image.title ?? '' } });
    }
  }
  each(/(?<!!)\[([^\]\n]*)\]\(([^)\n]*)\)/g, (m) => {
    const end = m.index + m[0].length;
    if (!free(m.index, end)) return;
    link(m.index, m.index + 1, m.index + 1 + m[1].length, end, m[2].trim());
  });
  each(/(?<![!\]\\])\[([^\]\n]+)\](?:\[([^\]\n]*)\])?(?![(:])/g, (m) => {
    const end = m.index + m[0].length;
    const label = (m[2] ? m[2] : m[1]).trim().toLowerCase();
    const href = context.references.get(label);
    if (href === undefined || m[1].startsWith('^') || !free(m.index, end)) return;
    link(m.index, m.index + 1, m.index + 1 + m[1].length, end, href);
  });
  each(/<((?:https?:\/\/|mailto:)[^>\s]+)>/gi, (m) => {
    const end = m.index + m[0].length;
    if (!free(m.index, end)) return;
    link(m.index, m.index + 1, end - 1, end, m[1]);
  });
  each(/(?<![\w"'=])https?:\/\/[^\s<>]+/g, (m) => {
    const address = m[0].replace(/[),.;!?]+$/, '');
    const end = m.index + address.length;
    if (!free(m.index, end)) return;
    take(m.index, end);
    out.push({ kind: 'mark', from: m.index, to: end, cls: 'cm-md-link', href: address });
  });
  each(/<img\b[^>]*>/gi, (m) => {
    const end = m.index + m[0].length;
    const src = attribute(m[0], 'src');
    if (src === null || !free(m.index, end)) return;
    take(m.index, end);
    const alt = attribute(m[0], 'alt') || '图片';
    out.push({ kind: 'widget', from: m.index, to: end, widget: { type: 'image', src, alt, title: attribute(m[0], 'title') ?? '' } });
  });
  each(/<(a|sub|sup)\b([^>]*)>([^<]*)<\/\1\s*>/gi, (m) => {
    const end = m.index + m[0].length;
    if (!free(m.index, end)) return;
    take(m.index, end);
    const open_end = m.index + 1 + m[1].length + m[2].length + 1;
    const close_from = open_end + m[3].length;
    const tag = m[1].toLowerCase();
    hide(m.index, open_end);
    if (tag === 'a') out.push({ kind: 'mark', from: open_end, to: close_from, cls: 'cm-md-link', href: attribute(m[0], 'href') ?? '' });
    else out.push({ kind: 'mark', from: open_end, to: close_from, cls: tag === 'sub' ? 'cm-md-sub' : 'cm-md-sup' });
    hide(close_from, end);
  });
  each(/\[\^([^\]\s]+)\](?!:)/g, (m) => {
    const end = m.index + m[0].length;
    if (!context.footnotes.has(m[1]) || !free(m.index, end)) return;
    take(m.index, end);
    out.push({ kind: 'widget', from: m.index, to: end, widget: { type: 'footnote', label: m[1] } });
  });
  each(/<\/?[A-Za-z][A-Za-z0-9-]*(?:\s[^<>]*)?\/?>/g, (m) => {
    const end = m.index + m[0].length;
    if (!free(m.index, end)) return;
    take(m.index, end);
    hide(m.index, end);
  });
  each(/&(?:(amp|lt|gt|quot|apos|nbsp|copy|reg|trade|hellip)|#(\d{1,7})|#[xX]([0-9a-fA-F]{1,6}));/g, (m) => {
    const end = m.index + m[0].length;
    const code = m[2] ? Number(m[2]) : m[3] ? parseInt(m[3], 16) : -1;
    const char = m[1] ? ENTITIES[m[1]] : code >= 0 && code <= 0x10ffff ? String.fromCodePoint(code) : null;
    if (char === null || !free(m.index, end)) return;
    take(m.index, end);
    out.push({ kind: 'widget', from: m.index, to: end, widget: { type: 'text', text: char } });
  });
  each(/:(smiley|smile|heart|\+1|thumbsup|tada|rocket|fire|sob|wink|star|checkered_flag):/gi, (m) => {
    const end = m.index + m[0].length;
    if (!free(m.index, end)) return;
    take(m.index, end);
    out.push({ kind: 'widget', from: m.index, to: end, widget: { type: 'text', text: EMOJI[m[1].toLowerCase()], cls: 'cm-md-emoji' } });
  });
  return out;
}
