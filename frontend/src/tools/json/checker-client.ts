// The page's side of the checker worker: requests out, answers back as promises. Texts cross in
// pieces, a few per task, so that neither sending nor receiving holds the window.
import type { Text } from '@codemirror/state';
import { PIECE, type CheckerReply, type CheckerRequest } from './checker';
import { run_in_slices, type DataFormat } from './data';
import { DocBuilder } from '../../lib/code-doc';
import type { DocText } from './JsonEditor';
import type { FetchEntries, Summary } from './tree-items';

/** The worker could not start or stopped: the caller does the work on the page instead. */
export class CheckerGone extends Error {}

/** A document the worker refused; the message names the line and column where it can. */
export class CheckFailed extends Error {}

// Omit over each member of the union, not over the union as a whole.
type Unsent<T> = T extends unknown ? Omit<T, 'id'> : never;

type Waiting = {
  resolve: (reply: CheckerReply) => void;
  reject: (error: Error) => void;
  progress?: (share: number) => void;
  piece?: (text: string) => void;
};

export class CheckerClient {
  private readonly worker: Worker;
  private readonly waiting = new Map<number, Waiting>();
  private next_id = 1;
  private gone = false;

  constructor(worker: Worker) {
    this.worker = worker;
    worker.onmessage = (event: MessageEvent<CheckerReply>) => {
      const reply = event.data;
      const waiting = this.waiting.get(reply.id);
      if (!waiting) return;
      if (reply.type === 'progress') return waiting.progress?.(reply.share);
      if (reply.type === 'piece') return waiting.piece?.(reply.text);
      this.waiting.delete(reply.id);
      waiting.resolve(reply);
    };
    worker.onerror = (event) => {
      event.preventDefault?.();
      this.close();
    };
  }

  private post(request: CheckerRequest): void {
    if (!this.gone) this.worker.postMessage(request);
  }

  /**
   * Sends the text in pieces, then the request with the last piece; null when the text stopped
   * being wanted on the way.
   */
  private async ask(
    request: Unsent<CheckerRequest>,
    text: DocText | null,
    still_wanted: () => boolean,
    handlers: Omit<Waiting, 'resolve' | 'reject'> = {},
  ): Promise<{ id: number; reply: Promise<CheckerReply> } | null> {
    if (this.gone) throw new CheckerGone();
    const id = this.next_id;
    this.next_id += 1;
    let last = '';
    if (text !== null) {
      const slice = (from: number) => (typeof text === 'string' ? text.slice(from, from + PIECE) : text.sliceString(from, from + PIECE));
      const sending = (function* (post: (piece: string) => void): Generator<number, number> {
        let at = 0;
        for (; at + PIECE < text.length; at += PIECE) {
          post(slice(at));
          yield 0;
        }
        return at;
      })((piece) => this.post({ type: 'piece', id, text: piece }));
      const at = await run_in_slices(sending, () => undefined, () => still_wanted() && !this.gone);
      if (at === null) {
        this.post({ type: 'drop', id });
        if (this.gone) throw new CheckerGone();
        return null;
      }
      last = slice(at);
    }
    const reply = new Promise<CheckerReply>((resolve, reject) => {
      if (this.gone) return reject(new CheckerGone());
      this.waiting.set(id, { resolve, reject, ...handlers });
      this.worker.postMessage({ ...request, ...(text !== null ? { text: last } : {}), id });
    });
    return { id, reply };
  }

  /** Reads the text; `check` names the check for the tree's entries and a later Format. Null when no longer wanted. */
  async check(
    text: DocText,
    format: DataFormat,
    progress: (share: number) => void,
    still_wanted: () => boolean,
  ): Promise<{ check: number; root: Summary | null } | null> {
    const asked = await this.ask({ type: 'check', text: '', format }, text, still_wanted, { progress });
    if (!asked) return null;
    const answer = await asked.reply;
    if (answer.type === 'failed') throw new CheckFailed(answer.message);
    return { check: asked.id, root: answer.type === 'checked' ? answer.root : null };
  }

  /** Entries of a value that check `check` read. */
  entries(check: number): FetchEntries {
    return async (path, from, to) => {
      const asked = await this.ask({ type: 'entries', check, path, from, to }, null, () => true);
      const answer = await asked!.reply;
      return answer.type === 'entries' ? answer.entries : [];
    };
  }

  /** Format or Minify; `check` names a finished check of this very text, so that it is not read again. */
  async rewrite(
    text: DocText,
    check: number | undefined,
    format: DataFormat,
    minify: boolean,
    progress: (share: number) => void,
    still_wanted: () => boolean,
  ): Promise<Text | null> {
    const built = new DocBuilder();
    const handlers = { progress, piece: (piece: string) => built.add(piece) };
    // The text the check read is still in the worker: sending it again would cost more than the writing.
    let asked = check === undefined ? null : await this.ask({ type: 'rewrite', check, format, minify }, null, still_wanted, handlers);
    let answer = asked ? await asked.reply : null;
    if (!answer || answer.type === 'stale') {
      asked = await this.ask({ type: 'rewrite', text: '', check, format, minify }, text, still_wanted, handlers);
      if (!asked) return null;
      answer = await asked.reply;
    }
    if (answer.type === 'failed') throw new CheckFailed(answer.message);
    built.add(answer.type === 'rewritten' ? answer.text : '');
    return built.finish();
  }

  /** Stops the worker; every open request ends as gone. */
  close(): void {
    if (this.gone) return;
    this.gone = true;
    this.worker.terminate();
    for (const waiting of this.waiting.values()) waiting.reject(new CheckerGone());
    this.waiting.clear();
  }
}

/** A client of a new checker worker, or null where workers are not available. */
export function start_checker(): CheckerClient | null {
  if (typeof Worker === 'undefined') return null;
  try {
    return new CheckerClient(new Worker(new URL('./checker.worker.ts', import.meta.url), { type: 'module' }));
  } catch {
    return null;
  }
}
