import { Alias, Document, isAlias, isMap, isScalar, isSeq, Pair, parseDocument, Scalar, visit, YAMLMap, YAMLSeq, type Node as YamlNode, type ScalarTag } from 'yaml';
import type { DataEntry, DataNode } from './data-node';
import { DuplicateKeyError, entry_count, indentation, parse_json_steps, run_to_end, scalar_text, STEP, TextSink, type Collection } from './lossless-json';

// YAML through the yaml library (single document, YAML 1.2 core schema), converted to the same
// node tree as JSON so that numbers keep their source text in the tree and through Format.

function scalar_node(scalar: Scalar): DataNode {
  const value = scalar.value;
  if (value === null || value === undefined) return { kind: 'null' };
  if (typeof value === 'boolean') return { kind: 'boolean', value };
  if (typeof value === 'number' || typeof value === 'bigint') {
    return { kind: 'number', text: typeof scalar.source === 'string' && scalar.source !== '' ? scalar.source : String(value) };
  }
  return { kind: 'string', value: typeof value === 'string' ? value : String(value) };
}

function key_text(node: DataNode): string {
  switch (node.kind) {
    case 'string':
      return node.value;
    case 'number':
      return node.text;
    case 'boolean':
      return String(node.value);
    case 'null':
      return '';
    default:
      return JSON.stringify(to_plain(node));
  }
}

function to_plain(node: DataNode): unknown {
  switch (node.kind) {
    case 'object':
      return Object.fromEntries(node.entries.map((entry) => [entry.key, to_plain(entry.value)]));
    case 'array':
      return node.items.map(to_plain);
    case 'string':
      return node.value;
    case 'number':
      return Number(node.text);
    case 'boolean':
      return node.value;
    case 'null':
      return null;
  }
}

function convert(doc: Document, node: unknown, path: Set<unknown>): DataNode {
  if (node === null || node === undefined) return { kind: 'null' };
  if (isAlias(node)) {
    const target = (node as Alias).resolve(doc);
    if (!target) throw new ReferenceError(`Unresolved alias ${(node as Alias).source}`);
    if (path.has(target)) throw new ReferenceError(`Circular alias ${(node as Alias).source}`);
    return convert(doc, target, path);
  }
  if (isScalar(node)) return scalar_node(node);
  path.add(node);
  try {
    if (isMap(node)) {
      const entries: DataEntry[] = [];
      for (const pair of node.items) {
        const key = convert(doc, pair.key, path);
        const entry: DataEntry = { key: key_text(key), value: convert(doc, pair.value, path) };
        if (key.kind !== 'string') entry.key_node = key;
        entries.push(entry);
      }
      return { kind: 'object', entries };
    }
    if (isSeq(node)) return { kind: 'array', items: node.items.map((item) => convert(doc, item, path)) };
  } finally {
    path.delete(node);
  }
  return { kind: 'string', value: String((node as { toJSON?: () => unknown }).toJSON?.() ?? node) };
}

function has_alias(doc: Document): boolean {
  let found = false;
  visit(doc, {
    Alias() {
      found = true;
      return visit.BREAK;
    },
  });
  return found;
}

/**
 * YAML 1.2 reads a JSON text as JSON does, except that it refuses repeated keys: such a text is read
 * by the JSON reader, many times faster. Anything else, or a JSON text with a repeated key (for
 * the library's own message), goes to the library. Yields the share read, like the JSON reader.
 */
