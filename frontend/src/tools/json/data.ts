import type { DataNode } from './data-node';
import { parse_json_lossless, write_json } from './lossless-json';
import { parse_yaml, write_yaml } from './yaml-data';

export type DataFormat = 'json' | 'yaml';

export const SAMPLE_TEXT = '{\n  "name": "Pelda Trova",\n  "tools": ["markdown", "api"]\n}';

/** Parses with the format's rules; a thrown syntax error names its line and column. */
export function parse_data_text(text: string, format: DataFormat): DataNode {
  return format === 'yaml' ? parse_yaml(text) : parse_json_lossless(text);
}

export function describe_parse_error(failure: unknown, t: (key: string, ...args: unknown[]) => string): string {
  const message = failure instanceof Error ? failure.message : String(failure);
  const match = /at line (\d+), column (\d+)/i.exec(message);
  return match ? t('第 {0} 行第 {1} 列：{2}', match[1], match[2], message) : message;
}

export function rewrite_data_text(text: string, format: DataFormat, minify: boolean): string {
  const value = parse_data_text(text, format);
  if (format === 'json') return write_json(value, minify ? 0 : 2);
  return write_yaml(value, minify);
}

export interface ParseOutcome {
  value: DataNode | null;
  error: string;
}

export function parse_outcome(text: string, format: DataFormat, t: (key: string, ...args: unknown[]) => string): ParseOutcome {
  try {
    const value = parse_data_text(text, format);
    return { value: value.kind === 'null' ? null : value, error: '' };
  } catch (failure) {
    return { value: null, error: describe_parse_error(failure, t) };
  }
}

/** A file's text without its UTF-8 byte order mark, which marks the encoding and is no content. */
export function text_of_file(content: string): string {
  return content.charCodeAt(0) === 0xfeff ? content.slice(1) : content;
}

export function format_of_path(path: string): DataFormat {
  return /\.ya?ml$/i.test(path) ? 'yaml' : 'json';
}
