// The pieces of the document session that need no page: the exclusive runner and the draft-save
// queue (one pending save, written 600 ms after the last change, all saves strictly in order).

export const DRAFT_SAVE_DELAY_MS = 600;

export interface PendingDraft {
  id: string;
  title: string;
  body: () => string;
}

export type SaveDraft = (id: string, title: string, body: string) => Promise<unknown>;

export class DraftSaver {
  private pending: PendingDraft | null = null;
  private timer: ReturnType<typeof setTimeout> | undefined;
  private chain: Promise<unknown> = Promise.resolve();

  constructor(
    private readonly save: SaveDraft,
    private readonly on_scheduled: () => void,
    private readonly on_saved: (id: string, title: string, body: string) => void,
    private readonly on_failed: () => void,
  ) {}

  has_pending(): boolean {
    return this.pending !== null;
  }

  pending_id(): string | null {
    return this.pending?.id ?? null;
  }

  schedule(draft: PendingDraft): void {
    if (this.pending && this.pending.id !== draft.id) void this.flush().catch(() => undefined);
    this.pending = draft;
    clearTimeout(this.timer);
    this.on_scheduled();
    this.timer = setTimeout(() => void this.flush().catch(() => undefined), DRAFT_SAVE_DELAY_MS);
  }

  /** Drops the pending save of `id` (its draft is being deleted). */
  drop(id: string): void {
    if (this.pending?.id !== id) return;
    clearTimeout(this.timer);
    this.pending = null;
  }

  /** Waits for every save already started. */
  async settle(): Promise<void> {
    await this.chain.catch(() => undefined);
  }

  async flush(): Promise<void> {
    clearTimeout(this.timer);
    const draft = this.pending;
    this.pending = null;
    if (!draft) return this.settle();
    const body = draft.body();
    const run = this.chain.catch(() => undefined).then(() => this.save(draft.id, draft.title, body));
    this.chain = run;
    try {
      await run;
    } catch {
      if (!this.pending) this.pending = { ...draft, body: () => body };
      this.on_failed();
      throw new Error('保存草稿失败');
    }
    if (!this.pending) this.on_saved(draft.id, draft.title, body);
  }

  stop(): void {
    clearTimeout(this.timer);
  }
}

/** Runs one guarded action at a time; a second one asked for meanwhile is dropped. */
export class ExclusiveRunner {
  private running = false;

  constructor(
    private readonly set_busy: (busy: boolean) => void,
    private readonly on_error: (error: unknown) => void,
  ) {}

  is_running(): boolean {
    return this.running;
  }

  async run(action: () => Promise<unknown>): Promise<void> {
    if (this.running) return;
    this.running = true;
    this.set_busy(true);
    try {
      await action();
    } catch (error) {
      this.on_error(error);
    } finally {
      this.running = false;
      this.set_busy(false);
    }
  }
}