export function* parse_yaml_steps(text: string, counted?: { values: number }): Generator<number, DataNode> {
  if (/^\s*[[{]/.test(text)) {
    try {
      return yield* parse_json_steps(text, { unique_keys: true, counted });
    } catch (error) {
      if (!(error instanceof SyntaxError) && !(error instanceof DuplicateKeyError)) throw error;
    }
  }
  return parse_yaml_library(text);
}

export function parse_yaml(text: string): DataNode {
  return run_to_end(parse_yaml_steps(text));
}

function parse_yaml_library(text: string): DataNode {
  const doc = parseDocument(text);
  if (doc.errors.length > 0) throw doc.errors[0];
  // The library's own guard against alias expansion bombs.
  if (has_alias(doc)) doc.toJS({ maxAliasCount: 100 });
  return convert(doc, doc.contents, new Set());
}

class SourceNumber {
  readonly text: string;
  constructor(text: string) {
    this.text = text;
  }
}

// Numbers are written back as their source text, which is already a valid plain YAML number.
const source_number_tag: ScalarTag = {
  identify: (value) => value instanceof SourceNumber,
  default: true,
  tag: 'tag:yaml.org,2002:float',
  resolve: (text) => text,
  stringify: (item) => ((item as Scalar).value as SourceNumber).text,
};

function build(node: DataNode, flow: boolean): YamlNode {
  switch (node.kind) {
    case 'object': {
      const map = new YAMLMap();
      map.flow = flow || node.entries.length === 0;
      for (const entry of node.entries) {
        const key = entry.key_node ? build(entry.key_node, flow) : new Scalar(entry.key);
        map.items.push(new Pair(key, build(entry.value, flow)));
      }
      return map;
    }
    case 'array': {
      const seq = new YAMLSeq();
      seq.flow = flow || node.items.length === 0;
      for (const item of node.items) seq.items.push(build(item, flow));
      return seq;
    }
    case 'number':
      return new Scalar(new SourceNumber(node.text));
    case 'string': {
      const scalar = new Scalar(node.value);
      // One line means control characters are escaped, never folded across lines.
      if (flow && /[\u0000-\u001f]/.test(node.value)) scalar.type = Scalar.QUOTE_DOUBLE;
      return scalar;
    }
    case 'boolean':
      return new Scalar(node.value);
    case 'null':
      return new Scalar(null);
  }
}

/** Block YAML with an indentation of 2 (Format), or one line of flow YAML (Minify). */
export function write_yaml(node: DataNode, minify: boolean): string {
  const doc = new Document(null, { customTags: [source_number_tag] });
  doc.contents = build(node, minify) as never;
  return minify ? doc.toString({ indent: 2, lineWidth: 0, flowCollectionPadding: false, doubleQuotedAsJSON: true }) : doc.toString({ indent: 2 });
}

// ---- a stepwise writer for large documents ------------------------------------------------------
// The library builds a node for every value and holds several copies of the text: a document of
// 10 MB took it half a minute and a gigabyte. This writer makes the same block layout (indentation
// 2, sequences indented under their key) straight from the tree, a few thousand values at a time.

// Scalars the core schema would read as something other than a string.
const NOT_A_STRING = /^(?:~|null|Null|NULL|true|True|TRUE|false|False|FALSE|[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+|[-+]?(?:\.[0-9]+|[0-9]+(?:\.[0-9]*)?)(?:[eE][-+]?[0-9]+)?|[-+]?\.(?:inf|Inf|INF)|\.nan|\.NaN|\.NAN)$/;
const PLAIN_START = /^[^\s\-?:,[\]{}#&*!|>'"%@`.]/;
const UNSAFE_INSIDE = /[\u0000-\u001f\u007f-\u009f\ufeff\u2028\u2029]|: |:$| #|\s$/;
const FLOW_INDICATORS = /[,[\]{}]/;

function plain_or_quoted(text: string, flow: boolean): string {
  const plain =
    text !== '' && PLAIN_START.test(text) && !UNSAFE_INSIDE.test(text) && !NOT_A_STRING.test(text) && !(flow && FLOW_INDICATORS.test(text));
  // A JSON string is a valid YAML double-quoted scalar.
  return plain ? text : JSON.stringify(text);
}

const yaml_scalar = (node: DataNode, flow: boolean) => scalar_text(node, (text) => plain_or_quoted(text, flow));

function key_of(entry: DataEntry, flow: boolean): string {
  return entry.key_node ? (yaml_scalar(entry.key_node, flow) ?? JSON.stringify(entry.key)) : plain_or_quoted(entry.key, flow);
}


/** Block YAML (Format) or one line of flow YAML (Minify), yielding how many values it wrote so far. */
export function* write_yaml_steps(root: DataNode, minify: boolean): Generator<number, string> {
  const first = yaml_scalar(root, minify);
  if (first !== null) return `${first}\n`;
  const pad = indentation('');
  // One frame per open collection. `inline` marks a collection whose first entry continues the
  // line of its parent's "- ".
  type Frame = { node: DataNode; next: number; depth: number; inline: boolean };
  const stack: Frame[] = [{ node: root, next: 0, depth: 0, inline: false }];
  const out = new TextSink();
  if (minify) out.add(root.kind === 'object' ? '{' : '[');
  let written = 0;
  while (stack.length > 0) {
    if (++written % STEP === 0) yield written;
    const top = stack[stack.length - 1];
    const node = top.node as Collection;
    const count = entry_count(node);
    if (top.next >= count) {
      stack.pop();
      if (minify) out.add(node.kind === 'object' ? '}' : ']');
      continue;
    }
    const index = top.next;
    top.next += 1;
    const value = node.kind === 'object' ? node.entries[index].value : node.items[index];
    const text = yaml_scalar(value, minify);
    if (minify) {
      if (index > 0) out.add(', ');
      if (node.kind === 'object') out.add(`${key_of(node.entries[index], true)}: `);
      if (text !== null) out.add(text);
      else {
        out.add(value.kind === 'object' ? '{' : '[');
        stack.push({ node: value, next: 0, depth: 0, inline: false });
      }
      continue;
    }
    const lead = index === 0 && top.inline ? '' : pad(top.depth);
    if (node.kind === 'object') {
      out.add(`${lead}${key_of(node.entries[index], false)}:`);
      if (text !== null) out.add(` ${text}\n`);
      else {
        out.add('\n');
        stack.push({ node: value, next: 0, depth: top.depth + 1, inline: false });
      }
    } else {
      out.add(`${lead}- `);
      if (text !== null) out.add(`${text}\n`);
      else stack.push({ node: value, next: 0, depth: top.depth + 1, inline: true });
    }
  }
  if (minify) out.add('\n');
  return out.done();
}

/** Above this many characters the YAML text is written by the stepwise writer. */
export const LARGE_TEXT = 1 << 20;
