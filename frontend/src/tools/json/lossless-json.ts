import type { DataEntry, DataNode } from './data-node';

// A strict JSON reader and writer (RFC 8259, as the platform's JSON.parse accepts it) that never
// turns a number into a floating-point value: 12345678901234567890 and 1.0 stay as written.
// Both run without recursion, so nesting depth is limited only by memory.

// The message names a line and a column (1-based; a column counts UTF-16 code units), so that
// every engine shows the same located text: the engines' own parsers word and place it differently.
export class JsonSyntaxError extends SyntaxError {
  readonly position: number;
  readonly line: number;
  readonly column: number;
  constructor(message: string, text: string, position: number) {
    let line = 1;
    let line_start = 0;
    for (let at = text.indexOf('\n'); at !== -1 && at < position; at = text.indexOf('\n', at + 1)) {
      line += 1;
      line_start = at + 1;
    }
    const column = position - line_start + 1;
    super(`${message} at line ${line}, column ${column}`);
    this.name = 'SyntaxError';
    this.position = position;
    this.line = line;
    this.column = column;
  }
}

// An invisible or blank character (a byte order mark, a non-breaking space) is named by its code point.
function describe_char(code: number): string {
  const char = String.fromCodePoint(code);
  return /^[\p{C}\p{Z}]$/u.test(char) ? `U+${code.toString(16).toUpperCase().padStart(4, '0')}` : JSON.stringify(char);
}

interface Frame {
  node: { kind: 'object'; entries: DataEntry[] } | { kind: 'array'; items: DataNode[] };
  key: string | null;
  index: Map<string, number> | null;
}

const WS = new Uint8Array(128);
WS[0x20] = WS[0x09] = WS[0x0a] = WS[0x0d] = 1;

function put_member(frame: Frame, key: string, value: DataNode, unique: boolean): void {
  const entries = (frame.node as { entries: DataEntry[] }).entries;
  // Of a repeated key the last value stays, in the place of the first (as JSON.parse does).
  if (frame.index === null && entries.length >= 16) {
    frame.index = new Map();
    entries.forEach((entry, i) => frame.index!.set(entry.key, i));
  }
  let at = -1;
  if (frame.index) at = frame.index.get(key) ?? -1;
  else for (let i = 0; i < entries.length; i += 1) if (entries[i].key === key) { at = i; break; }
  if (at >= 0) {
    if (unique) throw new DuplicateKeyError(`Map keys must be unique: ${JSON.stringify(key)}`);
    entries[at].value = value;
  }
  else {
    frame.index?.set(key, entries.length);
    entries.push({ key, value });
  }
}

/** Thrown by a reader that was asked for unique keys (YAML's rule) when a key repeats. */
export class DuplicateKeyError extends Error {}

// How many values a stepwise run reads or writes between two looks at the clock.
export const STEP = 4096;

export type Collection = { kind: 'object'; entries: DataEntry[] } | { kind: 'array'; items: DataNode[] };

export function entry_count(node: Collection): number {
  return node.kind === 'object' ? node.entries.length : node.items.length;
}

/** Two spaces a level after `start`, each depth's text made once. */
export function indentation(start: string): (depth: number) => string {
  const pads: string[] = [start];
  return (depth) => {
    while (pads.length <= depth) pads.push(pads[pads.length - 1] + '  ');
    return pads[depth];
  };
}

/** A scalar's text, or an empty collection's brackets; null for a collection with entries. */
export function scalar_text(node: DataNode, quote: (text: string) => string): string | null {
  switch (node.kind) {
    case 'string':
      return quote(node.value);
    case 'number':
      return node.text;
    case 'boolean':
      return node.value ? 'true' : 'false';
    case 'null':
      return 'null';
    case 'object':
      return node.entries.length === 0 ? '{}' : null;
    case 'array':
      return node.items.length === 0 ? '[]' : null;
  }
}

export interface ReadOptions {
  /** Refuse a repeated key instead of keeping its last value. */
  unique_keys?: boolean;
  /** Receives the number of values read, for a writer's progress. */
  counted?: { values: number };
}

/** Reads a whole text at once. */
export function parse_json_lossless(text: string, options: ReadOptions = {}): DataNode {
  return run_to_end(parse_json_steps(text, options));
}

/**
 * Collects a long text from many small parts. Appending them one by one made a rope of millions
 * of parts that stayed alive to the end, and collecting garbage took most of a writing's time.
 */
