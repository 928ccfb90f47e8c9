// @vitest-environment jsdom
import { beforeAll, describe, expect, it, vi } from 'vitest';
import type { IncomingMessage, InvokeMessage } from './transport';

// The desktop shell as the page sees it: a bridge object and a message handler with reply.
const sent: InvokeMessage[] = [];
const post = vi.fn(async (message: InvokeMessage) => {
  sent.push(message);
});
const shell = (message: IncomingMessage) => (window as unknown as { __PELDA__: { receive: (m: unknown) => void } }).__PELDA__.receive(message);

beforeAll(() => {
  Object.assign(window, {
    __PELDA__: { transport: 'webkit', label: 'tool-json' },
    webkit: { messageHandlers: { pelda: { postMessage: post } } },
  });
});

const ipc = await import('./index');

describe('webkit transport', () => {
  it('sends invoke messages and settles each call with its own reply', async () => {
    expect(ipc.is_desktop()).toBe(true);
    const first = ipc.invoke('open_tool_window', { toolId: 'json' });
    const second = ipc.invoke('pending_crash_report');
    await Promise.resolve();
    expect(sent.slice(-2)).toEqual([
      { type: 'invoke', id: expect.any(Number), cmd: 'open_tool_window', args: { toolId: 'json' } },
      { type: 'invoke', id: expect.any(Number), cmd: 'pending_crash_report', args: {} },
    ]);
    const [a, b] = sent.slice(-2);
    expect(a.id).not.toBe(b.id);
    shell({ type: 'reply', id: b.id, ok: false, error: { code: 'not_packaged' } });
    shell({ type: 'reply', id: a.id, ok: true, value: null });
    await expect(first).resolves.toBeNull();
    await expect(second).rejects.toEqual({ code: 'not_packaged' });
    expect(ipc.current_window_label()).toBe('tool-json');
  });

  it('rejects a call that the shell refused outright', async () => {
    post.mockRejectedValueOnce(new Error('not an app page'));
    await expect(ipc.invoke('logout')).rejects.toThrow('not an app page');
  });

  it('passes a channel as its JSON form and delivers its messages in index order', async () => {
    const seen: unknown[] = [];
    const channel = new ipc.Channel<{ progress: number; installing: boolean }>((message) => seen.push(message.progress));
    const call = ipc.install_store_updates(channel);
    await Promise.resolve();
    const message = sent[sent.length - 1];
    expect(message.args).toEqual({ progress: { __channel: channel.id } });
    shell({ type: 'channel', channel: channel.id, index: 2, message: { progress: 0.75 } });
    shell({ type: 'channel', channel: channel.id, index: 4, end: true });
    shell({ type: 'channel', channel: channel.id, index: 0, message: { progress: 0.25 } });
    expect(seen).toEqual([0.25]);
    shell({ type: 'channel', channel: channel.id, index: 0, message: { progress: 9 } });
    shell({ type: 'channel', channel: channel.id, index: 1, message: { progress: 0.5 } });
    expect(seen).toEqual([0.25, 0.5, 0.75]);
    expect(channel.open).toBe(true);
    shell({ type: 'channel', channel: channel.id, index: 3, message: { progress: 1 } });
    expect(seen).toEqual([0.25, 0.5, 0.75, 1]);
    expect(channel.open).toBe(false);
    shell({ type: 'channel', channel: channel.id, index: 4, message: { progress: 2 } });
    expect(seen).toHaveLength(4);
    shell({ type: 'reply', id: message.id, ok: true, value: 'completed' });
    await expect(call).resolves.toBe('completed');
  });

  it('closes a channel whose end marker arrives before any message', () => {
    const channel = new ipc.Channel(() => undefined);
    shell({ type: 'channel', channel: channel.id, index: 0, end: true });
    expect(channel.open).toBe(false);
  });

  it('registers an event name once and hands each payload to every listener of it', async () => {
    const got: string[] = [];
    const listening = ipc.listen_event<string>('shared-note', (e) => got.push(`a:${e.payload}`));
    await Promise.resolve();
    shell({ type: 'reply', id: sent[sent.length - 1].id, ok: true, value: null });
    const stop_a = await listening;
    const stop_b = await ipc.listen_event<string>('shared-note', (e) => got.push(`b:${e.payload}`));
    const from_main = await ipc.listen_event_from<string>('main', 'shared-note', (e) => got.push(`main:${e.payload}`));
    expect(sent.filter((m) => m.cmd === 'plugin:event|listen')).toHaveLength(1);
    shell({ type: 'event', event: 'shared-note', payload: 'x' });
    shell({ type: 'event', event: 'shared-note', payload: 'y', source: 'tool-ssh' });
    shell({ type: 'event', event: 'other', payload: 'z' });
    expect(got).toEqual(['a:x', 'b:x', 'main:x', 'a:y', 'b:y']);
    await stop_a();
    await from_main();
    const stopping = stop_b();
    await Promise.resolve();
    const unlisten = sent[sent.length - 1];
    expect(unlisten).toMatchObject({ cmd: 'plugin:event|unlisten', args: { event: 'shared-note' } });
    shell({ type: 'reply', id: unlisten.id, ok: true, value: null });
    await stopping;
    shell({ type: 'event', event: 'shared-note', payload: 'late' });
    expect(got).toHaveLength(5);
  });

  it.each(['account-updated', 'messages-count', 'messages-updated'])('ignores a copy of the back end event %s that a page emitted', async (name) => {
    const got: unknown[] = [];
    const listening = ipc.listen_event(name, (e) => got.push(e.payload));
    await Promise.resolve();
    shell({ type: 'reply', id: sent[sent.length - 1].id, ok: true, value: null });
    const stop = await listening;
    shell({ type: 'event', event: name, payload: 'forged', source: 'tool-json' });
    shell({ type: 'event', event: name, payload: 'real' });
    expect(got).toEqual(['real']);
    const stopping = stop();
    await Promise.resolve();
    shell({ type: 'reply', id: sent[sent.length - 1].id, ok: true, value: null });
    await stopping;
  });

  it('freezes the dialog options and sends plugin commands by their full names', async () => {
    const picked = ipc.open_dialog({ multiple: false, title: 'x', filters: [{ name: 'Data', extensions: ['json'] }] });
    await Promise.resolve();
    const message = sent[sent.length - 1];
    expect(message).toMatchObject({ cmd: 'plugin:dialog|open', args: { options: { multiple: false, title: 'x' } } });
    shell({ type: 'reply', id: message.id, ok: true, value: '/tmp/a.json' });
    await expect(picked).resolves.toBe('/tmp/a.json');
  });

  it('carries bytes as Base64 text', async () => {
    const writing = ipc.write_file('/tmp/b.bin', new Uint8Array([0, 255, 16]));
    await Promise.resolve();
    const message = sent[sent.length - 1];
    expect(message).toMatchObject({ cmd: 'plugin:fs|write_file', args: { path: '/tmp/b.bin', data: 'AP8Q' } });
    shell({ type: 'reply', id: message.id, ok: true, value: null });
    await writing;
  });
});
