import type { DataNode } from './data-node';
import { parse_json_steps, run_to_end, write_json_steps } from './lossless-json';
import { LARGE_TEXT, parse_yaml_steps, write_yaml, write_yaml_steps } from './yaml-data';

export type DataFormat = 'json' | 'yaml';

export const SAMPLE_TEXT = '{\n  "name": "Pelda Trova",\n  "tools": ["markdown", "api"]\n}';

/** Parses with the format's rules; a thrown syntax error names its line and column. */
export function parse_data_text(text: string, format: DataFormat): DataNode {
  return run_to_end(parse_data_steps(text, format));
}

/** The same, step by step: yields the share of the text read (0..1). */
export function* parse_data_steps(text: string, format: DataFormat, counted?: { values: number }): Generator<number, DataNode> {
  return format === 'yaml' ? yield* parse_yaml_steps(text, counted) : yield* parse_json_steps(text, { counted });
}

// Reading takes about this share of a Format's time, writing the rest.
const READ_SHARE = 0.6;

/**
 * Format or Minify step by step, yielding the share done (0..1). A value already read from the same
 * text is written without reading it again. Large YAML is written by the stepwise writer.
 */
export function* rewrite_data_steps(text: string, format: DataFormat, minify: boolean, parsed?: DataNode): Generator<number, string> {
  const counted = { values: 0 };
  let value = parsed;
  if (!value) {
    const reading = parse_data_steps(text, format, counted);
    for (let step = reading.next(); ; step = reading.next()) {
      if (step.done) {
        value = step.value;
        break;
      }
      yield step.value * READ_SHARE;
    }
  }
  const start = parsed ? 0 : READ_SHARE;
  const total = Math.max(counted.values, text.length / 16, 1);
  const writing =
    format === 'json' ? write_json_steps(value, minify ? 0 : 2) : text.length > LARGE_TEXT ? write_yaml_steps(value, minify) : null;
  if (!writing) return write_yaml(value, minify);
  for (let step = writing.next(); ; step = writing.next()) {
    if (step.done) return step.value;
    yield start + (1 - start) * Math.min(1, step.value / total);
  }
}

/** Runs stepwise work in slices of a few milliseconds, giving the window its turn in between. */
export function run_in_slices<T>(
  steps: Generator<number, T>,
  on_progress: (share: number) => void,
  still_wanted: () => boolean,
  slice_ms = SLICE_MS,
): Promise<T | null> {
  return new Promise((resolve, reject) => {
    const slice = () => {
      if (!still_wanted()) return resolve(null);
      const until = performance.now() + slice_ms;
      try {
        for (;;) {
          const step = steps.next();
          if (step.done) return resolve(step.value);
          if (performance.now() >= until) {
            on_progress(step.value);
            break;
          }
        }
      } catch (error) {
        return reject(error);
      }
      setTimeout(slice, 0);
    };
    setTimeout(slice, 0);
  });
}

// Long enough to get work done, short enough that a keystroke waits at most this long.
const SLICE_MS = 24;

export function describe_parse_error(failure: unknown, t: (key: string, ...args: unknown[]) => string): string {
  const message = failure instanceof Error ? failure.message : String(failure);
  const match = /at line (\d+), column (\d+)/i.exec(message);
  return match ? t('第 {0} 行第 {1} 列：{2}', match[1], match[2], message) : message;
}

export function rewrite_data_text(text: string, format: DataFormat, minify: boolean): string {
  return run_to_end(rewrite_data_steps(text, format, minify));
}

export interface ParseOutcome {
  value: DataNode | null;
  error: string;
}

export function parse_outcome(text: string, format: DataFormat, t: (key: string, ...args: unknown[]) => string): ParseOutcome {
  try {
    return outcome_of(parse_data_text(text, format));
  } catch (failure) {
    return { value: null, error: describe_parse_error(failure, t) };
  }
}

/** A parsed `null` counts as no value. */
export function outcome_of(value: DataNode): ParseOutcome {
  return { value: value.kind === 'null' ? null : value, error: '' };
}

export { LARGE_TEXT };

/** A file's text without its UTF-8 byte order mark, which marks the encoding and is no content. */
export function text_of_file(content: string): string {
  return content.charCodeAt(0) === 0xfeff ? content.slice(1) : content;
}

export function format_of_path(path: string): DataFormat {
  return /\.ya?ml$/i.test(path) ? 'yaml' : 'json';
}
