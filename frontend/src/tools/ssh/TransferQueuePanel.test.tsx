// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { Fails, install_fake_shell } from '../../test-support/fake-shell';
import { TransferQueuePanel } from './TransferQueuePanel';
import type { TransferTask } from './transfers';

const shell = install_fake_shell('tool-ssh');
afterEach(() => {
  cleanup();
  shell.calls.length = 0;
  for (const key of Object.keys(shell.answers)) delete shell.answers[key];
});

const settle = (ms = 20) => act(() => new Promise((ok) => setTimeout(ok, ms)));
const t = (key: string, ...args: unknown[]) => key.replace(/\{(\d+)\}/g, (_, i: string) => String(args[Number(i)]));

const task = (id: string, extra: Partial<TransferTask> = {}): TransferTask => ({
  id,
  session_id: 's1',
  status: 'queued',
  direction: 'upload',
  source: `/home/u/${id}.txt`,
  target: `/srv/${id}.txt`,
  total_bytes: 10,
  transferred_bytes: 0,
  error: null,
  error_code: null,
  created_at: '2026-12-16T05:00:00Z',
  is_directory: false,
  batch_id: 'b1',
  ...extra,
});

function mount(extra: { on_completed?: () => void; notice?: (text: string) => void; revision?: number } = {}) {
  const props = {
    t,
    locale: 'zh-CN',
    session_id: 's1',
    visible: true,
    active: true,
    connected: true,
    revision: extra.revision ?? 0,
    notice: extra.notice ?? (() => undefined),
    on_completed: extra.on_completed ?? (() => undefined),
  };
  return render(<TransferQueuePanel {...props} />);
}

describe('TransferQueuePanel', () => {
  it('reloads the file panes once per newly completed task, polling while tasks move', async () => {
    const replies = [[task('a', { status: 'running' })], [task('a', { status: 'completed', transferred_bytes: 10 })], [task('a', { status: 'completed' })]];
    shell.answers.ssh_transfer_snapshot = () => replies.shift() ?? [task('a', { status: 'completed' })];
    const on_completed = vi.fn();
    const view = mount({ on_completed });
    await settle();
    expect(on_completed).not.toHaveBeenCalled();
    expect(screen.getByText('1 个进行中')).toBeTruthy();
    await settle(600);
    expect(on_completed).toHaveBeenCalledTimes(1);
    view.rerender(
      <TransferQueuePanel t={t} locale="zh-CN" session_id="s1" visible active connected revision={1} notice={() => undefined} on_completed={on_completed} />,
    );
    await settle();
    expect(on_completed).toHaveBeenCalledTimes(1);
    expect(shell.args_of('ssh_transfer_snapshot')).toHaveLength(3);
  });

  it('opens the first waiting conflict itself and answers the whole batch with the checkbox', async () => {
    let list = [task('a', { status: 'waiting_conflict' }), task('b', { status: 'waiting_conflict' }), task('c', { status: 'waiting_conflict', batch_id: 'b2' })];
    shell.answers.ssh_transfer_snapshot = () => list;
    shell.answers.ssh_resolve_transfer_conflict = () => {
      list = [task('a', { status: 'skipped' }), task('b', { status: 'skipped' }), list[2]];
      return null;
    };
    mount();
    await settle();
    const dialog = screen.getByRole('dialog', { name: '目标文件已存在' });
    expect(dialog.textContent).toContain('/home/u/a.txt');
    expect(dialog.textContent).toContain('当前有 2 个同名文件等待确认');
    expect(document.activeElement?.textContent).toBe('稍后处理');
    fireEvent.click(screen.getByRole('checkbox'));
    fireEvent.click(screen.getByRole('button', { name: '跳过' }));
    await settle();
    expect(shell.args_of('ssh_resolve_transfer_conflict')).toEqual([{ sessionId: 's1', taskId: 'a', overwrite: false, applyBatch: true }]);
    // The conflict of the other batch opens next.
    expect(screen.getByRole('dialog').textContent).toContain('/home/u/c.txt');
    expect(screen.getByRole('dialog').textContent).not.toContain('当前有');
  });

  it('"稍后处理" leaves the task waiting without reopening it, and its row opens it again', async () => {
    shell.answers.ssh_transfer_snapshot = () => [task('a', { status: 'waiting_conflict' })];
    mount();
    await settle();
    fireEvent.click(screen.getByRole('button', { name: '稍后处理' }));
    await settle(600);
    expect(screen.queryByRole('dialog')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: '处理冲突' }));
    expect(screen.getByRole('dialog')).toBeTruthy();
  });

  it('a conflict that already failed opens only from its row and "覆盖" queues it again with overwrite', async () => {
    shell.answers.ssh_transfer_snapshot = () => [task('a', { status: 'failed', error_code: 'conflict', error: 'exists' })];
    mount();
    await settle();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(screen.queryByRole('button', { name: '重试传输' })).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: '处理冲突' }));
    fireEvent.click(screen.getByRole('button', { name: '覆盖' }));
    await settle();
    expect(shell.args_of('ssh_retry_transfer')).toEqual([{ sessionId: 's1', taskId: 'a', overwrite: true }]);
    expect(shell.args_of('ssh_resolve_transfer_conflict')).toEqual([]);
  });

  it('after a failed snapshot shows one notice and stops polling', async () => {
    let calls = 0;
    shell.answers.ssh_transfer_snapshot = () => {
      calls += 1;
      if (calls === 1) return [task('a', { status: 'running' })];
      return new Fails({ code: 'sftp_not_ready', context: '', details: null });
    };
    const notice = vi.fn();
    mount({ notice });
    for (let i = 0; i < 6; i += 1) await settle(250);
    expect(calls).toBe(2);
    expect(notice.mock.calls).toEqual([['SFTP 文件通道尚未就绪']]);
  });

  it('shows server texts as text and failed rows with their error text', async () => {
    shell.answers.ssh_transfer_snapshot = () => [
      task('<b>x</b>', { status: 'failed', error_code: 'mystery', error: '<img src=x onerror=alert(1)>', source: '/h/<b>x</b>' }),
    ];
    const view = mount();
    await settle();
    expect(view.container.querySelector('img, b')).toBeNull();
    expect(screen.getByText('<img src=x onerror=alert(1)>')).toBeTruthy();
    expect(screen.getByRole('button', { name: '重试传输' })).toBeTruthy();
  });
});
