import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DraftSaver, ExclusiveRunner } from './session';

describe('DraftSaver', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const make = (save: (id: string, title: string, body: string) => Promise<unknown>) => {
    const events: string[] = [];
    const saver = new DraftSaver(save, () => events.push('saving'), (id, _title, body) => events.push(`saved ${id} ${body}`), () => events.push('error'));
    return { saver, events };
  };

  it('writes the last text 600 ms after the last change, once', async () => {
    const save = vi.fn(async () => 'ok');
    const { saver, events } = make(save);
    saver.schedule({ id: 'a', title: 'T', body: () => 'one' });
    await vi.advanceTimersByTimeAsync(500);
    saver.schedule({ id: 'a', title: 'T', body: () => 'two' });
    await vi.advanceTimersByTimeAsync(599);
    expect(save).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(save.mock.calls).toEqual([['a', 'T', 'two']]);
    expect(events).toEqual(['saving', 'saving', 'saved a two']);
  });

  it('flushes another draft at once and keeps saves in order', async () => {
    const order: string[] = [];
    let release: () => void = () => undefined;
    const first = new Promise<void>((done) => (release = done));
    const { saver } = make(async (id) => {
      if (id === 'a') await first;
      order.push(id);
    });
    saver.schedule({ id: 'a', title: '', body: () => 'x' });
    saver.schedule({ id: 'b', title: '', body: () => 'y' });
    const flushed = saver.flush();
    release();
    await flushed;
    expect(order).toEqual(['a', 'b']);
  });

  it('keeps a failed save pending for the next flush and reports it', async () => {
    const save = vi.fn().mockRejectedValueOnce('disk full').mockResolvedValue('ok');
    const { saver, events } = make(save);
    saver.schedule({ id: 'a', title: 'T', body: () => 'text' });
    await expect(saver.flush()).rejects.toThrow('保存草稿失败');
    expect(saver.pending_id()).toBe('a');
    expect(events).toContain('error');
    await saver.flush();
    expect(save).toHaveBeenLastCalledWith('a', 'T', 'text');
    expect(saver.has_pending()).toBe(false);
  });

  it('drops the pending save of a deleted draft', async () => {
    const save = vi.fn(async () => 'ok');
    const { saver } = make(save);
    saver.schedule({ id: 'a', title: '', body: () => '' });
    saver.drop('a');
    await vi.advanceTimersByTimeAsync(1000);
    expect(save).not.toHaveBeenCalled();
  });
});

describe('ExclusiveRunner', () => {
  it('drops an action asked for while one runs, and reports a failure', async () => {
    const busy: boolean[] = [];
    const errors: unknown[] = [];
    const runner = new ExclusiveRunner((on) => busy.push(on), (error) => errors.push(error));
    let release: () => void = () => undefined;
    const second = vi.fn(async () => undefined);
    const first = runner.run(() => new Promise<void>((done) => (release = done)));
    await runner.run(second);
    release();
    await first;
    expect(second).not.toHaveBeenCalled();
    await runner.run(async () => {
      throw new Error('boom');
    });
    expect(errors).toHaveLength(1);
    expect(busy).toEqual([true, false, true, false]);
  });
});