export class TextSink {
  private parts: string[] = [];
  private readonly chunks: string[] = [];

  add(text: string): void {
    this.parts.push(text);
    if (this.parts.length >= 4096) this.flush();
  }

  private flush(): void {
    this.chunks.push(this.parts.join(''));
    this.parts = [];
  }

  done(): string {
    this.flush();
    return this.chunks.join('');
  }
}

/** Runs a stepwise reader or writer to its end without pausing. */
export function run_to_end<T>(steps: Generator<number, T>): T {
  for (;;) {
    const step = steps.next();
    if (step.done) return step.value;
  }
}

/**
 * Reads a text step by step: every few thousand values it yields the share of the text read so
 * far (0..1), so that a caller can give the window its turn between steps.
 */
export function* parse_json_steps(text: string, options: ReadOptions = {}): Generator<number, DataNode> {
  const unique_keys = options.unique_keys === true;
  const n = text.length;
  let i = 0;
  const stack: Frame[] = [];
  let root: DataNode | null = null;

  const fail = (what?: string): never => {
    if (i >= n) throw new JsonSyntaxError('Unexpected end of JSON input', text, i);
    throw new JsonSyntaxError(what ?? `Unexpected token ${describe_char(text.codePointAt(i) as number)}`, text, i);
  };
  const skip = () => {
    while (i < n) {
      const c = text.charCodeAt(i);
      if (c < 128 && WS[c]) i += 1;
      else break;
    }
  };

  const read_string = (): string => {
    // text[i] is the opening quote
    i += 1;
    const start = i;
    while (i < n) {
      const c = text.charCodeAt(i);
      if (c === 0x22) {
        const s = text.slice(start, i);
        i += 1;
        return s;
      }
      if (c === 0x5c) break;
      if (c < 0x20) fail('Bad control character in string literal');
      i += 1;
    }
    let out = text.slice(start, i);
    while (i < n) {
      const c = text.charCodeAt(i);
      if (c === 0x22) {
        i += 1;
        return out;
      }
      if (c < 0x20) fail('Bad control character in string literal');
      if (c !== 0x5c) {
        const run = i;
        while (i < n) {
          const d = text.charCodeAt(i);
          if (d === 0x22 || d === 0x5c || d < 0x20) break;
          i += 1;
        }
        out += text.slice(run, i);
        continue;
      }
      i += 1;
      if (i >= n) fail();
      const e = text[i];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          const hex = text.slice(i + 1, i + 5);
          if (!/^[0-9a-fA-F]{4}$/.test(hex)) fail('Bad Unicode escape');
          out += String.fromCharCode(parseInt(hex, 16));
          i += 4;
          break;
        }
        default:
          fail('Bad escaped character');
      }
      i += 1;
    }
    return fail('Unterminated string');
  };

  const read_number = (): string => {
    const start = i;
    if (text.charCodeAt(i) === 0x2d) i += 1;
    const first = text.charCodeAt(i);
    if (first === 0x30) i += 1;
    else if (first >= 0x31 && first <= 0x39) {
      while (i < n && text.charCodeAt(i) >= 0x30 && text.charCodeAt(i) <= 0x39) i += 1;
    } else fail('No number after minus sign');
    if (text.charCodeAt(i) === 0x2e) {
      i += 1;
      const digits = i;
      while (i < n && text.charCodeAt(i) >= 0x30 && text.charCodeAt(i) <= 0x39) i += 1;
      if (i === digits) fail('Unterminated fractional number');
    }
    const e = text.charCodeAt(i);
    if (e === 0x65 || e === 0x45) {
      i += 1;
      const sign = text.charCodeAt(i);
      if (sign === 0x2b || sign === 0x2d) i += 1;
      const digits = i;
      while (i < n && text.charCodeAt(i) >= 0x30 && text.charCodeAt(i) <= 0x39) i += 1;
      if (i === digits) fail('Exponent part is missing a number');
    }
    return text.slice(start, i);
  };

  const literal = (word: string, node: DataNode): DataNode => {
    if (text.startsWith(word, i)) {
      i += word.length;
      return node;
    }
    return fail();
  };

  // Reads the next value; collections only open here and are filled by the loop below.
  const open_value = (): DataNode | null => {
    skip();
    const c = text.charCodeAt(i);
    switch (c) {
      case 0x7b: {
        i += 1;
        const node: DataNode = { kind: 'object', entries: [] };
        stack.push({ node, key: null, index: null });
        return null;
      }
      case 0x5b: {
        i += 1;
        const node: DataNode = { kind: 'array', items: [] };
        stack.push({ node, key: null, index: null });
        return null;
      }
      case 0x22:
        return { kind: 'string', value: read_string() };
      case 0x74:
        return literal('true', { kind: 'boolean', value: true });
      case 0x66:
        return literal('false', { kind: 'boolean', value: false });
      case 0x6e:
        return literal('null', { kind: 'null' });
      default:
        if (c === 0x2d || (c >= 0x30 && c <= 0x39)) return { kind: 'number', text: read_number() };
        return fail();
    }
  };

  // Reads a member key (or the end of an empty/complete object) for the object on top of the stack.
  const read_key = (frame: Frame, first: boolean): boolean => {
    skip();
    if (first && text.charCodeAt(i) === 0x7d) return false;
    if (text.charCodeAt(i) !== 0x22) fail(first ? "Expected property name or '}'" : 'Expected double-quoted property name');
    frame.key = read_string();
    skip();
    if (text.charCodeAt(i) !== 0x3a) fail("Expected ':' after property name");
    i += 1;
    return true;
  };

  let value: DataNode | null = open_value();
  let budget = STEP;
  let values = 0;
  for (;;) {
    if (--budget === 0) {
      budget = STEP;
      yield i / n;
    }
    values += 1;
    if (value === null) {
      // a collection was just opened
      const frame = stack[stack.length - 1];
      if (frame.node.kind === 'object') {
        if (!read_key(frame, true)) {
          i += 1;
          value = frame.node;
          stack.pop();
          continue;
        }
      } else {
        skip();
        if (text.charCodeAt(i) === 0x5d) {
          i += 1;
          value = frame.node;
          stack.pop();
          continue;
        }
      }
      value = open_value();
      continue;
    }
    // a complete value: attach it to its parent
    const parent = stack[stack.length - 1];
    if (!parent) {
      root = value;
      break;
    }
    if (parent.node.kind === 'object') put_member(parent, parent.key as string, value, unique_keys);
    else parent.node.items.push(value);
    skip();
    const c = text.charCodeAt(i);
    if (c === 0x2c) {
      i += 1;
      if (parent.node.kind === 'object') read_key(parent, false);
      value = open_value();
      continue;
    }
    if ((c === 0x7d && parent.node.kind === 'object') || (c === 0x5d && parent.node.kind === 'array')) {
      i += 1;
      value = parent.node;
      stack.pop();
      continue;
    }
    fail(parent.node.kind === 'object' ? "Expected ',' or '}' after property value" : "Expected ',' or ']' after array element");
  }
  skip();
  if (i < n) fail('Unexpected non-whitespace character after JSON');
  if (options.counted) options.counted.values = values;
  return root as DataNode;
}

