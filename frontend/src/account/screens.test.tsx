// @vitest-environment jsdom
import { act, cleanup, fireEvent, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { install_fake_shell } from '../test-support/fake-shell';
import { mount_app } from '../test-support/mount-app';
import { install_account_screens } from './install';

const shell = install_fake_shell('main');
install_account_screens();

const settle = () => act(() => new Promise((ok) => setTimeout(ok, 40)));
const report = { kind: 'crash', location: 'src/app/main.cpp:10', reason: 'boom' };

beforeEach(() => {
  localStorage.setItem('pelda.language', 'zh-CN');
  shell.calls.length = 0;
  shell.answers.account_snapshot = () => ({ status: 'authenticated', config: {}, pending: false, user_id: 42, packaged: false });
  shell.answers.pending_crash_report = () => report;
  shell.answers.messages_list = () => ({ items: [], total: 0, unread: 0, latest_id: null, snapshot_at: null });
});
afterEach(cleanup);

describe('account screens in the page shell', () => {
  it('the main window shows a pending crash report, and its account button opens the settings', async () => {
    window.history.replaceState(null, '', '/');
    mount_app();
    await settle();
    expect(shell.args_of('pending_crash_report')).toEqual([{}]);
    expect(await screen.findByRole('heading', { name: '应用发生严重错误' })).toBeTruthy();
    fireEvent.keyDown(screen.getByRole('dialog'), { key: 'Escape' });
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    fireEvent.click(screen.getByRole('button', { name: '已登录' }));
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('设置');
    expect(screen.getByText('配置同步已开启')).toBeTruthy();
    expect(screen.getByRole('button', { name: '反馈问题' })).toBeTruthy();
  });

  it('a tool window never asks for the crash report and offers sign-out in its bar', async () => {
    window.history.replaceState(null, '', '/?tool=developer');
    mount_app();
    await settle();
    await screen.findByText('DEVELOPER TOOLKIT');
    expect(shell.args_of('pending_crash_report')).toEqual([]);
    expect(screen.getByRole('button', { name: '退出登录' })).toBeTruthy();
    expect(screen.getByRole('button', { name: '消息中心' })).toBeTruthy();
  });
});
