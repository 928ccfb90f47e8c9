// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, Fails, install_fake_shell } from '../test-support/fake-shell';
import { LanguageProvider } from '../i18n/LanguageProvider';
import { AccountProvider, useAccount, type AccountContextValue } from './AccountProvider';
import { AccountBarButton, AccountNotice, AccountSection } from './AccountControls';

const shell = install_fake_shell('main');

function snap(over: Record<string, unknown> = {}) {
  return {
    status: 'authenticated',
    config: { installed_tools: ['markdown', 'api', 'ssh'], preferences: { markdown_focus_mode: false, markdown_typewriter_mode: false } },
    pending: false,
    user_id: 42,
    packaged: false,
    ...over,
  };
}

let account: AccountContextValue;
function Probe() {
  account = useAccount();
  return null;
}

function mount() {
  return render(
    <LanguageProvider>
      <AccountProvider>
        <Probe />
        <AccountNotice />
        <AccountBarButton mode="tool" />
        <AccountSection />
      </AccountProvider>
    </LanguageProvider>,
  );
}

const settle = (ms = 30) => act(() => new Promise((ok) => setTimeout(ok, ms)));
const snapshot_calls = () => shell.args_of('account_snapshot');
const notice = () => screen.queryByRole('status')?.textContent ?? '';

