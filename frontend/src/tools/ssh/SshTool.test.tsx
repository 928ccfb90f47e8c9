// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { deferred, Fails, install_fake_shell } from '../../test-support/fake-shell';
import { LanguageProvider } from '../../i18n/LanguageProvider';
import type { SshConnection } from '../../ipc';
import { SshTool } from './SshTool';

// The emulator needs a real layout engine; the page's own logic is what is tested here.
vi.mock('./TerminalView', () => ({
  TerminalView: ({ tab }: { tab: { id: string; state: string; error: string } }) => (
    <div data-testid={`terminal-${tab.id}`} data-state={tab.state}>
      {tab.error}
    </div>
  ),
}));

const shell = install_fake_shell('tool-ssh');
beforeAll(() => localStorage.setItem('pelda.language', 'zh-CN'));
afterEach(() => {
  cleanup();
  shell.calls.length = 0;
  for (const key of Object.keys(shell.answers)) delete shell.answers[key];
});

const settle = (ms = 20) => act(() => new Promise((ok) => setTimeout(ok, ms)));

const saved = (id: string, name: string, extra: Partial<SshConnection> = {}): SshConnection => ({
  id,
  name,
  host: `${name}.example`,
  port: 22,
  username: 'u',
  auth: 'password',
  private_key_path: null,
  credential_saved: false,
  initial_remote_path: null,
  connect_timeout_ms: 15000,
  last_used_at: null,
  ...extra,
});

function channel_send(channel: unknown, index: number, message: unknown) {
  const bridge = (window as unknown as { __PELDA__: { receive: (m: unknown) => void } }).__PELDA__;
  act(() => bridge.receive({ type: 'channel', channel: (channel as { __channel: number }).__channel, index, message }));
}

async function mount(list: SshConnection[], has_credential = false) {
  shell.answers.ssh_list_connections = () => list;
  shell.answers.ssh_credential_status = () => has_credential;
  shell.answers.ssh_save_connection = (args) => args.connection;
  shell.answers.ssh_transfer_snapshot = () => [];
  render(
    <LanguageProvider>
      <SshTool />
    </LanguageProvider>,
  );
  await settle();
}

describe('SshTool connect step', () => {
  it('falls back to connecting without saving when the keychain is unusable, and replays early messages after the reply', async () => {
    await mount([saved('c1', 'alpha')]);
    const reply = deferred<string>();
    shell.answers.ssh_connect = (args) => (args.saveCredential ? new Fails({ code: 'credential_unavailable', context: '' }) : reply.promise);
    fireEvent.change(screen.getByLabelText('密码', { selector: 'input' }), { target: { value: 'pw' } });
    fireEvent.click(screen.getByRole('button', { name: '连接' }));
    await settle();
    const calls = shell.args_of('ssh_connect');
    expect(calls.map((c) => [c.temporarySecret, c.saveCredential, c.cols, c.rows])).toEqual([
      ['pw', true, 100, 30],
      ['pw', false, 100, 30],
    ]);
    expect(calls[1].eventChannel).toEqual(calls[0].eventChannel);
    // Messages that overtake the reply wait for it.
    const session = 'S1';
    channel_send(calls[1].eventChannel, 0, { session_id: session, sequence: 1, kind: 'state', state: 'connecting' });
    channel_send(calls[1].eventChannel, 1, { session_id: session, sequence: 2, kind: 'state', state: 'connected' });
    reply.resolve(session);
    await settle();
    expect(screen.getByTestId('terminal-S1').dataset.state).toBe('connected');
    expect(screen.getByRole('status').textContent).toContain('系统钥匙串不可用，已使用本次密码连接；密码未保存');
    // Reaching "connected" hides the sidebar.
    expect(screen.queryByRole('complementary', { name: '连接' })).toBeNull();
    expect(shell.args_of('ssh_save_connection')).toHaveLength(1);
  });

  it('without a saved secret reopens the editor with its text', async () => {
    await mount([saved('c1', 'alpha'), saved('c2', 'beta')]);
    shell.answers.ssh_connect = () => new Fails({ code: 'credential_missing', context: '' });
    fireEvent.click(screen.getByRole('button', { name: /beta/ }));
    fireEvent.click(screen.getByRole('button', { name: '连接' }));
    await settle();
    expect(shell.args_of('ssh_connect')).toHaveLength(1);
    expect(shell.args_of('ssh_connect')[0]).toMatchObject({ connectionId: 'c2', temporarySecret: null, saveCredential: true });
    expect(screen.getByRole('alert').textContent).toBe('请输入 SSH 密码');
    expect((screen.getByPlaceholderText('例如：生产服务器') as HTMLInputElement).value).toBe('beta');
  });

  it('shows a host-key question once per challenge and answers it; a failed session drops its question', async () => {
    await mount([saved('c1', 'alpha')]);
    shell.answers.ssh_connect = () => 'S1';
    fireEvent.change(screen.getByLabelText('密码', { selector: 'input' }), { target: { value: 'pw' } });
    fireEvent.click(screen.getByRole('checkbox', { name: '仅本次使用' }));
    fireEvent.click(screen.getByRole('button', { name: '连接' }));
    await settle();
    expect(shell.args_of('ssh_save_credential')).toEqual([]);
    const channel = shell.args_of('ssh_connect')[0].eventChannel;
    expect(shell.args_of('ssh_connect')[0].saveCredential).toBe(false);
    const challenge = { challenge_id: 'h1', session_id: 'S1', host: '<b>h</b>', port: 2222, algorithm: 'ssh-ed25519', fingerprint_sha256: 'SHA256:abc' };
    channel_send(channel, 0, { session_id: 'S1', sequence: 1, kind: 'host_challenge', challenge });
    channel_send(channel, 1, { session_id: 'S1', sequence: 2, kind: 'host_challenge', challenge });
    const dialog = screen.getByRole('dialog', { name: '主机密钥确认' });
    expect(dialog.textContent).toContain('<b>h</b>:2222');
    expect(dialog.querySelector('b')).toBeNull();
    shell.answers.ssh_decide_host_key = () => new Fails({ code: 'x', context: '无效的主机密钥决定' });
    fireEvent.click(screen.getByRole('button', { name: '保存并信任' }));
    await settle();
    expect(shell.args_of('ssh_decide_host_key')).toEqual([{ challengeId: 'h1', decision: 'save' }]);
    expect(screen.getByRole('dialog', { name: '主机密钥确认' })).toBeTruthy();
    channel_send(channel, 2, { session_id: 'S1', sequence: 3, kind: 'failure', code: 'host_key_rejected', context: '' });
    channel_send(channel, 3, { session_id: 'S1', sequence: 4, kind: 'state', state: 'failed' });
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(screen.getByTestId('terminal-S1').textContent).toBe('已拒绝此主机密钥');
  });

  it('a failed disconnect keeps the tab with its earlier state; closing the only tab shows the editor', async () => {
    await mount([saved('c1', 'alpha', { credential_saved: true })], true);
    shell.answers.ssh_connect = () => 'S1';
    fireEvent.click(screen.getByRole('button', { name: '连接' }));
    await settle();
    const channel = shell.args_of('ssh_connect')[0].eventChannel;
    channel_send(channel, 0, { session_id: 'S1', sequence: 1, kind: 'state', state: 'connected' });
    shell.answers.ssh_disconnect = () => new Fails({ code: 'x', context: 'SSH 会话属于另一个窗口' });
    fireEvent.click(screen.getByRole('button', { name: '关闭会话：alpha' }));
    await settle();
    expect(screen.getByTestId('terminal-S1').dataset.state).toBe('connected');
    expect(screen.getByRole('status').textContent).toContain('SSH 会话属于另一个窗口');
    shell.answers.ssh_disconnect = () => null;
    fireEvent.click(screen.getByRole('button', { name: '关闭会话：alpha' }));
    await settle();
    expect(screen.queryByTestId('terminal-S1')).toBeNull();
    expect(screen.getByRole('button', { name: '保存连接' })).toBeTruthy();
    expect(screen.getByRole('complementary', { name: '连接' })).toBeTruthy();
    // Later messages of the closed session are ignored.
    channel_send(channel, 1, { session_id: 'S1', sequence: 2, kind: 'state', state: 'closed' });
    expect(screen.queryByRole('tab')).toBeNull();
  });
});

