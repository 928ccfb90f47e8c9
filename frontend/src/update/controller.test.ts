import { describe, expect, it, vi } from 'vitest';
import {
  CHECK_FAILED,
  INSTALL_FAILED,
  OPEN_STORE_FAILED,
  progress_of,
  STORE_ERROR_TEXTS,
  store_error,
  UpdateController,
  type DownloadEvent,
  type UpdateDeps,
  type UpdateView,
} from './controller';

function deps(over: Partial<UpdateDeps> = {}): UpdateDeps {
  return {
    desktop: true,
    check_store: vi.fn(async () => ({ count: 0 })),
    install_store: vi.fn(async () => 'completed'),
    open_store: vi.fn(async () => undefined),
    check_self: vi.fn(async () => null),
    restart: vi.fn(async () => undefined),
    confirm_install: vi.fn(async () => true),
    ...over,
  };
}

async function known(packaged: boolean, over: Partial<UpdateDeps> = {}) {
  const d = deps(over);
  const c = new UpdateController(d);
  c.set_packaged(packaged); // runs the silent automatic check
  await vi.waitFor(() => expect(c.view.status).not.toBe('checking'));
  return { c, d };
}

const found = (version: string, download: (on: (e: DownloadEvent) => void) => Promise<void> = async () => undefined) => ({
  version,
  download_and_install: download,
});

describe('store error texts', () => {
  it('has a text per code, a fallback, and the hresult beside it', () => {
    for (const [code, key] of Object.entries(STORE_ERROR_TEXTS)) expect(store_error({ code })).toEqual({ key });
    expect(store_error({ code: 'mystery' }).key).toBe('无法完成商店更新，请重试或打开 Microsoft Store。');
    expect(store_error('text only').key).toBe('无法完成商店更新，请重试或打开 Microsoft Store。');
    expect(store_error({ code: 'busy', hresult: '0x80073D02' })).toEqual({ key: STORE_ERROR_TEXTS.busy, hresult: '0x80073D02' });
  });
});

describe('checking', () => {
  it.each([
    // packaged, report, what the check answers, state, error
    [false, true, { self: found('2.0.0') }, 'available', null],
    [false, false, { self: found('2.0.0') }, 'available', null],
    [false, true, { self: null }, 'latest', null],
    [false, false, { self: null }, 'idle', null],
    [false, true, { self_fails: true }, 'error', { key: CHECK_FAILED }],
    [false, false, { self_fails: true }, 'idle', { key: CHECK_FAILED }],
    [true, true, { count: 2 }, 'available', null],
    [true, true, { count: 0 }, 'latest', null],
    [true, false, { count: 0 }, 'idle', null],
    [true, false, { store_fails: { code: 'wifi_required', hresult: '0x1' } }, 'error', { key: STORE_ERROR_TEXTS.wifi_required, hresult: '0x1' }],
  ] as const)('packaged %s, report %s, %j -> %s', async (packaged, report, answer, status, error) => {
    const a = answer as { self?: unknown; self_fails?: boolean; count?: number; store_fails?: unknown };
    const { c } = await known(packaged, {
      check_self: vi.fn(async () => {
        if (a.self_fails) throw new Error('offline');
        return (a.self ?? null) as never;
      }),
      check_store: vi.fn(async () => {
        if (a.store_fails) throw a.store_fails;
        return { count: a.count ?? 0 };
      }),
    });
    await c.check(report);
    expect(c.view.status).toBe(status);
    if (status === 'error') expect(c.view.error).toEqual(error);
    if (status === 'available' && !packaged) expect(c.view.version).toBe('2.0.0');
  });

  it('checks by itself once, as soon as packaged is known, and shows nothing when that finds nothing or fails', async () => {
    const d = deps({ check_self: vi.fn(async () => Promise.reject(new Error('down'))) });
    const c = new UpdateController(d);
    c.set_packaged(null);
    expect(d.check_self).not.toHaveBeenCalled();
    c.set_packaged(false);
    await vi.waitFor(() => expect(c.view.status).toBe('idle'));
    c.set_packaged(true);
    c.set_packaged(false);
    expect(d.check_self).toHaveBeenCalledTimes(1);
    expect(d.check_store).not.toHaveBeenCalled();
  });

  it('does nothing while packaged is unknown, and says development mode in the browser preview', async () => {
    const d = deps();
    const c = new UpdateController(d);
    await c.check(true);
    expect(c.view.status).toBe('idle');
    const preview = new UpdateController(deps({ desktop: false }));
    preview.set_packaged(false);
    await preview.check(false);
    expect(preview.view.status).toBe('idle');
    await preview.check(true);
    expect(preview.view.status).toBe('development');
  });

  it('runs one check at a time', async () => {
    let finish!: (v: null) => void;
    const check_self = vi.fn(() => new Promise<null>((ok) => (finish = ok)));
    const c = new UpdateController(deps({ check_self }));
    c.set_packaged(false);
    await c.check(true);
    await c.check(true);
    expect(check_self).toHaveBeenCalledTimes(1);
    finish(null);
    await vi.waitFor(() => expect(c.view.status).toBe('idle'));
  });
});

