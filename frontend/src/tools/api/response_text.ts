// Large response bodies, prepared for the response views without holding the page's thread for long.
import { Text } from '@codemirror/state';
import { useEffect, useMemo, useState } from 'react';
import type { ApiResponse } from './model';
import { format_body, type PrettyBody } from './pretty';

// Below this a body is formatted at once: a worker would only add its start-up time.
const WORKER_FROM = 256 * 1024;

/** The pretty view's text, or null while a large body is still being formatted in a worker. */
export function usePrettyBody(response: ApiResponse | null): PrettyBody | null {
  const at_once = !response || response.body.length < WORKER_FROM || typeof Worker === 'undefined';
  const now = useMemo(() => (response && at_once ? format_body(response.body, response.body_encoding) : null), [response, at_once]);
  const [late, set_late] = useState<{ of: ApiResponse; pretty: PrettyBody } | null>(null);
  useEffect(() => {
    if (!response || at_once) return;
    const worker = new Worker(new URL('./pretty.worker.ts', import.meta.url), { type: 'module' });
    const finish = (pretty: PrettyBody) => {
      worker.terminate();
      set_late({ of: response, pretty });
    };
    worker.onmessage = (event: MessageEvent<PrettyBody>) => finish(event.data);
    // A worker that cannot start still leaves a formatted body, only slower.
    worker.onerror = () => finish(format_body(response.body, response.body_encoding));
    worker.postMessage({ body: response.body, encoding: response.body_encoding });
    return () => worker.terminate();
  }, [response, at_once]);
  if (!response) return null;
  return now ?? (late?.of === response ? late.pretty : null);
}

/** The editor counts a line break as one character, so marks are placed on text with plain "\n" breaks. */
export function editor_text(text: string): string {
  return text.includes('\r') ? text.replace(/\r\n?/g, '\n') : text;
}

/**
 * Builds the editor's document of `text` (line breaks "\n" only) a slice of lines at a time, a task
 * each, and hands it to `done`. Returns a function that stops it.
 */
export function build_doc(text: string, done: (doc: Text) => void, slice = 512 * 1024): () => void {
  let doc: Text | null = null;
  let at = 0;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const step = () => {
    // Slices end at a line break, so that no line is cut in two.
    const cut = at + slice >= text.length ? -1 : text.indexOf('\n', at + slice);
    const end = cut < 0 ? text.length : cut;
    const lines = text.slice(at, end).split('\n');
    if (doc) lines.unshift('');
    const piece = Text.of(lines);
    doc = doc ? doc.append(piece) : piece;
    if (cut < 0) {
      done(doc);
      return;
    }
    at = cut + 1;
    timer = setTimeout(step, 0);
  };
  if (text.length <= slice) step();
  else timer = setTimeout(step, 0);
  return () => clearTimeout(timer);
}
