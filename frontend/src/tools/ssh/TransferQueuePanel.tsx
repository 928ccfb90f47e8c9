// One session's transfer list: snapshots while anything moves or waits, row actions, conflicts.
import { ArrowDown, ArrowUp, ChevronDown, ChevronRight, FolderSearch, RotateCcw, ShieldQuestion, X } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import {
  ssh_cancel_transfer,
  ssh_resolve_transfer_conflict,
  ssh_retry_transfer,
  ssh_reveal_download,
  ssh_transfer_snapshot,
} from '../../ipc';
import { ssh_error_text } from './errors';
import { format_size } from './files';
import {
  can_cancel,
  can_retry,
  can_reveal,
  error_line,
  FILTERS,
  is_conflict,
  is_moving,
  row_name,
  same_batch,
  status_label,
  type TransferFilter,
  type TransferTask,
} from './transfers';
import { Modal, type ShowNotice } from './ui';

type Translate = (key: string, ...args: unknown[]) => string;

const POLL_MS = 500;

export interface TransferQueueProps {
  t: Translate;
  locale: string;
  session_id: string;
  visible: boolean;
  active: boolean;
  connected: boolean;
  revision: number;
  notice: ShowNotice;
  on_completed: () => void;
}

export function TransferQueuePanel({ t, locale, session_id, visible, active, connected, revision, notice, on_completed }: TransferQueueProps) {
  const [tasks, set_tasks] = useState<TransferTask[]>([]);
  const [expanded, set_expanded] = useState(true);
  const [filter, set_filter] = useState<TransferFilter>('all');
  const [dialog_id, set_dialog_id] = useState<string | null>(null);
  const [action_id, set_action_id] = useState<string | null>(null);
  const [acting, set_acting] = useState(false);
  const seen_completed = useRef(new Set<string>());
  const auto_opened = useRef(new Set<string>());
  const generation = useRef(0);
  // After a failed snapshot: no more polling until a refresh succeeds again.
  const [poll_stopped, set_poll_stopped] = useState(false);
  const latest = useRef({ notice, on_completed, t });
  latest.current = { notice, on_completed, t };

  const refresh = useCallback(async () => {
    const mine = ++generation.current;
    try {
      const reply = (await ssh_transfer_snapshot(session_id)) as TransferTask[];
      if (mine !== generation.current) return;
      const list = Array.isArray(reply) ? reply : [];
      const fresh = list.some((task) => task.status === 'completed' && !seen_completed.current.has(task.id));
      for (const task of list) if (task.status === 'completed') seen_completed.current.add(task.id);
      if (fresh) latest.current.on_completed();
      set_poll_stopped(false);
      set_tasks(list);
    } catch (error) {
      if (mine !== generation.current) return;
      set_poll_stopped(true);
      latest.current.notice(latest.current.t(ssh_error_text(error)));
    }
  }, [session_id]);

  useEffect(() => {
    if (revision !== 0) {
      set_expanded(true);
      set_filter('all');
    }
    void refresh();
  }, [revision, refresh]);

  const needs_poll = !poll_stopped && tasks.some((task) => is_moving(task) || is_conflict(task));
  useEffect(() => {
    if (!needs_poll) return;
    const timer = setTimeout(() => void refresh(), POLL_MS);
    return () => clearTimeout(timer);
  }, [tasks, needs_poll, refresh]);

  // Only tasks still waiting open by themselves; a failed conflict opens from its row.
  useEffect(() => {
    if (!active || dialog_id !== null || acting) return;
    const next = tasks.find((task) => task.status === 'waiting_conflict' && !auto_opened.current.has(task.id));
    if (!next) return;
    auto_opened.current.add(next.id);
    set_expanded(true);
    set_dialog_id(next.id);
  }, [tasks, active, dialog_id, acting]);

  const run = async (task_id: string, work: () => Promise<void>) => {
    set_acting(true);
    set_action_id(task_id);
    try {
      await work();
    } finally {
      set_acting(false);
      set_action_id(null);
    }
  };
  const fail = (error: unknown) => notice(t(ssh_error_text(error)));

  const resolve = (task: TransferTask, overwrite: boolean, apply_batch: boolean) => {
    if (acting || (overwrite && !connected)) return;
    void run(task.id, async () => {
      try {
        if (task.status === 'waiting_conflict') {
          await ssh_resolve_transfer_conflict(session_id, task.id, overwrite, apply_batch);
          auto_opened.current.delete(task.id);
          if (apply_batch) for (const other of tasks) if (same_batch(task, other)) auto_opened.current.delete(other.id);
        } else if (overwrite) {
          // A conflict that already failed is no longer waiting for an answer: queue it again, allowed to replace.
          await ssh_retry_transfer(session_id, task.id, true);
        }
        set_dialog_id(null);
      } catch (error) {
        fail(error);
      }
      await refresh();
    });
  };
  const retry = (task: TransferTask) => {
    if (acting || !connected || task.session_id !== session_id) return;
    void run(task.id, async () => {
      try {
        await ssh_retry_transfer(session_id, task.id, false);
        set_dialog_id(null);
      } catch (error) {
        fail(error);
      }
      await refresh();
    });
  };
  const cancel = async (task: TransferTask) => {
    try {
      await ssh_cancel_transfer(task.id);
    } catch (error) {
      fail(error);
    }
    await refresh();
  };
  const reveal = async (task: TransferTask) => {
    try {
      await ssh_reveal_download(session_id, task.id);
    } catch (error) {
      fail(error);
    }
  };

  const dialog_task = active && dialog_id !== null ? tasks.find((task) => task.id === dialog_id && is_conflict(task)) ?? null : null;
  const moving = tasks.filter(is_moving).length;
  const chosen = FILTERS.find((f) => f.id === filter) ?? FILTERS[0];
  const rows = tasks.filter(chosen.holds);

  return (
    <>
      {tasks.length > 0 && visible ? (
        <section className="ssh-transfers" aria-label={t('传输队列')}>
          <button type="button" className="ssh-transfers-head" aria-expanded={expanded} onClick={() => set_expanded((v) => !v)}>
            {expanded ? <ChevronDown size={14} aria-hidden="true" /> : <ChevronRight size={14} aria-hidden="true" />}
            <strong>{t('传输队列')}</strong>
            <span className="ssh-faint">{moving > 0 ? t('{0} 个进行中', moving) : t('{0} 个任务', tasks.length)}</span>
          </button>
          {expanded ? (
            <>
              <div className="segmented" role="group" aria-label={t('传输状态筛选')}>
                {FILTERS.map((f) => (
                  <button key={f.id} type="button" aria-pressed={filter === f.id} onClick={() => set_filter(f.id)}>
                    {t(f.label)} {tasks.filter(f.holds).length}
                  </button>
                ))}
              </div>
              {rows.length === 0 ? (
                <div className="ssh-faint">{t('此分类暂无传输记录')}</div>
              ) : (
                <ul className="ssh-transfer-rows">
                  {rows.map((task) => (
                    <TransferRow
                      key={task.id}
                      t={t}
                      locale={locale}
                      task={task}
                      acting={acting}
                      busy={action_id === task.id}
                      connected={connected}
                      on_retry={() => retry(task)}
                      on_conflict={() => set_dialog_id(task.id)}
                      on_reveal={() => void reveal(task)}
                      on_cancel={() => void cancel(task)}
                    />
                  ))}
                </ul>
              )}
              <div className="ssh-faint ssh-transfers-note">{t('仅保留本次运行中最近 100 条已结束记录')}</div>
            </>
          ) : null}
        </section>
      ) : null}
      {dialog_task ? (
        <ConflictDialog
          t={t}
          task={dialog_task}
          batch_waiting={tasks.filter((task) => is_conflict(task) && same_batch(dialog_task, task)).length}
          acting={acting}
          connected={connected}
          on_later={() => set_dialog_id(null)}
          on_answer={(overwrite, apply_batch) => resolve(dialog_task, overwrite, apply_batch)}
        />
      ) : null}
    </>
  );
}