describe('installing', () => {
  it('asks first, follows the download and restarts', async () => {
    const seen: UpdateView[] = [];
    const download = vi.fn(async (on: (e: DownloadEvent) => void) => {
      on({ event: 'Started', data: { contentLength: 4 * 1024 * 1024 } });
      on({ event: 'Progress', data: { chunkLength: 1024 * 1024 } });
      on({ event: 'Progress', data: { chunkLength: 1024 * 1024 } });
      on({ event: 'Finished' });
    });
    const { c, d } = await known(false, { check_self: vi.fn(async () => found('2.0.0', download)) });
    c.subscribe(() => seen.push(c.view));
    await c.install();
    expect(d.confirm_install).toHaveBeenCalledTimes(1);
    expect(seen.map((v) => v.status)).toContain('confirming');
    const halfway = seen.find((v) => v.download.downloaded === 2 * 1024 * 1024)!;
    expect(progress_of(halfway)).toEqual({ fraction: 0.5, text: ['正在下载更新：{0}%（{1} / {2} MB）', 50, '2.0', '4.0'] });
    expect(progress_of(seen.find((v) => v.download.finished)!).text).toEqual(['下载完成，正在验证并安装更新…']);
    expect(c.view.status).toBe('restarting');
    expect(d.restart).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['declined', { confirm_install: vi.fn(async () => false) }, 'available', null],
    ['download fails', { check_self: vi.fn(async () => found('2.0.0', async () => Promise.reject(new Error('signature')))) }, 'error', { key: INSTALL_FAILED }],
  ] as const)('self-update %s -> %s', async (_name, over, status, error) => {
    const { c, d } = await known(false, { check_self: vi.fn(async () => found('2.0.0')), ...over });
    await c.install();
    expect(c.view.status).toBe(status);
    expect(c.view.error).toEqual(error);
    expect(d.restart).not.toHaveBeenCalled();
  });

  it.each([
    ['completed', 'installed'],
    ['cancelled', 'cancelled'],
    ['no_update', 'latest'],
  ])('a Store install answered %s ends %s, with the Store progress on the way', async (answer, status) => {
    const { c } = await known(true, {
      check_store: vi.fn(async () => ({ count: 1 })),
      install_store: vi.fn(async (on) => {
        on({ progress: 0.254, installing: false });
        expect(progress_of(c.view)).toEqual({ fraction: 0.254, text: ['正在下载商店更新：{0}%', 25] });
        on({ progress: 1, installing: true });
        expect(progress_of(c.view)).toEqual({ fraction: null, text: ['Windows 正在安装更新，应用可能关闭。'] });
        return answer;
      }),
    });
    await c.install();
    expect(c.view.status).toBe(status);
  });

  it('a failed Store install shows the code text, and a failed Store opening its own text', async () => {
    const { c } = await known(true, { install_store: vi.fn(async () => Promise.reject({ code: 'low_battery' })), open_store: vi.fn(async () => Promise.reject(new Error('x'))) });
    await c.install();
    expect(c.view).toMatchObject({ status: 'error', error: { key: STORE_ERROR_TEXTS.low_battery } });
    await c.open_store();
    expect(c.view.error).toEqual({ key: OPEN_STORE_FAILED });
  });

  it('does nothing for a self-update before one was found', async () => {
    const { c, d } = await known(false);
    await c.install();
    expect(d.confirm_install).not.toHaveBeenCalled();
    expect(c.view.status).toBe('idle');
  });
});

describe('progress text of a self-update', () => {
  const view = (download: UpdateView['download']): UpdateView => ({
    status: 'installing',
    error: null,
    version: '2.0.0',
    store_progress: null,
    download,
    packaged: false,
  });
  it.each([
    [{ downloaded: 0, total: 0, finished: false }, null, ['正在连接更新服务器，准备下载…']],
    [{ downloaded: 3 * 1024 * 1024 + 1, total: 0, finished: false }, null, ['正在下载更新：已下载 {0} MB', '3.0']],
    [{ downloaded: 999, total: 1000, finished: false }, 0.999, ['正在下载更新：{0}%（{1} / {2} MB）', 99, '0.0', '0.0']],
    [{ downloaded: 1000, total: 1000, finished: true }, null, ['下载完成，正在验证并安装更新…']],
  ])('%j', (download, fraction, text) => {
    expect(progress_of(view(download))).toEqual({ fraction, text });
  });
  it('shows the Store request line before any Store progress', () => {
    expect(progress_of({ ...view({ downloaded: 0, total: 0, finished: false }), packaged: true }).text).toEqual([
      '正在请求 Microsoft Store 下载并安装更新…',
    ]);
  });
});
