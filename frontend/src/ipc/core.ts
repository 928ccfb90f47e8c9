import { detect_transport, shell_present, type IncomingMessage, type ShellWindow, type Transport } from './transport';

type Pending = { resolve: (value: unknown) => void; reject: (error: unknown) => void };

let transport: Transport | null | undefined;
let next_call_id = 1;
const pending = new Map<number, Pending>();

function shell_window(): ShellWindow | undefined {
  return typeof window === 'undefined' ? undefined : (window as unknown as ShellWindow);
}

/** True inside the desktop shell (or its automation transport); false in an ordinary browser. */
export function is_desktop(): boolean {
  return shell_present(shell_window());
}

function current_transport(): Transport | null {
  if (transport === undefined) {
    transport = detect_transport(shell_window(), deliver_incoming);
    transport?.on_lost((reason) => {
      const calls = [...pending.values()];
      pending.clear();
      for (const call of calls) call.reject(new Error(reason));
    });
  }
  return transport;
}

/** The window label the shell reported (null in preview mode or before the shell said it). */
export function transport_label(): string | null {
  return current_transport()?.label() ?? null;
}

export class PreviewModeError extends Error {
  constructor(command: string) {
    super(`${command} needs the desktop application`);
    this.name = 'PreviewModeError';
  }
}

/** Sends one command to the back end; the promise carries its result or its error value unchanged. */
export function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const link = current_transport();
  if (!link) return Promise.reject(new PreviewModeError(command));
  const id = next_call_id++;
  let plain_args: Record<string, unknown>;
  try {
    // Channels and other objects become their JSON forms; both transports carry plain JSON.
    plain_args = JSON.parse(JSON.stringify(args ?? {})) as Record<string, unknown>;
  } catch (error) {
    return Promise.reject(error);
  }
  return new Promise<T>((resolve, reject) => {
    pending.set(id, { resolve: resolve as (value: unknown) => void, reject });
    link.send({ type: 'invoke', id, cmd: command, args: plain_args }).catch((error: unknown) => {
      if (pending.delete(id)) reject(error);
    });
  });
}

// ---- channels -------------------------------------------------------------------------------

const channels = new Map<number, Channel<never>>();
let next_channel_id = 1;

/** A per-call message channel: messages reach the handler strictly in the order the shell numbered them. */
export class Channel<T = unknown> {
  readonly id: number;
  #handler: ((message: T) => void) | undefined;
  #next = 0;
  #early = new Map<number, T>();
  #end: number | null = null;

  constructor(onmessage?: (message: T) => void) {
    this.id = next_channel_id;
    next_channel_id = next_channel_id >= 0x7fffffff ? 1 : next_channel_id + 1;
    this.#handler = onmessage;
    channels.set(this.id, this as unknown as Channel<never>);
  }

  set onmessage(handler: (message: T) => void) {
    this.#handler = handler;
  }

  get onmessage(): ((message: T) => void) | undefined {
    return this.#handler;
  }

  /** True until the end marker and every message before it were delivered. */
  get open(): boolean {
    return channels.get(this.id) === (this as unknown as Channel<never>);
  }

  /** Stops delivery and forgets the channel. */
  close(): void {
    if (this.open) channels.delete(this.id);
  }

  toJSON(): { __channel: number } {
    return { __channel: this.id };
  }

  receive(index: number, message: T | undefined, end: boolean): void {
    if (!Number.isInteger(index) || index < this.#next) return;
    if (end) this.#end = this.#end === null ? index : Math.min(this.#end, index);
    else if (!this.#early.has(index)) this.#early.set(index, message as T);
    while (this.#early.has(this.#next) && (this.#end === null || this.#next < this.#end)) {
      const value = this.#early.get(this.#next) as T;
      this.#early.delete(this.#next);
      this.#next += 1;
      try {
        this.#handler?.(value);
      } catch (error) {
        console.error(error);
      }
    }
    if (this.#end !== null && this.#next >= this.#end) {
      this.#early.clear();
      this.close();
    }
  }
}

// ---- events ---------------------------------------------------------------------------------

export interface ShellEvent<T = unknown> {
  event: string;
  payload: T;
  source?: string;
}

// Only the back end sends these; a copy that names a sending window was emitted by a page.
const BACK_END_EVENTS: ReadonlySet<string> = new Set(['account-updated', 'messages-count', 'messages-updated']);

type EventListener = { handler: (event: ShellEvent<never>) => void; source: string | null };
const event_listeners = new Map<string, Set<EventListener>>();

function deliver_event(message: Extract<IncomingMessage, { type: 'event' }>): void {
  const listeners = event_listeners.get(message.event);
  if (!listeners) return;
  if (typeof message.source === 'string' && BACK_END_EVENTS.has(message.event)) return;
  for (const listener of [...listeners]) {
    // A message that names its sender reaches only the listeners of that sender (or of any sender).
    if (listener.source !== null && typeof message.source === 'string' && message.source !== listener.source) continue;
    try {
      listener.handler({ event: message.event, payload: message.payload as never, source: message.source });
    } catch (error) {
      console.error(error);
    }
  }
}

/**
 * Listens to a named event. The window registers each event name once with the shell and hands
 * every payload to all of its own listeners of that name. The returned function stops listening.
 */
export async function listen<T = unknown>(
  event: string,
  handler: (event: ShellEvent<T>) => void,
  options: { source?: string } = {},
): Promise<() => Promise<void>> {
  let listeners = event_listeners.get(event);
  const first = !listeners || listeners.size === 0;
  if (!listeners) {
    listeners = new Set();
    event_listeners.set(event, listeners);
  }
  const entry: EventListener = { handler: handler as (event: ShellEvent<never>) => void, source: options.source ?? null };
  listeners.add(entry);
  if (first) {
    try {
      await invoke('plugin:event|listen', { event });
    } catch (error) {
      listeners.delete(entry);
      throw error;
    }
  }
  let stopped = false;
  return async () => {
    if (stopped) return;
    stopped = true;
    const set = event_listeners.get(event);
    if (!set) return;
    set.delete(entry);
    if (set.size === 0) {
      event_listeners.delete(event);
      await invoke('plugin:event|unlisten', { event });
    }
  };
}

// ---- incoming -------------------------------------------------------------------------------

/** Entry point for every message the shell sends to the page. */
export function deliver_incoming(message: IncomingMessage): void {
  switch (message.type) {
    case 'reply': {
      const call = pending.get(message.id);
      if (!call) return;
      pending.delete(message.id);
      if (message.ok) call.resolve(message.value);
      else call.reject(message.error);
      return;
    }
    case 'channel': {
      const channel = channels.get(message.channel);
      channel?.receive(message.index, message.message as never, message.end === true);
      return;
    }
    case 'event':
      deliver_event(message);
      return;
    default:
      return;
  }
}

/** A handle of an object held by the shell. */
export class Resource {
  readonly rid: number;
  constructor(rid: number) {
    this.rid = rid;
  }
  close(): Promise<void> {
    return invoke<void>('plugin:resources|close', { rid: this.rid });
  }
}