function TransferRow({
  t,
  locale,
  task,
  acting,
  busy,
  connected,
  on_retry,
  on_conflict,
  on_reveal,
  on_cancel,
}: {
  t: Translate;
  locale: string;
  task: TransferTask;
  acting: boolean;
  busy: boolean;
  connected: boolean;
  on_retry: () => void;
  on_conflict: () => void;
  on_reveal: () => void;
  on_cancel: () => void;
}) {
  const name = row_name(task);
  const upload = task.direction === 'upload';
  const Icon = upload ? ArrowUp : ArrowDown;
  const error = error_line(task, ssh_error_text);
  const created = new Date(task.created_at);
  const time = Number.isNaN(created.getTime()) ? '' : created.toLocaleTimeString(locale);
  return (
    <li className="ssh-transfer-row" data-task={task.id} data-status={task.status} aria-busy={busy}>
      <span title={upload ? t('上传') : t('下载')}>
        <Icon size={14} aria-hidden="true" />
      </span>
      <div className="ssh-transfer-main">
        <div className="ssh-row">
          <strong className="ssh-transfer-name" title={name}>
            {task.is_directory ? `${t('文件夹')}: ` : ''}
            {name}
          </strong>
          <span className={`chip ssh-status is-${task.status}`}>{t(status_label(task))}</span>
        </div>
        <div className="ssh-transfer-paths">
          <span title={task.source}>
            {t('来源')}: {task.source}
          </span>
          <span title={task.target}>
            {t('目标')}: {task.target}
          </span>
        </div>
        <div className="ssh-faint">
          {upload ? t('上传') : t('下载')} · {time}
        </div>
        {task.total_bytes > 0 || task.status === 'completed' ? (
          <div className="ssh-faint">
            {format_size(task.transferred_bytes)} / {format_size(task.total_bytes)}
          </div>
        ) : null}
        {task.status === 'running' ? (
          <progress aria-label={t('传输进度')} value={task.transferred_bytes} max={Math.max(task.total_bytes, 1)} />
        ) : null}
        {error ? (
          <div className="ssh-transfer-error" title={t(error)}>
            {t(error)}
          </div>
        ) : null}
      </div>
      <div className="ssh-row">
        {can_retry(task) ? (
          <button type="button" className="ssh-icon-button" title={t('重试传输')} aria-label={t('重试传输')} disabled={acting || !connected} onClick={on_retry}>
            <RotateCcw size={14} aria-hidden="true" />
          </button>
        ) : null}
        {is_conflict(task) ? (
          <button type="button" className="ssh-icon-button" title={t('处理冲突')} aria-label={t('处理冲突')} disabled={acting} onClick={on_conflict}>
            <ShieldQuestion size={14} aria-hidden="true" />
          </button>
        ) : null}
        {can_reveal(task) ? (
          <button type="button" className="ssh-icon-button" title={t('在文件管理器中显示')} aria-label={t('在文件管理器中显示')} onClick={on_reveal}>
            <FolderSearch size={14} aria-hidden="true" />
          </button>
        ) : null}
        {can_cancel(task) ? (
          <button type="button" className="ssh-icon-button" title={t('取消传输')} aria-label={t('取消传输')} onClick={on_cancel}>
            <X size={14} aria-hidden="true" />
          </button>
        ) : null}
      </div>
    </li>
  );
}

