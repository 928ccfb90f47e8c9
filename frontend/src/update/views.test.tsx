// @vitest-environment jsdom
import { act, cleanup, fireEvent, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { install_account_screens } from '../account/install';
import { install_fake_shell } from '../test-support/fake-shell';
import { mount_app } from '../test-support/mount-app';

const shell = install_fake_shell('main');
install_account_screens();

const settle = () => act(() => new Promise((ok) => setTimeout(ok, 40)));

beforeEach(() => {
  localStorage.setItem('pelda.language', 'zh-CN');
  shell.calls.length = 0;
  shell.answers.account_snapshot = () => ({ status: 'guest', config: {}, pending: false, user_id: null, packaged: false });
  shell.answers['plugin:app|version'] = () => '0.4.10';
  shell.answers['plugin:updater|check'] = () => ({ rid: 7, currentVersion: '0.4.10', version: '0.5.0', date: null, body: '' });
});
afterEach(cleanup);

// One page, one update state: the tool window comes first, before the main window's check ran.
describe('updates in the page shell', () => {
  it('a tool window never checks for updates', async () => {
    window.history.replaceState(null, '', '/?tool=developer');
    mount_app();
    await settle();
    expect(shell.args_of('plugin:updater|check')).toEqual([]);
  });

  it('the main window checks once, shows the notice and the section, asks, installs and restarts', async () => {
    window.history.replaceState(null, '', '/');
    mount_app();
    await settle();
    expect(shell.args_of('plugin:updater|check')).toEqual([{}]);
    expect(screen.getByText('新版本 v0.5.0 可用')).toBeTruthy();
    expect(screen.getByText('保存工作后即可在应用内完成更新。')).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: '设置' }));
    await settle();
    expect(screen.getByText('Pelda Trova v0.4.10')).toBeTruthy();
    expect(screen.getByText('发现 v0.5.0，安装前请保存正在编辑的内容。')).toBeTruthy();

    shell.answers['plugin:dialog|message'] = () => true;
    fireEvent.click(screen.getByRole('button', { name: '安装 v0.5.0' }));
    await settle();
    const [asked] = shell.args_of('plugin:dialog|message');
    expect(asked).toMatchObject({ title: '安装商店更新', kind: 'warning', buttons: { ok: '已保存，继续更新', cancel: '取消' } });
    expect(shell.args_of('plugin:updater|download_and_install')).toMatchObject([{ rid: 7 }]);
    expect(shell.args_of('plugin:process|restart')).toEqual([{}]);
    expect(screen.getAllByText('更新已安装，正在重启应用…').length).toBeGreaterThan(0);
  });
});
