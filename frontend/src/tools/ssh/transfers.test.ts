import { describe, expect, it } from 'vitest';
import { ssh_error_text } from './errors';
import { can_cancel, can_retry, error_line, FILTERS, is_conflict, row_name, same_batch, shows_amount, status_label, type TransferTask } from './transfers';

const task = (extra: Partial<TransferTask>): TransferTask => ({
  id: 't',
  session_id: 's',
  status: 'queued',
  direction: 'upload',
  source: '/home/u/a.txt',
  target: '/srv/a.txt',
  total_bytes: 0,
  transferred_bytes: 0,
  error: null,
  error_code: null,
  created_at: '2026-12-16T05:00:00Z',
  is_directory: false,
  batch_id: 'b1',
  ...extra,
});

describe('transfer rows', () => {
  it.each([
    [task({}), 'a.txt'],
    [task({ direction: 'download', source: '/srv/x', target: 'C:\\Down\\y.bin' }), 'y.bin'],
    [task({ source: '/home/u/dir/' }), '/home/u/dir/'],
  ])('%# is named %s', (t, name) => {
    expect(row_name(t)).toBe(name);
  });

  it.each([
    [task({ status: 'failed', error_code: 'remote_io', error: 'raw' }), '远程文件传输失败'],
    [task({ status: 'failed', error_code: 'mystery', error: '原始错误' }), '原始错误'],
    [task({ status: 'failed', error_code: 'residual_temp', error: '/srv/.a.tmp 未删除' }), '/srv/.a.tmp 未删除'],
    [task({ status: 'failed', error_code: null, error: 'plain' }), 'plain'],
    [task({ status: 'failed', error_code: 'conflict', error: 'exists' }), null],
    [task({ status: 'skipped', error: 'x' }), null],
  ])('%# error line %s', (t, line) => {
    expect(error_line(t, ssh_error_text)).toBe(line);
  });

  it('classes failed conflicts as conflicts: no retry, the conflict label and filter', () => {
    const failed_conflict = task({ status: 'failed', error_code: 'conflict' });
    expect(is_conflict(failed_conflict)).toBe(true);
    expect(can_retry(failed_conflict)).toBe(false);
    expect(status_label(failed_conflict)).toBe('等待确认');
    const holds = (id: string) => FILTERS.find((f) => f.id === id)!.holds(failed_conflict);
    expect([holds('conflicts'), holds('failed')]).toEqual([true, false]);
  });

  it('offers cancel for queued and running only, and the amount for known sizes or completed tasks', () => {
    expect(['queued', 'running', 'finalizing', 'waiting_conflict'].map((status) => can_cancel(task({ status: status as TransferTask['status'] })))).toEqual([true, true, false, false]);
    expect(shows_amount(task({ status: 'running' }))).toBe(false);
    expect(shows_amount(task({ status: 'completed' }))).toBe(true);
    expect(shows_amount(task({ total_bytes: 5 }))).toBe(true);
  });

  it('groups a batch by direction and batch id', () => {
    expect(same_batch(task({}), task({ id: 'u' }))).toBe(true);
    expect(same_batch(task({}), task({ direction: 'download' }))).toBe(false);
    expect(same_batch(task({}), task({ batch_id: 'b2' }))).toBe(false);
    expect(same_batch(task({ batch_id: null }), task({ batch_id: 'b2' }))).toBe(true);
  });
});
