// The two ways a page reaches the back end (see docs/ipc.md): the WebKit message handler of the
// desktop shell, and the loopback automation socket used by browser tests.

export interface InvokeMessage {
  type: 'invoke';
  id: number;
  cmd: string;
  args: Record<string, unknown>;
}

export type IncomingMessage =
  | { type: 'reply'; id: number; ok: true; value: unknown }
  | { type: 'reply'; id: number; ok: false; error: unknown }
  | { type: 'channel'; channel: number; index: number; message?: unknown; end?: boolean }
  | { type: 'event'; event: string; payload?: unknown; source?: string }
  | { type: 'hello'; label: string };

export interface Transport {
  readonly kind: 'webkit' | 'automation';
  /** Resolves once the shell took the message; rejects when it refused the message outright. */
  send(message: InvokeMessage): Promise<void>;
  /** The window label, when the shell told it. */
  label(): string | null;
  /** Called when the transport can no longer deliver replies (the socket closed). */
  on_lost(handler: (reason: string) => void): void;
}

export interface ShellBridge {
  transport?: string;
  label?: string | null;
  /** A page started ahead of its window: it renders once the shell hands it one. */
  spare?: boolean;
  /** Set by the page: takes the window's label and address, then renders. */
  adopt?: (label: string, search: string) => Promise<void>;
  receive?: (message: unknown) => void;
}

interface WebkitHandler {
  postMessage(message: unknown): Promise<unknown> | unknown;
}

export interface ShellWindow {
  __PELDA__?: ShellBridge;
  __PELDA_AUTOMATION__?: { token?: string };
  webkit?: { messageHandlers?: Record<string, WebkitHandler | undefined> };
  location: { host: string };
  WebSocket?: typeof WebSocket;
}

export function shell_present(win: Partial<ShellWindow> | undefined): boolean {
  return !!win && (!!win.__PELDA__ || !!win.__PELDA_AUTOMATION__);
}

function parse_incoming(raw: unknown): IncomingMessage | null {
  let value = raw;
  if (typeof raw === 'string') {
    try {
      value = JSON.parse(raw);
    } catch {
      return null;
    }
  }
  if (!value || typeof value !== 'object' || typeof (value as { type?: unknown }).type !== 'string') return null;
  return value as IncomingMessage;
}

export function webkit_transport(win: ShellWindow, deliver: (message: IncomingMessage) => void): Transport {
  const bridge = win.__PELDA__ as ShellBridge;
  bridge.receive = (raw: unknown) => {
    const message = parse_incoming(raw);
    if (message) deliver(message);
  };
  return {
    kind: 'webkit',
    label: () => (typeof bridge.label === 'string' ? bridge.label : null),
    async send(message) {
      const handler = win.webkit?.messageHandlers?.pelda;
      if (!handler) throw new Error('the desktop shell has no message handler');
      await handler.postMessage(message);
    },
    on_lost() {
      // The WebKit handler lives as long as the page.
    },
  };
}

type SocketLink = { send(text: string): void };

interface SocketEvents {
  open(): void;
  /** A text frame, or a message the worker parsed already. */
  message(data: unknown): void;
  close(): void;
}

// A worker that cannot start leaves the socket to the page's thread, for this run.
let socket_worker_failed = false;

/** The automation socket: in a worker where one can run, else on the page's thread. */
function open_socket(win: ShellWindow, url: string, on: SocketEvents): SocketLink {
  const direct = () => {
    const Socket = win.WebSocket ?? WebSocket;
    const ws = new Socket(url);
    ws.onopen = () => on.open();
    ws.onmessage = (event: MessageEvent) => on.message(event.data);
    ws.onclose = () => on.close();
    return { send: (text: string) => ws.send(text) };
  };
  if (typeof Worker === 'undefined' || socket_worker_failed) return direct();
  let worker: Worker;
  try {
    worker = new Worker(new URL('./socket.worker.ts', import.meta.url), { type: 'module' });
  } catch {
    socket_worker_failed = true;
    return direct();
  }
  let opened = false;
  let fallback: SocketLink | null = null;
  worker.onmessage = (event: MessageEvent<{ open?: true; message?: unknown; closed?: true }>) => {
    const data = event.data;
    if (data.open) {
      opened = true;
      on.open();
    } else if (data.closed) {
      worker.terminate();
      on.close();
    } else {
      on.message(data.message ?? null);
    }
  };
  worker.onerror = () => {
    worker.terminate();
    if (opened) {
      on.close();
      return;
    }
    socket_worker_failed = true;
    fallback = direct();
  };
  worker.postMessage({ connect: url });
  return {
    send(text) {
      if (fallback) fallback.send(text);
      else worker.postMessage({ send: text });
    },
  };
}

export function automation_transport(win: ShellWindow, deliver: (message: IncomingMessage) => void): Transport {
  const token = String(win.__PELDA_AUTOMATION__?.token ?? '');
  let socket: SocketLink | null = null;
  let ready: Promise<SocketLink> | null = null;
  let label: string | null = null;
  const lost_handlers: Array<(reason: string) => void> = [];

  const connect = (): Promise<SocketLink> => {
    return new Promise<SocketLink>((resolve, reject) => {
      let greeted = false;
      const ws = open_socket(win, `ws://${win.location.host}/ipc`, {
        open: () => ws.send(JSON.stringify({ type: 'auth', token })),
        message: (data) => {
          const message = parse_incoming(data);
          if (!message) return;
          if (message.type === 'hello') {
            label = typeof message.label === 'string' ? message.label : null;
            greeted = true;
            resolve(ws);
            return;
          }
          deliver(message);
        },
        close: () => {
          socket = null;
          ready = null;
          if (!greeted) reject(new Error('the automation socket closed before it greeted'));
          else for (const handler of lost_handlers) handler('the automation socket closed');
        },
      });
      socket = ws;
    });
  };

  return {
    kind: 'automation',
    label: () => label,
    async send(message) {
      if (!ready || !socket) ready = connect();
      const ws = await ready;
      ws.send(JSON.stringify(message));
    },
    on_lost(handler) {
      lost_handlers.push(handler);
    },
  };
}

/** Picks the transport the page was started with, or none in preview mode. */
export function detect_transport(win: ShellWindow | undefined, deliver: (message: IncomingMessage) => void): Transport | null {
  if (!win) return null;
  if (win.__PELDA__) return webkit_transport(win, deliver);
  if (win.__PELDA_AUTOMATION__) return automation_transport(win, deliver);
  return null;
}
