// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, install_fake_shell } from '../../test-support/fake-shell';
import { LanguageProvider } from '../../i18n/LanguageProvider';
import { NetworkTool } from './NetworkTool';
import type { CaptureEntry } from './capture';
import { capture_entry } from './capture-fixture';

const shell = install_fake_shell('tool-network');
beforeAll(() => localStorage.setItem('pelda.language', 'zh-CN'));
beforeEach(() => {
  shell.calls.length = 0;
  for (const key of Object.keys(shell.answers)) delete shell.answers[key];
  localStorage.removeItem('pelda.api.pending-request');
  vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const settle = () => act(() => new Promise((ok) => setTimeout(ok, 20)));
const poll = async () => {
  act(() => void vi.advanceTimersByTime(1500));
  await settle();
};

const entry = capture_entry;

const running = (events: CaptureEntry[]) => ({ running: true, port: 4321, proxy_managed: false, decrypted: false, ca_cert_path: null, proxy_active: false, proxy_warning: null, events });

async function mount() {
  render(
    <LanguageProvider>
      <NetworkTool />
    </LanguageProvider>,
  );
  await settle();
}

const items = () => [...document.querySelectorAll('.capture-item')].map((item) => item.getAttribute('data-entry'));

describe('NetworkTool', () => {
  it('shows a running session after a reload, polls it, and drops a poll reply that a stop overtook', async () => {
    let events = [entry('a', { active: true })];
    shell.answers.network_capture_status = () => running(events);
    await mount();
    expect(screen.getByText('监听中 · 127.0.0.1:4321')).toBeTruthy();
    expect(document.querySelector('.capture-detail')?.getAttribute('data-entry')).toBe('a');
    events = [entry('a', { active: true }), entry('b')];
    await poll();
    expect(items()).toEqual(['b', 'a']);
    // The first entry chosen stays chosen.
    expect(document.querySelector('.capture-detail')?.getAttribute('data-entry')).toBe('a');

    const late = deferred();
    shell.answers.network_capture_status = () => late.promise;
    await poll();
    shell.answers.stop_network_capture = () => ({ proxy_restore: 'changed_externally' });
    fireEvent.click(screen.getByRole('button', { name: '停止' }));
    await settle();
    late.resolve(running([entry('a'), entry('b'), entry('c')]));
    await settle();
    expect(screen.getByText('未启动抓包会话')).toBeTruthy();
    expect(screen.getByRole('status').textContent).toBe('抓包已停止；检测到代理被修改，已保留当前系统设置');
    expect(items()).toEqual(['b', 'a']);
    expect(screen.queryAllByText('连接中')).toEqual([]);
    const status_calls = shell.args_of('network_capture_status').length;
    await poll();
    expect(shell.args_of('network_capture_status').length).toBe(status_calls);
  });

  it('counts entries that arrive while the list is scrolled away from its top', async () => {
    let events = [entry('a'), entry('b')];
    shell.answers.network_capture_status = () => running(events);
    await mount();
    const list = document.querySelector('.capture-list') as HTMLElement;
    list.scrollTop = 40;
    fireEvent.scroll(list);
    events = [...events, entry('c'), entry('d'), entry('e')];
    await poll();
    expect(screen.getByRole('button', { name: /条新请求/ }).textContent).toBe('3 条新请求');
    expect(list.scrollTop).toBe(40);
    fireEvent.click(screen.getByRole('button', { name: /条新请求/ }));
    expect(screen.queryByRole('button', { name: /条新请求/ })).toBeNull();
  });

  it('starts with autoProxy false outside Windows and sends the decryption choice', async () => {
    shell.answers.network_capture_status = () => ({ running: false, port: null, proxy_managed: false, decrypted: false, ca_cert_path: null, events: [] });
    await mount();
    expect(screen.getByText('启动会话后，流量会显示在这里')).toBeTruthy();
    expect(screen.queryByRole('switch', { name: '自动设置系统代理' })).toBeNull();
    fireEvent.click(screen.getByRole('switch', { name: 'HTTPS 解密' }));
    shell.answers.start_network_capture = () => ({ port: 5555, proxy_managed: false, decrypted: true });
    shell.answers.network_capture_status = () => ({ ...running([]), port: 5555, decrypted: true });
    fireEvent.click(screen.getByRole('button', { name: '开始抓包' }));
    await settle();
    expect(shell.args_of('start_network_capture')).toEqual([{ autoProxy: false, decryptHttps: true }]);
    expect(screen.getByRole('status').textContent).toBe('抓包会话已启动');
    expect(screen.getByText('HTTPS 解密已开启')).toBeTruthy();
    expect(screen.getByText('等待代理收到请求')).toBeTruthy();
  });

  it('opens one CA dialog for two quick presses and says when it was cancelled', async () => {
    shell.answers.network_capture_status = () => ({ running: false, events: [] });
    await mount();
    fireEvent.click(screen.getByRole('switch', { name: 'HTTPS 解密' }));
    const dialog = deferred();
    shell.answers['plugin:dialog|save'] = () => dialog.promise;
    const button = screen.getByRole('button', { name: '导出 CA 证书' });
    fireEvent.click(button);
    fireEvent.click(button);
    await settle();
    expect(shell.args_of('plugin:dialog|save')).toEqual([
      { options: { title: '导出 HTTPS 解密 CA 证书', defaultPath: 'pelda-trova-network-capture-ca.crt', filters: [{ name: 'CA 证书', extensions: ['crt', 'cer'] }] } },
    ]);
    expect(screen.getByRole('button', { name: '准备导出…' })).toBeTruthy();
    dialog.resolve(null);
    await settle();
    expect(screen.getByRole('status').textContent).toBe('已取消导出 CA 证书');
    expect(shell.args_of('export_network_capture_ca')).toEqual([]);
  });

  it('saves nothing from an empty list and shows captured markup as text', async () => {
    const markup = '<img src=x onerror="window.__pwned=1">';
    shell.answers.network_capture_status = () =>
      running([entry('a', { request_headers: `x-evil: ${markup}`, response_body_preview: markup, response_body_truncated: true })]);
    await mount();
    expect(document.querySelector('.capture-detail img')).toBeNull();
    expect(screen.getByText(`x-evil: ${markup}`)).toBeTruthy();
    expect(screen.getByText(`${markup}\n…正文已截断`, { normalizer: (text) => text })).toBeTruthy();

    shell.answers.clear_network_capture = () => null;
    fireEvent.click(screen.getByRole('button', { name: '清空记录' }));
    await settle();
    fireEvent.click(screen.getByRole('button', { name: '保存抓包记录' }));
    await settle();
    expect(screen.getByRole('status').textContent).toBe('暂无抓包记录可保存');
    expect(shell.args_of('plugin:dialog|save')).toEqual([]);
  });

  it.each([
    ['http', 200, false, '200', 'HTTP 请求'],
    ['https', 201, true, '201', 'HTTP 请求'],
    ['connect', null, true, 'CONNECT', 'HTTPS 隧道'],
    ['https', null, true, 'CONNECT', 'HTTP 请求'],
  ] as const)('a %s entry with status %j: send disabled %j, detail status %j, type %j', async (kind, status, disabled, shown_status, type) => {
    shell.answers.network_capture_status = () => running([entry('a', { kind, status, decrypted: kind !== 'connect' })]);
    await mount();
    expect((screen.getByRole('button', { name: '发送到 API' }) as HTMLButtonElement).disabled).toBe(disabled);
    expect(document.querySelector('.capture-detail .capture-status')?.textContent).toBe(shown_status);
    expect(document.querySelector('.capture-item .capture-status')?.textContent).toBe(status === null ? kind.toUpperCase() : String(status));
    expect(screen.getByText(type)).toBeTruthy();
    expect(document.querySelectorAll('.capture-pane').length).toBe(kind === 'connect' ? 0 : 4);
  });

  it('stores the hand-off before it opens the API window and reports what it left out', async () => {
    shell.answers.network_capture_status = () =>
      running([entry('a', { method: 'POST', request_headers: 'POST /x HTTP/1.1\r\nAuthorization: [已遮罩]\r\nAccept: */*', request_body_preview: '{"a"', request_body_truncated: true })]);
    let stored_first = false;
    shell.answers.open_tool_window = () => {
      stored_first = localStorage.getItem('pelda.api.pending-request') !== null;
      return null;
    };
    await mount();
    fireEvent.click(screen.getByRole('button', { name: '发送到 API' }));
    await settle();
    expect(shell.args_of('open_tool_window')).toEqual([{ toolId: 'api' }]);
    expect(stored_first).toBe(true);
    expect(screen.getByRole('status').textContent).toBe('已发送到 API 调试；已过滤 1 个敏感请求头；正文预览不完整，未带入正文');
    const record = JSON.parse(localStorage.getItem('pelda.api.pending-request') ?? 'null');
    expect(record.headers).toEqual([{ key: 'Accept', value: '*/*', enabled: true }]);
    expect(record.body).toBe('');
  });
});
