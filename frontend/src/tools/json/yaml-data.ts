import { Alias, Document, isAlias, isMap, isScalar, isSeq, Pair, parseDocument, Scalar, visit, YAMLMap, YAMLSeq, type Node as YamlNode, type ScalarTag } from 'yaml';
import type { DataEntry, DataNode } from './data-node';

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

export function parse_yaml(text: string): DataNode {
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
