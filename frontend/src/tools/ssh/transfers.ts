// Classes, filters and row texts of the SSH page's transfer list.
import { tk } from '../../i18n/translate';

export type TransferStatus = 'queued' | 'running' | 'finalizing' | 'waiting_conflict' | 'completed' | 'failed' | 'cancelled' | 'skipped';

export interface TransferTask {
  id: string;
  session_id: string;
  status: TransferStatus;
  direction: 'upload' | 'download';
  source: string;
  target: string;
  total_bytes: number;
  transferred_bytes: number;
  error: string | null;
  error_code: string | null;
  created_at: string;
  is_directory: boolean;
  batch_id: string | null;
}

export const STATUS_LABELS: Readonly<Record<TransferStatus, string>> = {
  queued: tk('等待中'),
  running: tk('传输中'),
  finalizing: tk('正在完成'),
  waiting_conflict: tk('等待确认'),
  completed: tk('已完成'),
  failed: tk('失败'),
  cancelled: tk('已取消'),
  skipped: tk('已跳过'),
};

export const is_moving = (task: TransferTask) => task.status === 'queued' || task.status === 'running' || task.status === 'finalizing';
export const is_conflict = (task: TransferTask) =>
  task.status === 'waiting_conflict' || (task.status === 'failed' && task.error_code === 'conflict');

export function same_batch(a: TransferTask, b: TransferTask): boolean {
  return a.direction === b.direction && (a.batch_id === null || a.batch_id === b.batch_id);
}

export type TransferFilter = 'all' | 'active' | 'conflicts' | 'failed' | 'completed' | 'cancelled' | 'skipped';

export const FILTERS: ReadonlyArray<{ id: TransferFilter; label: string; holds: (task: TransferTask) => boolean }> = [
  { id: 'all', label: tk('全部'), holds: () => true },
  { id: 'active', label: tk('进行中'), holds: is_moving },
  { id: 'conflicts', label: tk('等待确认'), holds: is_conflict },
  { id: 'failed', label: tk('失败'), holds: (task) => task.status === 'failed' && !is_conflict(task) },
  { id: 'completed', label: tk('已完成'), holds: (task) => task.status === 'completed' },
  { id: 'cancelled', label: tk('已取消'), holds: (task) => task.status === 'cancelled' },
  { id: 'skipped', label: tk('已跳过'), holds: (task) => task.status === 'skipped' },
];

/** The last path component of the side the row is named after. */
export function row_name(task: TransferTask): string {
  const path = task.direction === 'upload' ? task.source : task.target;
  const last = path.split(/[\\/]/).pop() ?? '';
  return last || path;
}

export function status_label(task: TransferTask): string {
  return is_conflict(task) ? STATUS_LABELS.waiting_conflict : STATUS_LABELS[task.status];
}

/** The row's error line as a text key or raw text; null when the row shows none. */
export function error_line(task: TransferTask, error_text: (error: unknown) => string): string | null {
  if (task.status === 'skipped' || is_conflict(task)) return null;
  if (task.error_code === 'residual_temp') return task.error;
  if (task.error_code) return error_text({ code: task.error_code, context: task.error });
  return task.error;
}

export const shows_amount = (task: TransferTask) => task.total_bytes > 0 || task.status === 'completed';
export const can_retry = (task: TransferTask) => (task.status === 'failed' || task.status === 'cancelled') && !is_conflict(task);
export const can_cancel = (task: TransferTask) => task.status === 'queued' || task.status === 'running';
export const can_reveal = (task: TransferTask) => task.status === 'completed' && task.direction === 'download';
