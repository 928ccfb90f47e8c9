// A parsed document that keeps what the text said: numbers keep their source text, and object
// members keep the order in which they were written.

export type DataNode =
  | { kind: 'object'; entries: DataEntry[] }
  | { kind: 'array'; items: DataNode[] }
  | { kind: 'string'; value: string }
  | { kind: 'number'; text: string }
  | { kind: 'boolean'; value: boolean }
  | { kind: 'null' };

export interface DataEntry {
  key: string;
  /** Set for YAML keys that are not strings (numbers, booleans, null), so they are written back as such. */
  key_node?: DataNode;
  value: DataNode;
}

export const NULL_NODE: DataNode = { kind: 'null' };
