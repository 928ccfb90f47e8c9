// Session bookkeeping of the SSH page that needs no React: the channel router with its early
// buffer, terminal output pacing, the per-session input chain and the tab list rules.
import { tk } from '../../i18n/translate';

export type SessionState =
  | 'connecting'
  | 'awaiting_host_confirmation'
  | 'authenticating'
  | 'connected'
  | 'disconnecting'
  | 'closed'
  | 'failed';

export interface HostKeyChallenge {
  challenge_id: string;
  session_id: string;
  host: string;
  port: number;
  algorithm: string;
  fingerprint_sha256: string;
}

export interface SessionEvent {
  session_id: string;
  sequence: number;
  kind: 'state' | 'output' | 'failure' | 'host_challenge';
  state?: SessionState;
  bytes?: number[];
  code?: string;
  context?: string;
  challenge?: HostKeyChallenge;
}

export interface SessionTab {
  id: string;
  connectionId: string;
  label: string;
  state: SessionState;
  error: string;
}

export const STATE_TITLES: Readonly<Record<SessionState, { title: string; tab: string }>> = {
  connecting: { title: tk('正在连接'), tab: tk('正在连接') },
  awaiting_host_confirmation: { title: tk('等待主机确认'), tab: tk('等待确认') },
  authenticating: { title: tk('正在认证'), tab: tk('正在认证') },
  connected: { title: tk('已连接'), tab: tk('已连接') },
  disconnecting: { title: tk('正在断开'), tab: tk('正在断开') },
  closed: { title: tk('已断开'), tab: tk('已断开') },
  failed: { title: tk('连接失败'), tab: tk('连接失败') },
};

export const EARLY_BUFFER_LIMIT = 8;
/** 60 KiB: below the service's 64 KiB limit per ssh_write call. */
export const INPUT_CHUNK_BYTES = 61_440;

/** What the router needs of a terminal: write bytes and say when they were processed. */
export interface TerminalSink {
  write(bytes: Uint8Array, processed: () => void): void;
}

/**
 * Routes channel messages: drops those of closed sessions, keeps up to 8 per session that arrive
 * before its ssh_connect reply, and writes output to the session's terminal, acknowledging each
 * message only once the terminal processed it (the service sends the next one only then).
 */
export class SessionRouter {
  readonly known = new Set<string>();
  readonly connected_once = new Set<string>();
  readonly closed = new Set<string>();
  readonly early = new Map<string, SessionEvent[]>();
  readonly pending_output = new Map<string, SessionEvent>();
  readonly terminals = new Map<string, TerminalSink>();

  constructor(
    private readonly on_event: (event: SessionEvent) => void,
    private readonly ack: (session_id: string, sequence: number) => void,
  ) {}

  route(event: SessionEvent): void {
    const id = event.session_id;
    if (this.closed.has(id)) return;
    if (!this.known.has(id)) {
      const buffered = this.early.get(id) ?? [];
      if (buffered.length < EARLY_BUFFER_LIMIT) buffered.push(event);
      this.early.set(id, buffered);
      return;
    }
    this.handle(event);
  }

  /** The ssh_connect reply named this session: replay what came before it, in order. */
  mark_known(id: string): void {
    this.known.add(id);
    const buffered = this.early.get(id) ?? [];
    this.early.delete(id);
    for (const event of buffered) this.handle(event);
  }

  register_terminal(id: string, sink: TerminalSink): void {
    this.terminals.set(id, sink);
    const waiting = this.pending_output.get(id);
    if (waiting) {
      this.pending_output.delete(id);
      this.handle(waiting);
    }
  }

  unregister_terminal(id: string, sink: TerminalSink): void {
    if (this.terminals.get(id) === sink) this.terminals.delete(id);
  }

  forget(id: string): void {
    this.closed.add(id);
    this.known.delete(id);
    this.connected_once.delete(id);
    this.early.delete(id);
    this.pending_output.delete(id);
  }

  private handle(event: SessionEvent): void {
    if (event.kind !== 'output') {
      this.on_event(event);
      return;
    }
    const terminal = this.terminals.get(event.session_id);
    if (!terminal) {
      this.pending_output.set(event.session_id, event);
      return;
    }
    terminal.write(Uint8Array.from(event.bytes ?? []), () => this.ack(event.session_id, event.sequence));
  }
}

