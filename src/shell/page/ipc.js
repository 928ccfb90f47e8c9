// The shell's own small IPC client (docs/ipc.md), for the page built in when there is no front end
// and for the shell's tests. Both transports: the desktop web view and the automation socket.
const pending = new Map();
const channels = new Map();
const listeners = new Map();
let nextId = 1;
let nextChannel = 1;
let send = null;
let label = null;

function deliver(message) {
  if (!message || typeof message !== 'object') return;
  if (message.type === 'reply') {
    const call = pending.get(message.id);
    if (!call) return;
    pending.delete(message.id);
    if (message.ok) call.resolve(message.value);
    else call.reject(message.error);
  } else if (message.type === 'channel') {
    channels.get(message.channel)?.receive(message);
  } else if (message.type === 'event') {
    for (const handler of [...(listeners.get(message.event) ?? [])]) {
      try {
        handler(message.payload, message.source);
      } catch (error) {
        console.error(error);
      }
    }
  }
}

function webkitTransport() {
  const bridge = window.__PELDA__;
  label = bridge.label ?? null;
  bridge.receive = deliver;
  return Promise.resolve((message) => window.webkit.messageHandlers.pelda.postMessage(message));
}

function automationTransport(token) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://${location.host}/ipc`);
    let greeted = false;
    ws.onopen = () => ws.send(JSON.stringify({ type: 'auth', token }));
    ws.onmessage = (event) => {
      const message = JSON.parse(event.data);
      if (message.type === 'hello') {
        label = message.label;
        greeted = true;
        resolve((m) => {
          ws.send(JSON.stringify(m));
          return Promise.resolve();
        });
        return;
      }
      deliver(message);
    };
    ws.onclose = (event) => {
      if (!greeted) reject(new Error(`the automation socket closed: ${event.reason}`));
      for (const call of pending.values()) call.reject(new Error('the automation socket closed'));
      pending.clear();
    };
  });
}

export const desktop = !!(window.__PELDA__ || window.__PELDA_AUTOMATION__);

export const ready = (window.__PELDA__
  ? webkitTransport()
  : window.__PELDA_AUTOMATION__
    ? automationTransport(String(window.__PELDA_AUTOMATION__.token ?? ''))
    : Promise.reject(new Error('no desktop shell'))
).then((s) => {
  send = s;
  return label;
});

export function windowLabel() {
  return label;
}

export async function invoke(cmd, args = {}) {
  await ready;
  const id = nextId++;
  const result = new Promise((resolve, reject) => pending.set(id, { resolve, reject }));
  try {
    await send({ type: 'invoke', id, cmd, args: JSON.parse(JSON.stringify(args)) });
  } catch (error) {
    pending.delete(id);
    throw error;
  }
  return result;
}

// Messages reach `onmessage` strictly by index; `done` resolves after the end marker.
export class Channel {
  constructor(onmessage) {
    this.id = nextChannel++;
    this.onmessage = onmessage;
    this.next = 0;
    this.early = new Map();
    this.end = null;
    this.done = new Promise((resolve) => (this.finish = resolve));
    channels.set(this.id, this);
  }
  toJSON() {
    return { __channel: this.id };
  }
  receive(m) {
    if (m.index < this.next) return;
    if (m.end) this.end = m.index;
    else this.early.set(m.index, m.message);
    while (this.early.has(this.next)) {
      const value = this.early.get(this.next);
      this.early.delete(this.next);
      this.onmessage?.(value, this.next);
      this.next += 1;
    }
    if (this.end !== null && this.next >= this.end) {
      channels.delete(this.id);
      this.finish(this.next);
    }
  }
}

export async function listen(event, handler) {
  let set = listeners.get(event);
  if (!set) {
    set = new Set();
    listeners.set(event, set);
    await invoke('plugin:event|listen', { event });
  }
  set.add(handler);
  return async () => {
    set.delete(handler);
    if (set.size === 0) {
      listeners.delete(event);
      await invoke('plugin:event|unlisten', { event });
    }
  };
}