beforeEach(() => {
  localStorage.setItem('pelda.language', 'zh-CN');
  shell.calls.length = 0;
  for (const key of Object.keys(shell.answers)) delete shell.answers[key];
  window.history.replaceState(null, '', '/');
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('account provider on the desktop', () => {
  it.each([
    ['expired', '登录已过期，请重新登录重试'],
    ['offline', '连接服务失败，配置保留在本机，将自动重试重试'],
    ['signed_out_offline', '已退出本机；服务未连接，远端会话将在到期后失效重试'],
    ['syncing', '正在同步配置…重试'],
    ['authenticated', ''],
    ['guest', ''],
  ])('a %s snapshot shows the notice %j', async (status, text) => {
    shell.answers.account_snapshot = () => snap({ status });
    mount();
    await settle();
    expect(snapshot_calls()).toEqual([{ force: false }]);
    expect(notice()).toBe(text);
  });

  it('asks once on the next frame; a second refresh during it does nothing', async () => {
    const answer = deferred();
    shell.answers.account_snapshot = () => answer.promise;
    mount();
    await settle();
    expect(account.checking).toBe(true);
    for (const button of screen.getAllByRole('button', { name: '登录' })) expect(button).toHaveProperty('disabled', true);
    await act(() => account.refresh(true));
    expect(snapshot_calls()).toEqual([{ force: false }]);
    answer.resolve(snap());
    await settle();
    expect(account.checking).toBe(false);
    expect(account.signed_in).toBe(true);
    expect(screen.getByText('配置同步已开启')).toBeTruthy();
  });

  it.each([
    ['a failed refresh', new Fails('network')],
    ['an answer that is no snapshot', { status: 'weird' }],
  ])('%s keeps the last snapshot and asks to retry', async (_name, second) => {
    let answer: unknown = snap();
    shell.answers.account_snapshot = () => answer;
    mount();
    await settle();
    answer = second;
    await act(() => account.refresh(true));
    expect(account.snapshot.user_id).toBe(42);
    expect(notice()).toBe('读取账户配置失败，请重试重试');
    fireEvent.click(screen.getByRole('button', { name: '重试' }));
    await settle();
    expect(snapshot_calls().at(-1)).toEqual({ force: true });
  });

  it('follows account-updated from any window, such as a sign-out in a tool window', async () => {
    shell.answers.account_snapshot = () => snap();
    mount();
    await settle();
    expect(shell.args_of('plugin:event|listen')).toEqual([{ event: 'account-updated' }]);
    act(() => shell.emit('account-updated', snap({ status: 'guest', user_id: null })));
    expect(account.signed_in).toBe(false);
    expect(screen.getByText('本地使用')).toBeTruthy();
    expect(snapshot_calls()).toHaveLength(1);
  });

  it('says so when it cannot follow other windows', async () => {
    shell.answers['plugin:event|listen'] = () => new Fails('not allowed');
    shell.answers.account_snapshot = () => deferred().promise;
    mount();
    await settle();
    expect(notice()).toBe('跨窗口账户状态更新暂不可用重试');
  });

  it('refreshes with force every 60 seconds and when the network returns, in the main window only', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    shell.answers.account_snapshot = () => snap({ status: 'offline' });
    mount();
    await settle();
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    await settle();
    act(() => {
      window.dispatchEvent(new Event('online'));
    });
    await settle();
    expect(snapshot_calls()).toEqual([{ force: false }, { force: true }, { force: true }]);
    cleanup();

    shell.calls.length = 0;
    window.history.replaceState(null, '', '/?tool=json');
    mount();
    await settle();
    await act(() => vi.advanceTimersByTimeAsync(120_000));
    act(() => {
      window.dispatchEvent(new Event('online'));
    });
    await settle();
    expect(snapshot_calls()).toEqual([{ force: false }]);
  });

  it('changes a preference at once and applies the answer; a failure asks for a fresh snapshot', async () => {
    shell.answers.account_snapshot = () => snap();
    const saved = deferred();
    shell.answers.set_preference = () => saved.promise;
    mount();
    await settle();
    act(() => {
      void account.change_preference('markdown_focus_mode', true);
    });
    expect(account.snapshot.config.preferences.markdown_focus_mode).toBe(true);
    expect(shell.args_of('set_preference')).toEqual([{ key: 'markdown_focus_mode', value: true }]);
    saved.resolve(snap({ status: 'syncing', pending: true }));
    await settle();
    expect(account.snapshot.pending).toBe(true);

    shell.answers.set_preference = () => new Fails('unknown preference');
    await act(() => account.change_preference('markdown_typewriter_mode', true));
    await settle();
    expect(notice()).toBe('');
    expect(snapshot_calls().at(-1)).toEqual({ force: true });
  });

  it('shows a failed save until the next snapshot replaces it', async () => {
    const refreshed = deferred();
    let first = true;
    shell.answers.account_snapshot = () => (first ? ((first = false), snap()) : refreshed.promise);
    shell.answers.set_preference = () => new Fails('store locked');
    mount();
    await settle();
    await act(() => account.change_preference('markdown_focus_mode', true));
    expect(notice()).toBe('配置保存失败，请重试重试');
    refreshed.resolve(snap());
    await settle();
    expect(account.snapshot.config.preferences.markdown_focus_mode).toBe(false);
  });

  it('signs out through logout and keeps the session shown when that fails', async () => {
    shell.answers.account_snapshot = () => snap();
    shell.answers.logout = () => new Fails('store error');
    mount();
    await settle();
    fireEvent.click(screen.getAllByRole('button', { name: '退出登录' })[0]);
    await settle();
    expect(shell.args_of('logout')).toEqual([{}]);
    expect(account.signed_in).toBe(true);
    expect(notice()).toBe('退出登录失败，请重试重试');
    shell.answers.logout = () => snap({ status: 'signed_out_offline', user_id: null });
    fireEvent.click(screen.getAllByRole('button', { name: '退出登录' })[0]);
    await settle();
    expect(account.signed_in).toBe(false);
    expect(notice()).toBe('已退出本机；服务未连接，远端会话将在到期后失效重试');
  });

  it('drops answers that arrive after it went away, and stops listening', async () => {
    const answer = deferred();
    shell.answers.account_snapshot = () => answer.promise;
    const { unmount } = mount();
    await settle();
    const before = account;
    unmount();
    answer.resolve(snap({ status: 'expired', user_id: null }));
    await settle();
    expect(before.snapshot.status).toBe('guest');
    expect(shell.args_of('plugin:event|unlisten')).toEqual([{ event: 'account-updated' }]);
  });

  it('after a sign-in closes the dialog and refreshes with force, also behind a refresh that was running', async () => {
    const running = deferred();
    let calls = 0;
    shell.answers.account_snapshot = () => (++calls === 2 ? running.promise : snap({ status: calls > 2 ? 'authenticated' : 'guest', user_id: calls > 2 ? 7 : null }));
    shell.answers.verify_code = () => ({ user_id: 7 });
    mount();
    await settle();
    act(() => account.open_sign_in());
    fireEvent.change(await screen.findByRole('textbox', { name: '手机号' }), { target: { value: '13800138000' } });
    fireEvent.change(screen.getByRole('textbox', { name: '验证码' }), { target: { value: '123456' } });
    act(() => {
      void account.refresh(true);
    });
    fireEvent.click(screen.getAllByRole('button', { name: '登录' }).at(-1)!);
    await settle();
    expect(screen.queryByRole('dialog')).toBeNull();
    running.resolve(snap({ status: 'guest', user_id: null }));
    await settle();
    expect(snapshot_calls()).toEqual([{ force: false }, { force: true }, { force: true }]);
    expect(account.snapshot.user_id).toBe(7);
  });
});