/** UTF-8 bytes of one data event, cut into pieces the service accepts. */
export function input_chunks(text: string, size = INPUT_CHUNK_BYTES): number[][] {
  const bytes = new TextEncoder().encode(text);
  const chunks: number[][] = [];
  for (let at = 0; at < bytes.length; at += size) chunks.push(Array.from(bytes.subarray(at, at + size)));
  return chunks;
}

/** One chain per session: each data event starts after the previous ones ended, so keystrokes keep their order. */
export class InputChains {
  readonly #tails = new Map<string, Promise<void>>();

  send(session_id: string, text: string, write: (bytes: number[]) => Promise<unknown>, fail: (error: unknown) => void): Promise<void> {
    const chunks = input_chunks(text);
    const previous = this.#tails.get(session_id) ?? Promise.resolve();
    const link = previous.then(async () => {
      for (const chunk of chunks) {
        try {
          await write(chunk);
        } catch (error) {
          fail(error);
          return;
        }
      }
    });
    this.#tails.set(session_id, link);
    void link.finally(() => {
      if (this.#tails.get(session_id) === link) this.#tails.delete(session_id);
    });
    return link;
  }

  pending(session_id: string): boolean {
    return this.#tails.has(session_id);
  }
}

export function tab_label(connection: { name: string; username: string; host: string }): string {
  return connection.name || `${connection.username}@${connection.host}`;
}

/** The tab list after a non-output message of its session. */
export function apply_event(tabs: SessionTab[], event: SessionEvent, error_text: (error: unknown) => string): SessionTab[] {
  return tabs.map((tab) => {
    if (tab.id !== event.session_id) return tab;
    switch (event.kind) {
      case 'state':
        return event.state ? { ...tab, state: event.state } : tab;
      case 'host_challenge':
        return { ...tab, state: 'awaiting_host_confirmation' };
      case 'failure':
        return { ...tab, state: 'failed', error: error_text({ code: event.code, context: event.context }) };
      default:
        return tab;
    }
  });
}

export function enqueue_challenge(queue: HostKeyChallenge[], challenge: HostKeyChallenge): HostKeyChallenge[] {
  return queue.some((c) => c.challenge_id === challenge.challenge_id) ? queue : [...queue, challenge];
}

export function drop_challenges_of(queue: HostKeyChallenge[], session_id: string): HostKeyChallenge[] {
  return queue.filter((c) => c.session_id !== session_id);
}

/** The tab that takes over when `id` closes: the first one after it, else the nearest before it. */
export function close_successor(tabs: readonly SessionTab[], id: string, skip: (tab_id: string) => boolean): string | null {
  const at = tabs.findIndex((tab) => tab.id === id);
  if (at < 0) return null;
  for (let i = at + 1; i < tabs.length; i += 1) if (!skip(tabs[i].id)) return tabs[i].id;
  for (let i = at - 1; i >= 0; i -= 1) if (!skip(tabs[i].id)) return tabs[i].id;
  return null;
}

export function is_live(state: SessionState): boolean {
  return state === 'connecting' || state === 'awaiting_host_confirmation' || state === 'authenticating' || state === 'connected';
}

export function state_dot(state: SessionState): 'ok' | 'warn' | 'danger' | 'idle' {
  if (state === 'connected') return 'ok';
  if (state === 'connecting' || state === 'authenticating' || state === 'awaiting_host_confirmation') return 'warn';
  return state === 'failed' ? 'danger' : 'idle';
}

/** The split width in percent for a pointer at `x` px into a pane `width` px wide. */
export function split_percent(x: number, width: number): number {
  if (width <= 0) return 50;
  const px = Math.min(Math.max(x, 280), width - 306);
  return (px / width) * 100;
}

export function split_step(current: number, delta: number, width: number): number {
  if (width <= 0) return current;
  const low = (280 / width) * 100;
  const high = ((width - 306) / width) * 100;
  return Math.min(Math.max(current + delta, low), high);
}
