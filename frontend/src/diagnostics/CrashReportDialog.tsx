import { TriangleAlert, X } from 'lucide-react';
import { useEffect, useId, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import { clear_crash_report, is_desktop, send_feedback } from '../ipc';
import { useLanguage } from '../i18n/LanguageProvider';
import { tk } from '../i18n/translate';
import { clear_diagnostics, collect_diagnostics, type FeedbackDiagnostics } from './diagnostics';
import { useDialogKeys } from '../lib/focus-trap';
import { DESKTOP_ONLY, failure_key, PageError, pretty_json } from './report-errors';

/** The message that goes with every crash report. */
export const CRASH_MESSAGE = '应用在上次运行时崩溃';

export default function CrashReportDialog({ report, onClose }: { report: unknown; onClose: () => void }) {
  const { t } = useLanguage();
  const title_id = useId();
  const panel = useRef<HTMLDivElement>(null);
  const [payload] = useState<FeedbackDiagnostics>(() => ({ ...collect_diagnostics(), crash_report: report }));
  const [busy, set_busy] = useState(false);
  const [error, set_error] = useState<string | null>(null);
  const busy_now = useRef(false);
  // A send that reached the service is not repeated when only the clean-up after it failed.
  const delivered = useRef(false);

  useEffect(() => {
    panel.current?.focus();
  }, []);

  const run = async (steps: () => Promise<void>, failure: string, clear_error: boolean) => {
    if (busy_now.current) return;
    busy_now.current = true;
    set_busy(true);
    if (clear_error) set_error(null);
    try {
      await steps();
      clear_diagnostics();
      onClose();
    } catch (reason) {
      set_error(failure_key(reason, failure));
    } finally {
      busy_now.current = false;
      set_busy(false);
    }
  };

  const send = () =>
    run(
      async () => {
        if (!is_desktop()) throw new PageError(DESKTOP_ONLY);
        if (!delivered.current) {
          await send_feedback(CRASH_MESSAGE, '', payload);
          delivered.current = true;
        }
        await clear_crash_report();
      },
      tk('发送失败，请稍后重试'),
      true,
    );

  const dismiss = () => run(() => clear_crash_report(), tk('删除失败，请稍后重试'), false);

  useDialogKeys(panel, () => void dismiss(), null);

  return createPortal(
    <div
      className="report-backdrop"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) void dismiss();
      }}
    >
      <div
        ref={panel}
        className="report-panel"
        role="dialog"
        aria-modal="true"
        aria-labelledby={title_id}
        tabIndex={-1}
      >
        <div className="report-head">
          <span className="report-icon" aria-hidden="true">
            <TriangleAlert size={16} />
          </span>
          <div className="report-head-text">
            <h2 id={title_id}>{t('应用发生严重错误')}</h2>
            <p>{t('检测到上次运行时发生崩溃，可以发送诊断信息帮助定位原因。')}</p>
          </div>
          <button
            type="button"
            className="icon-button"
            aria-label={t('关闭并忽略崩溃报告')}
            title={t('关闭并忽略崩溃报告')}
            disabled={busy}
            onClick={() => void dismiss()}
          >
            <X size={15} aria-hidden="true" />
          </button>
        </div>
        <p className="report-note">{t('只有点击“发送崩溃报告”后才会上传。报告仅包含版本、系统信息和错误位置。')}</p>
        <details className="report-details" open>
          <summary>{t('查看将发送的信息')}</summary>
          <pre className="report-json">{pretty_json(payload)}</pre>
        </details>
        {error && (
          <p className="report-error" role="alert">
            {t(error)}
          </p>
        )}
        <div className="report-actions">
          <button type="button" className="report-secondary" disabled={busy} onClick={() => void dismiss()}>
            {t('删除报告')}
          </button>
          <button type="button" className="report-primary" disabled={busy} onClick={() => void send()}>
            {busy ? t('处理中…') : t('发送崩溃报告')}
          </button>
        </div>
      </div>
    </div>,
    document.body,
  );
}