describe('SshTool editor', () => {
  it('never shows a secret read back for a connection that is no longer edited', async () => {
    await mount([saved('c1', 'alpha', { credential_saved: true }), saved('c2', 'beta')], true);
    const slow = deferred<string>();
    shell.answers.ssh_read_credential = () => slow.promise;
    fireEvent.click(screen.getByRole('button', { name: '显示口令' }));
    await settle();
    fireEvent.click(screen.getByRole('button', { name: /beta/ }));
    slow.resolve('secret-of-alpha');
    await settle();
    expect((screen.getByLabelText('密码', { selector: 'input' }) as HTMLInputElement).value).toBe('');
    expect(shell.args_of('ssh_read_credential')).toEqual([{ connectionId: 'c1', auth: 'password' }]);
  });

  it('saves with a typed secret unless it is for this time only; switching the kind clears secret and flag', async () => {
    await mount([saved('c1', 'alpha')], true);
    shell.answers.ssh_save_credential = (args) => ({ ...saved('c1', 'alpha'), credential_saved: true, ...{ id: args.connectionId } });
    const field = () => screen.getByLabelText(/^(密码|私钥口令)$/, { selector: 'input' }) as HTMLInputElement;
    fireEvent.change(field(), { target: { value: 'pw' } });
    fireEvent.click(screen.getByRole('checkbox', { name: '仅本次使用' }));
    fireEvent.click(screen.getByRole('button', { name: '保存连接' }));
    await settle();
    expect(shell.args_of('ssh_save_credential')).toEqual([]);
    fireEvent.click(screen.getByRole('checkbox', { name: '仅本次使用' }));
    fireEvent.click(screen.getByRole('button', { name: '保存连接' }));
    await settle();
    expect(shell.args_of('ssh_save_credential')).toEqual([{ connectionId: 'c1', secret: 'pw' }]);
    expect(screen.getByText('系统凭据已保存')).toBeTruthy();
    fireEvent.change(field(), { target: { value: 'typed' } });
    fireEvent.click(screen.getByRole('checkbox', { name: '仅本次使用' }));
    fireEvent.click(screen.getByRole('button', { name: '私钥' }));
    await settle();
    expect(field().value).toBe('');
    expect((screen.getByRole('checkbox', { name: '仅本次使用' }) as HTMLInputElement).checked).toBe(false);
    fireEvent.click(screen.getByRole('button', { name: '密码' }));
    await settle();
    expect(field().value).toBe('');
  });
});
