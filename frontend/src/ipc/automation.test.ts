// @vitest-environment jsdom
import { beforeAll, describe, expect, it } from 'vitest';

// A stand-in for the loopback socket: records frames and lets the test answer.
class FakeSocket {
  static last: FakeSocket | null = null;
  url: string;
  frames: string[] = [];
  onopen: (() => void) | null = null;
  onmessage: ((event: { data: string }) => void) | null = null;
  onclose: (() => void) | null = null;
  constructor(url: string) {
    this.url = url;
    FakeSocket.last = this;
    queueMicrotask(() => this.onopen?.());
  }
  send(frame: string) {
    this.frames.push(frame);
  }
  answer(message: unknown) {
    this.onmessage?.({ data: JSON.stringify(message) });
  }
}

beforeAll(() => {
  Object.assign(window, { __PELDA_AUTOMATION__: { token: 'tok-1' }, WebSocket: FakeSocket });
});

const ipc = await import('./index');
const tick = () => new Promise((ok) => setTimeout(ok, 0));

describe('automation transport', () => {
  it('authenticates, waits for hello, then speaks the same messages', async () => {
    expect(ipc.is_desktop()).toBe(true);
    const call = ipc.invoke('window_glass_mode');
    await tick();
    const socket = FakeSocket.last as FakeSocket;
    expect(socket.url).toBe(`ws://${location.host}/ipc`);
    expect(socket.frames).toEqual([JSON.stringify({ type: 'auth', token: 'tok-1' })]);
    socket.answer({ type: 'hello', label: 'main' });
    await tick();
    const invoke = JSON.parse(socket.frames[1]);
    expect(invoke).toMatchObject({ type: 'invoke', cmd: 'window_glass_mode', args: {} });
    socket.answer({ type: 'reply', id: invoke.id, ok: true, value: 'win10' });
    await expect(call).resolves.toBe('win10');
    expect(ipc.current_window_label()).toBe('main');
  });

  it('fails the calls in flight when the socket closes, and reconnects for the next call', async () => {
    const socket = FakeSocket.last as FakeSocket;
    const call = ipc.invoke('logout');
    await tick();
    socket.onclose?.();
    await expect(call).rejects.toThrow('closed');
    const next = ipc.invoke('logout');
    await tick();
    const fresh = FakeSocket.last as FakeSocket;
    expect(fresh).not.toBe(socket);
    fresh.answer({ type: 'hello', label: 'main' });
    await tick();
    fresh.answer({ type: 'reply', id: JSON.parse(fresh.frames[1]).id, ok: true, value: 1 });
    await expect(next).resolves.toBe(1);
  });
});