/** Writes a value as the standard JSON writer would (two-space indentation, or no whitespace), numbers verbatim. */
export function write_json(root: DataNode, indent: 0 | 2): string {
  return run_to_end(write_json_steps(root, indent));
}

/** The same writer step by step; it yields how many values it wrote so far. */
export function* write_json_steps(root: DataNode, indent: 0 | 2): Generator<number, string> {
  const pretty = indent > 0;
  const pad = indentation('\n');
  const colon = pretty ? ': ' : ':';
  const out = new TextSink();
  type Item = { node: DataNode; next: number };
  const stack: Item[] = [];

  const scalar = (node: DataNode) => scalar_text(node, JSON.stringify);

  const emit = (node: DataNode) => {
    const text = scalar(node);
    if (text !== null) out.add(text);
    else {
      out.add(node.kind === 'object' ? '{' : '[');
      stack.push({ node, next: 0 });
    }
  };

  emit(root);
  let written = 0;
  while (stack.length > 0) {
    if (++written % STEP === 0) yield written;
    const top = stack[stack.length - 1];
    const node = top.node as Collection;
    const count = entry_count(node);
    if (top.next >= count) {
      stack.pop();
      if (pretty) out.add(pad(stack.length));
      out.add(node.kind === 'object' ? '}' : ']');
      continue;
    }
    if (top.next > 0) out.add(',');
    if (pretty) out.add(pad(stack.length));
    const index = top.next;
    top.next += 1;
    if (node.kind === 'object') {
      const entry = node.entries[index];
      out.add(JSON.stringify(entry.key) + colon);
      emit(entry.value);
    } else emit(node.items[index]);
  }
  return out.done();
}
