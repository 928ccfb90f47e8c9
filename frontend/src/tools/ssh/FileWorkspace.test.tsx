// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { install_fake_shell } from '../../test-support/fake-shell';
import { FileWorkspace } from './FileWorkspace';
import type { DirectoryEntry } from './files';

const shell = install_fake_shell('tool-ssh');
afterEach(() => {
  cleanup();
  shell.calls.length = 0;
  for (const key of Object.keys(shell.answers)) delete shell.answers[key];
  localStorage.clear();
});

const settle = () => act(() => new Promise((ok) => setTimeout(ok, 20)));
const t = (key: string, ...args: unknown[]) => key.replace(/\{(\d+)\}/g, (_, i: string) => String(args[Number(i)]));
const entry = (name: string, kind: DirectoryEntry['kind'] = 'file'): DirectoryEntry => ({ name, kind, size: 1, modified_at: null });

async function mount(local_shown: boolean, remote: DirectoryEntry[]) {
  shell.answers.ssh_list_directory = () => ({ canonical_path: '/home/u', entries: remote, next_cursor: null, capped: false });
  shell.answers.ssh_list_local_directory = () => ({ canonical_path: '/home/me', entries: [entry('up.txt')], next_cursor: null, capped: false });
  const notice = vi.fn();
  const changed = vi.fn();
  render(
    <FileWorkspace
      t={t}
      locale="en"
      session_id="s1"
      connection_id="c1"
      initial_remote_path="~"
      state="connected"
      active
      local_shown={local_shown}
      notice={notice}
      refresh_revision={0}
      on_transfers_changed={changed}
    />,
  );
  await settle();
  return { notice, changed, remote: within(screen.getByRole('region', { name: '远程文件' })) };
}

const row = (name: string) => document.querySelector(`section[aria-label="远程文件"] tr[data-name="${name}"]`) as HTMLElement;

describe('FileWorkspace transfers', () => {
  it('downloads the selection into the local pane\'s folder in files mode', async () => {
    shell.answers.ssh_select_local_download_directory = () => 'sel-1';
    const { changed, remote } = await mount(true, [entry('a.txt'), entry('b', 'directory')]);
    expect(shell.args_of('ssh_list_directory')).toEqual([{ sessionId: 's1', path: '~', cursor: null }]);
    expect(shell.args_of('ssh_list_local_directory')).toEqual([{ sessionId: 's1', path: null, cursor: null }]);
    fireEvent.click(row('a.txt'));
    fireEvent.click(row('b'), { ctrlKey: true });
    fireEvent.click(remote.getByRole('button', { name: '下载选中文件' }));
    await settle();
    expect(shell.args_of('ssh_select_local_download_directory')).toEqual([{ sessionId: 's1', directory: '/home/me' }]);
    expect(shell.args_of('ssh_start_transfer')).toEqual([{ sessionId: 's1', selectionId: 'sel-1', remoteDirectory: '/home/u', remoteNames: ['a.txt', 'b'] }]);
    expect(changed).toHaveBeenCalledTimes(1);
  });

  it('uploads the local selection into the remote folder', async () => {
    shell.answers.ssh_select_local_upload = () => 'sel-2';
    const { changed } = await mount(true, [entry('a.txt')]);
    const local = within(screen.getByRole('region', { name: '本地文件' }));
    fireEvent.click(document.querySelector('section[aria-label="本地文件"] tr[data-name="up.txt"]') as HTMLElement);
    fireEvent.click(local.getByRole('button', { name: '上传选中文件' }));
    await settle();
    expect(shell.args_of('ssh_select_local_upload')).toEqual([{ sessionId: 's1', directory: '/home/me', names: ['up.txt'] }]);
    expect(shell.args_of('ssh_start_transfer')).toEqual([{ sessionId: 's1', selectionId: 'sel-2', remoteDirectory: '/home/u', remoteNames: [] }]);
    expect(changed).toHaveBeenCalledTimes(1);
  });

  it('without a local pane asks by dialog, and a cancelled dialog starts nothing', async () => {
    const answers: (string | null)[] = [null, 'sel-3'];
    shell.answers.ssh_choose_upload_files = () => answers.shift() ?? null;
    shell.answers.ssh_choose_download_directory = () => null;
    const { changed, remote } = await mount(false, [entry('a.txt')]);
    fireEvent.click(remote.getByRole('button', { name: '选择文件上传…' }));
    await settle();
    fireEvent.click(row('a.txt'));
    fireEvent.click(remote.getByRole('button', { name: '下载选中文件' }));
    await settle();
    expect(shell.args_of('ssh_start_transfer')).toEqual([]);
    fireEvent.click(remote.getByRole('button', { name: '选择文件上传…' }));
    await settle();
    expect(shell.args_of('ssh_start_transfer')).toEqual([{ sessionId: 's1', selectionId: 'sel-3', remoteDirectory: '/home/u', remoteNames: [] }]);
    expect(changed).toHaveBeenCalledTimes(1);
  });

  it('refuses a symlink in the selection and more than 100 names before calling anything', async () => {
    const many = Array.from({ length: 101 }, (_, i) => entry(`f${String(i).padStart(3, '0')}`));
    const { notice, remote } = await mount(true, [...many, entry('link', 'symlink')]);
    fireEvent.click(row('link'));
    fireEvent.click(row('f000'), { ctrlKey: true });
    expect((remote.getByRole('button', { name: '下载选中文件' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(row('f000'));
    fireEvent.click(row('f100'), { shiftKey: true });
    fireEvent.click(remote.getByRole('button', { name: '下载选中文件' }));
    await settle();
    expect(notice).toHaveBeenCalledWith('单次最多传输 100 个文件');
    expect(shell.calls.filter((c) => c.cmd !== 'ssh_list_directory' && c.cmd !== 'ssh_list_local_directory')).toEqual([]);
  });
});
