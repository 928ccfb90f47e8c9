// @vitest-environment jsdom
import { beforeAll, describe, expect, it } from 'vitest';

// A stand-in for the socket worker: records what the page asks of it and lets the test answer.
class FakeWorker {
  static all: FakeWorker[] = [];
  orders: Array<{ connect?: string; send?: string }> = [];
  terminated = false;
  onmessage: ((event: { data: unknown }) => void) | null = null;
  onerror: (() => void) | null = null;
  constructor() {
    FakeWorker.all.push(this);
  }
  postMessage(order: { connect?: string; send?: string }) {
    this.orders.push(order);
  }
  terminate() {
    this.terminated = true;
  }
  emit(data: unknown) {
    this.onmessage?.({ data });
  }
  sent() {
    return this.orders.filter((o) => o.send !== undefined).map((o) => JSON.parse(o.send as string));
  }
}

class FakeSocket {
  static last: FakeSocket | null = null;
  frames: string[] = [];
  onopen: (() => void) | null = null;
  onmessage: ((event: { data: string }) => void) | null = null;
  onclose: (() => void) | null = null;
  constructor(readonly url: string) {
    FakeSocket.last = this;
    queueMicrotask(() => this.onopen?.());
  }
  send(frame: string) {
    this.frames.push(frame);
  }
}

beforeAll(() => {
  Object.assign(window, { __PELDA_AUTOMATION__: { token: 'tok-2' }, WebSocket: FakeSocket });
  Object.assign(globalThis, { Worker: FakeWorker });
});

const ipc = await import('./index');
const tick = () => new Promise((ok) => setTimeout(ok, 0));

describe('automation socket in a worker', () => {
  it('connects through the worker and takes its parsed messages in order', async () => {
    const call = ipc.invoke('window_glass_mode');
    const worker = FakeWorker.all[0];
    expect(worker.orders[0]).toEqual({ connect: `ws://${location.host}/ipc` });
    worker.emit({ open: true });
    expect(worker.sent()).toEqual([{ type: 'auth', token: 'tok-2' }]);
    worker.emit({ message: { type: 'hello', label: 'tool-api' } });
    await tick();
    const invoke = worker.sent()[1];
    expect(invoke).toMatchObject({ type: 'invoke', cmd: 'window_glass_mode' });
    const second = ipc.invoke('logout');
    await tick();
    const body = 'x'.repeat(1 << 20);
    worker.emit({ message: { type: 'reply', id: invoke.id, ok: true, value: { body } } });
    worker.emit({ message: null }); // a frame the worker could not parse is dropped
    worker.emit({ message: { type: 'reply', id: worker.sent()[2].id, ok: false, error: 'no' } });
    await expect(call).resolves.toEqual({ body });
    await expect(second).rejects.toBe('no');
    expect(ipc.current_window_label()).toBe('tool-api');
  });

  it('fails the calls in flight when the socket closes; a worker that cannot start leaves the socket to the page', async () => {
    const worker = FakeWorker.all[0];
    const call = ipc.invoke('logout');
    await tick();
    worker.emit({ closed: true });
    await expect(call).rejects.toThrow('closed');
    expect(worker.terminated).toBe(true);

    const next = ipc.invoke('logout');
    const broken = FakeWorker.all[1];
    broken.onerror?.();
    await tick();
    const socket = FakeSocket.last as FakeSocket;
    expect(socket.frames).toEqual([JSON.stringify({ type: 'auth', token: 'tok-2' })]);
    socket.onmessage?.({ data: JSON.stringify({ type: 'hello', label: 'tool-api' }) });
    await tick();
    socket.onmessage?.({ data: JSON.stringify({ type: 'reply', id: JSON.parse(socket.frames[1]).id, ok: true, value: 2 }) });
    await expect(next).resolves.toBe(2);
    expect(FakeWorker.all).toHaveLength(2);
  });
});