function ConflictDialog({
  t,
  task,
  batch_waiting,
  acting,
  connected,
  on_later,
  on_answer,
}: {
  t: Translate;
  task: TransferTask;
  batch_waiting: number;
  acting: boolean;
  connected: boolean;
  on_later: () => void;
  on_answer: (overwrite: boolean, apply_batch: boolean) => void;
}) {
  const [apply_batch, set_apply_batch] = useState(false);
  const upload = task.direction === 'upload';
  const hint = t('覆盖会替换目标文件；跳过会保留目标文件。勾选后也适用于本批次后续发现的冲突。');
  return (
    <Modal label={t('目标文件已存在')} on_escape={acting ? null : on_later} initial="[data-later]">
      <h2>{t('目标文件已存在')}</h2>
      <p>{t('目标文件已存在，原文件尚未被覆盖。请选择如何处理。')}</p>
      <dl className="ssh-facts">
        <dt>{upload ? t('本地来源') : t('远程来源')}</dt>
        <dd>{task.source}</dd>
        <dt>{upload ? t('远程目标') : t('本地目标')}</dt>
        <dd>{task.target}</dd>
      </dl>
      <label className="ssh-check">
        <input type="checkbox" checked={apply_batch} disabled={acting} onChange={(e) => set_apply_batch(e.target.checked)} />
        <span>{t('应用于本次传输的所有同名文件')}</span>
      </label>
      <p className="ssh-faint">
        {hint}
        {batch_waiting > 1 ? ` ${t('当前有 {0} 个同名文件等待确认', batch_waiting)}` : ''}
      </p>
      <div className="ssh-modal-actions">
        <button type="button" className="button" data-later disabled={acting} onClick={on_later}>
          {t('稍后处理')}
        </button>
        <button type="button" className="button" disabled={acting} onClick={() => on_answer(false, apply_batch)}>
          {t('跳过')}
        </button>
        <button type="button" className="button is-primary" disabled={acting || !connected} onClick={() => on_answer(true, apply_batch)}>
          {t('覆盖')}
        </button>
      </div>
    </Modal>
  );
}
