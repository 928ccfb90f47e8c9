import { lazy, Suspense, useState, useSyncExternalStore } from 'react';
import { is_main_window } from '../account/snapshot';
import { is_desktop, pending_crash_report } from '../ipc';
import { useLanguage } from '../i18n/LanguageProvider';

const FeedbackDialog = lazy(() => import('./FeedbackDialog'));
const CrashReportDialog = lazy(() => import('./CrashReportDialog'));

// The crash report of an earlier run, once the main window has asked for it.
let pending: unknown = null;
const watchers = new Set<() => void>();

function set_pending(report: unknown): void {
  pending = report;
  for (const watcher of watchers) watcher();
}

function is_report(value: unknown): boolean {
  return typeof value === 'object' && value !== null && Object.keys(value).length > 0;
}

/** Asked once by the main window after it has mounted; tool windows never ask, and errors are ignored. */
export async function check_crash_report(): Promise<void> {
  if (!is_desktop() || !is_main_window()) return;
  try {
    const report = await pending_crash_report();
    if (is_report(report)) set_pending(report);
  } catch {
    // Nothing to show: the report stays on disk for the next start.
  }
}

export function CrashReportHost() {
  const report = useSyncExternalStore(
    (watcher) => {
      watchers.add(watcher);
      return () => watchers.delete(watcher);
    },
    () => pending,
  );
  if (report === null) return null;
  return (
    <Suspense fallback={null}>
      <CrashReportDialog report={report} onClose={() => set_pending(null)} />
    </Suspense>
  );
}

/** The settings page's section "帮助与反馈". */
export function HelpSection() {
  const { t } = useLanguage();
  const [open, set_open] = useState(false);
  return (
    <section className="settings-section" data-section="help">
      <h2>{t('帮助与反馈')}</h2>
      <div className="settings-row">
        <div className="settings-row-text">
          <span className="settings-row-title">{t('遇到问题？')}</span>
          <span className="settings-row-line">{t('可以附加脱敏诊断信息，帮助定位异常。')}</span>
        </div>
        <button type="button" className="text-button" onClick={() => set_open(true)}>
          {t('反馈问题')}
        </button>
      </div>
      {open && (
        <Suspense fallback={null}>
          <FeedbackDialog onClose={() => set_open(false)} />
        </Suspense>
      )}
    </section>
  );
}
