import { X } from 'lucide-react';
import { Component, Suspense, useEffect, type ReactNode } from 'react';
import { close_window, is_desktop, set_window_title } from '../ipc';
import { useLanguage } from '../i18n/LanguageProvider';
import { ThemeButton } from '../theme/ThemeButton';
import type { ToolCatalogueEntry } from './catalogue';
import { shell_slots } from './slots';
import { TOOL_PAGES } from './tool-pages';

export function close_current_window(): void {
  if (is_desktop()) close_window().catch(() => undefined);
  else window.location.assign('/');
}

export function ToolLoading({ id, name }: { id: string; name: string }) {
  const { t, locale } = useLanguage();
  // The SSH window keeps the start-up screen's own words until its page has loaded.
  const starting = locale === 'en-US' ? 'Starting Pelda Trova' : '正在启动 Pelda Trova';
  const label = id === 'ssh' ? starting : t('正在打开{0}', name);
  return (
    <div className="boot-screen" role="status" aria-label={label}>
      <div className="boot-mark" aria-hidden="true">
        P
      </div>
      <div className="boot-name">{id === 'ssh' ? 'Pelda Trova' : label}</div>
      <div className="boot-track" aria-hidden="true">
        <div className="boot-bar" />
      </div>
    </div>
  );
}

class PageLoadBoundary extends Component<{ fallback: ReactNode; children: ReactNode }, { failed: boolean }> {
  state = { failed: false };
  static getDerivedStateFromError() {
    return { failed: true };
  }
  render() {
    return this.state.failed ? this.props.fallback : this.props.children;
  }
}

function ToolActionBar({ entry }: { entry: ToolCatalogueEntry }) {
  const { t } = useLanguage();
  const { BarStart, BarEnd } = shell_slots;
  const name = t(entry.name);
  return (
    <div className="bar-actions">
      {BarStart && <BarStart />}
      <ThemeButton />
      {BarEnd && <BarEnd mode="tool" />}
      {entry.id !== 'markdown' && (
        <button
          type="button"
          className="icon-button"
          title={t('关闭{0}窗口', name)}
          aria-label={t('关闭工具窗口')}
          onClick={close_current_window}
        >
          <X size={15} aria-hidden="true" />
        </button>
      )}
    </div>
  );
}

let frame_waiters: Array<() => void> = [];

/** Resolves after the tool page's first frame. */
export function tool_page_frame(): Promise<void> {
  return new Promise((resolve) => frame_waiters.push(resolve));
}

// Marks on the page's timeline for the shell's trace: the tool page committed, and its first frame.
function MarkShown() {
  useEffect(() => {
    performance.mark?.('pelda tool page mounted');
    requestAnimationFrame(() => {
      performance.mark?.('pelda tool page frame');
      const waiting = frame_waiters;
      frame_waiters = [];
      for (const resolve of waiting) resolve();
    });
  }, []);
  return null;
}

export function ToolWindow({ entry }: { entry: ToolCatalogueEntry }) {
  const { t } = useLanguage();
  const name = t(entry.name);
  const Page = TOOL_PAGES[entry.id];

  useEffect(() => {
    // The Markdown page names its window after the open document itself.
    if (is_desktop() && entry.id !== 'markdown') set_window_title(name).catch(() => undefined);
  }, [entry.id, name]);

  const failed = (
    <div className="boot-screen" role="alert">
      <div className="boot-name">{name}</div>
      <button type="button" className="button" onClick={() => window.location.reload()}>
        {t('重试')}
      </button>
    </div>
  );

  return (
    <PageLoadBoundary fallback={failed}>
      <Suspense fallback={<ToolLoading id={entry.id} name={name} />}>
        <Page accountAction={<ToolActionBar entry={entry} />} />
        <MarkShown />
      </Suspense>
    </PageLoadBoundary>
  );
}
