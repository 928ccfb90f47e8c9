// The update notice above the workspace's tool views and the settings section "应用更新", both
// driven by the page's one UpdateController.
import { Loader2 } from 'lucide-react';
import { useEffect, useState, useSyncExternalStore } from 'react';
import { useAccount } from '../account/AccountProvider';
import { is_main_window } from '../account/snapshot';
import { useLanguage } from '../i18n/LanguageProvider';
import { app_version, is_desktop } from '../ipc';
import { is_busy, progress_of, type UpdateController, type UpdateError, type UpdateView } from './controller';
import { update_controller } from './desktop';
import './update.css';

function useUpdates(controller: UpdateController = update_controller()): UpdateView {
  return useSyncExternalStore(controller.subscribe, () => controller.view);
}

function useErrorText(): (error: UpdateError | null) => string {
  const { t } = useLanguage();
  return (error) => (error ? t(error.key) + (error.hresult ? ` (${error.hresult})` : '') : '');
}

function Progress({ view }: { view: UpdateView }) {
  const { t } = useLanguage();
  const { fraction, text } = progress_of(view);
  const [key, ...args] = text;
  return (
    <>
      <span className="update-progress-text">{t(key, ...args)}</span>
      <progress className="update-progress" aria-label={t('更新进度')} max={1} {...(fraction === null ? {} : { value: fraction })} />
    </>
  );
}

/** Feeds the account snapshot's `packaged` to the controller (which then checks once), in the main window. */
export function UpdateWatcher() {
  const { snapshot } = useAccount();
  useEffect(() => {
    if (is_main_window()) update_controller().set_packaged(snapshot.packaged);
  }, [snapshot.packaged]);
  return null;
}

const NOTICE_STATES = new Set(['available', 'confirming', 'installing', 'restarting', 'error', 'installed', 'cancelled']);

export function UpdateNotice() {
  const { t } = useLanguage();
  const view = useUpdates();
  const error_text = useErrorText();
  if (!NOTICE_STATES.has(view.status)) return null;
  const controller = update_controller();
  const store = view.packaged === true;
  const busy = is_busy(view.status);
  const title = view.status === 'error' ? t('更新失败') : store ? t('Microsoft Store 更新') : t('新版本 v{0} 可用', view.version ?? '');
  let line: React.ReactNode;
  if (view.status === 'error') line = error_text(view.error);
  else if (view.status === 'confirming') line = t('等待确认…');
  else if (view.status === 'installing') line = <Progress view={view} />;
  else if (view.status === 'restarting') line = t('更新已安装，正在重启应用…');
  else if (view.status === 'installed') line = t('商店更新已完成，请关闭所有工具窗口后重新打开应用。');
  else if (view.status === 'cancelled') line = t('更新已取消，可以稍后重新检查。');
  else line = t('保存工作后即可在应用内完成更新。');
  const label =
    view.status === 'confirming'
      ? t('等待确认…')
      : view.status === 'installing'
        ? t('更新中…')
        : view.status === 'restarting'
          ? t('重启中…')
          : view.status === 'available'
            ? t('立即安装')
            : view.status === 'error'
              ? t('重试')
              : t('检查更新');
  return (
    <div className="update-notice" data-state={view.status} role={view.status === 'error' ? 'alert' : 'status'}>
      <div className="update-notice-text">
        <strong className="update-notice-title">{title}</strong>
        <span className="update-notice-line">{line}</span>
      </div>
      <button
        type="button"
        className="text-button"
        disabled={busy}
        onClick={() => void (view.status === 'available' ? controller.install() : controller.check(true))}
      >
        {busy && <Loader2 size={13} className="update-spin" aria-hidden="true" />}
        {label}
      </button>
    </div>
  );
}

export function UpdateSection() {
  const { t } = useLanguage();
  const view = useUpdates();
  const error_text = useErrorText();
  const [version, set_version] = useState<string | null>(null);
  useEffect(() => {
    if (!is_desktop()) return;
    let live = true;
    app_version().then((v) => live && set_version(v), () => undefined);
    return () => {
      live = false;
    };
  }, []);
  const controller = update_controller();
  const store = view.packaged === true;
  const busy = is_busy(view.status);
  const checking = view.status === 'checking';
  const available = view.status === 'available';

  let state: React.ReactNode = null;
  if (available) {
    state = store ? t('发现可用的商店更新，安装前请保存工作。') : `${t('发现 v')}${view.version ?? ''}${t('，安装前请保存正在编辑的内容。')}`;
  } else if (view.status === 'installing') state = <Progress view={view} />;
  else if (view.status === 'restarting') state = t('更新已安装，正在重启应用…');
  else if (view.status === 'latest') state = store ? t('商店暂未提供可用更新；新版本发布后可能需要等待分发。') : t('当前已是最新版本。');
  else if (view.status === 'installed') state = t('商店更新已完成，请关闭所有工具窗口后重新打开应用。');
  else if (view.status === 'cancelled') state = t('更新已取消，可以稍后重新检查。');
  else if (view.status === 'development') state = t('开发模式不检查正式更新。');

  const label = checking
    ? t('检查中…')
    : view.status === 'confirming'
      ? t('等待确认…')
      : view.status === 'restarting'
        ? t('重启中…')
        : view.status === 'installing'
          ? t('安装中…')
          : available
            ? store
              ? t('下载并安装')
              : t('安装 v{0}', view.version ?? '')
            : t('检查更新');
  return (
    <section className="settings-section" data-section="updates">
      <h2>{t('应用更新')}</h2>
      <div className="settings-row">
        <div className="settings-row-text">
          <span className="settings-row-title">{version ? `Pelda Trova v${version}` : t('保持使用最新版本')}</span>
          <span className="settings-row-line">
            {store ? t('本版本由 Microsoft Store 安装，更新由商店管理。') : t('更新包会先验证签名，再下载并重启应用。')}
          </span>
          {state && <span className="settings-row-line update-state">{state}</span>}
          {view.status === 'error' && (
            <span className="settings-row-line update-state update-error" role="alert">
              {error_text(view.error)}
            </span>
          )}
        </div>
        <div className="update-buttons">
          <button
            type="button"
            className={available ? 'text-button update-primary' : 'text-button'}
            disabled={(is_desktop() && view.packaged === null) || checking || busy}
            onClick={() => void (available ? controller.install() : controller.check(true))}
          >
            {(checking || view.status === 'installing') && <Loader2 size={13} className="update-spin" aria-hidden="true" />}
            {label}
          </button>
          {store && (
            <button type="button" className="text-button" disabled={busy} onClick={() => void controller.open_store()}>
              {t('打开 Microsoft Store')}
            </button>
          )}
        </div>
      </div>
    </section>
  );
}
