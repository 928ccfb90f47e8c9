// The check, the tree and Format of a large document, away from the page's thread: the worker reads
// the text once, keeps the value, answers the structure preview's questions about it and writes
// Format and Minify from it. Plain module, so that tests can drive it without a worker.
import { parse_data_steps, rewrite_data_steps, run_in_slices, type DataFormat } from './data';
import type { DataNode } from './data-node';
import { summarize, summarize_entries, type Summary } from './tree-items';

// Texts cross in pieces: posting 10 MB in one message held the sending thread for half a second.
export const PIECE = 128 * 1024;

export type CheckerRequest =
  /** A piece of the text of request `id`; the request itself carries the last piece. */
  | { type: 'piece'; id: number; text: string }
  /** The pieces sent for `id` are no longer wanted. */
  | { type: 'drop'; id: number }
  | { type: 'check'; id: number; text: string; format: DataFormat }
  | { type: 'entries'; id: number; check: number; path: number[]; from: number; to: number }
  /**
   * Without a text, the text that check `check` read is written from the value it kept; when that
   * check is no longer the kept one, the answer is 'stale' and the page sends the text.
   */
  | { type: 'rewrite'; id: number; text?: string; check?: number; format: DataFormat; minify: boolean };

export type CheckerReply =
  | { type: 'progress'; id: number; share: number }
  /** `root` is null for a document whose value is null. */
  | { type: 'checked'; id: number; root: Summary | null }
  | { type: 'failed'; id: number; message: string }
  | { type: 'stale'; id: number }
  | { type: 'entries'; id: number; entries: { name: string; summary: Summary }[] }
  /** A piece of the new text; 'rewritten' carries the last piece. */
  | { type: 'piece'; id: number; text: string }
  | { type: 'rewritten'; id: number; text: string };

// Long slices: nothing waits on this thread but the next message.
const SLICE_MS = 50;

function message_of(failure: unknown): string {
  return failure instanceof Error ? failure.message : String(failure);
}

export function create_checker(post: (reply: CheckerReply) => void): (request: CheckerRequest) => void {
  // The last finished check; the page's tree and a Format of the same text read from it.
  let kept: { check: number; text: string; format: DataFormat; value: DataNode } | null = null;
  let latest_check = 0;
  const pieces = new Map<number, string[]>();
  const whole = (id: number, last: string) => {
    const before = pieces.get(id) ?? [];
    pieces.delete(id);
    return before.join('') + last;
  };

  const check = (id: number, text: string, format: DataFormat) => {
    latest_check = id;
    // A newer check makes this one moot: it stops at its next slice.
    const wanted = () => latest_check === id;
    run_in_slices(parse_data_steps(text, format), (share) => post({ type: 'progress', id, share }), wanted, SLICE_MS).then(
      (value) => {
        if (value === null) return;
        kept = { check: id, text, format, value };
        post({ type: 'checked', id, root: value.kind === 'null' ? null : summarize(value, 0) });
      },
      (failure) => {
        if (wanted()) post({ type: 'failed', id, message: message_of(failure) });
      },
    );
  };

  const rewrite = (request: Extract<CheckerRequest, { type: 'rewrite' }>) => {
    const { id, format, minify } = request;
    const reuse = kept && request.check === kept.check && kept.format === format ? kept : null;
    if (request.text === undefined && !reuse) return post({ type: 'stale', id });
    const text = request.text === undefined ? (reuse as { text: string }).text : whole(id, request.text);
    const steps = rewrite_data_steps(text, format, minify, reuse && reuse.text === text ? reuse.value : undefined);
    run_in_slices(steps, (share) => post({ type: 'progress', id, share }), () => true, SLICE_MS).then(
      (next) => {
        const out = next as string;
        let at = 0;
        for (; at + PIECE < out.length; at += PIECE) post({ type: 'piece', id, text: out.slice(at, at + PIECE) });
        post({ type: 'rewritten', id, text: out.slice(at) });
      },
      (failure) => post({ type: 'failed', id, message: message_of(failure) }),
    );
  };

  return (request) => {
    switch (request.type) {
      case 'piece': {
        const list = pieces.get(request.id);
        if (list) list.push(request.text);
        else pieces.set(request.id, [request.text]);
        return;
      }
      case 'drop':
        pieces.delete(request.id);
        return;
      case 'check':
        return check(request.id, whole(request.id, request.text), request.format);
      case 'entries': {
        // Entries of an older value than the kept one belong to a tree that is being replaced.
        const entries = kept && kept.check === request.check ? summarize_entries(kept.value, request.path, request.from, request.to) : [];
        return post({ type: 'entries', id: request.id, entries });
      }
      case 'rewrite':
        return rewrite(request);
    }
  };
}
