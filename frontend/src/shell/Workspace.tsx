import { Boxes, Clock3, LayoutGrid, Plus, Settings } from 'lucide-react';
import { useEffect, useState, type ReactNode } from 'react';
import { is_desktop, open_tool_window } from '../ipc';
import { useLanguage } from '../i18n/LanguageProvider';
import type { LanguagePreference } from '../i18n/translate';
import { ThemeButton } from '../theme/ThemeButton';
import { ThemeOptions } from '../theme/ThemeOptions';
import { find_tool, TOOL_CATALOGUE, type ToolCatalogueEntry } from './catalogue';
import { push_recent, read_recent, store_recent } from './recent';
import { shell_slots } from './slots';
import { ToolTile } from './ToolTile';

type View = 'home' | 'installed' | 'recent' | 'settings';

export function Workspace() {
  const { t } = useLanguage();
  const [view, set_view] = useState<View>('home');
  const [recent, set_recent] = useState<string[]>(read_recent);
  const [opening, set_opening] = useState<string | null>(null);
  const [failed, set_failed] = useState<ToolCatalogueEntry | null>(null);

  useEffect(() => {
    if (!is_desktop() || !shell_slots.on_workspace_mounted) return;
    const frame = requestAnimationFrame(() => shell_slots.on_workspace_mounted?.());
    return () => cancelAnimationFrame(frame);
  }, []);

  const open_tool = async (entry: ToolCatalogueEntry) => {
    if (!entry.available || opening !== null) return;
    set_opening(entry.id);
    set_failed(null);
    try {
      if (is_desktop()) await open_tool_window(entry.id);
      const next = push_recent(recent, entry.id);
      set_recent(next);
      store_recent(next);
      if (!is_desktop()) window.location.assign(`/?tool=${encodeURIComponent(entry.id)}`);
    } catch {
      set_failed(entry);
    } finally {
      set_opening(null);
    }
  };

  const tile = (entry: ToolCatalogueEntry, compact: boolean) => (
    <ToolTile
      key={entry.id}
      entry={entry}
      compact={compact}
      opening={opening === entry.id}
      disabled={opening !== null}
      onOpen={open_tool}
    />
  );

  const available = TOOL_CATALOGUE.filter((entry) => entry.available);
  const unavailable = TOOL_CATALOGUE.filter((entry) => !entry.available);
  const recent_entries = recent.map((id) => find_tool(id)).filter((entry): entry is ToolCatalogueEntry => !!entry?.available);
  const { TopNotice, WorkspaceNotice, BarStart, BarEnd, SettingsSections, SettingsAfter } = shell_slots;

  const nav = (id: View, label: string, icon: ReactNode) => (
    <button
      type="button"
      className="nav-button"
      aria-current={view === id ? 'page' : undefined}
      onClick={() => set_view(id)}
    >
      {icon}
      <span>{label}</span>
    </button>
  );

  return (
    <div className="home-shell">
      <nav className="home-sidebar" aria-label={t('工具中心导航')}>
        <button type="button" className="brand" aria-label={t('PELDA TROVA 首页')} onClick={() => set_view('home')}>
          <span className="brand-mark" aria-hidden="true">P</span>
          <span className="brand-name">Pelda Trova</span>
        </button>
        <div className="nav-section">{t('工作区')}</div>
        {nav('home', t('工具中心'), <LayoutGrid size={16} aria-hidden="true" />)}
        {nav('installed', t('已安装'), <Boxes size={16} aria-hidden="true" />)}
        {nav('recent', t('最近使用'), <Clock3 size={16} aria-hidden="true" />)}
        <div className="nav-spacer" />
        {nav('settings', t('设置'), <Settings size={16} aria-hidden="true" />)}
      </nav>
      <div className="home-main">
        <header className="home-topbar">
          <div className="home-topbar-title">
            <span className="kicker">PELDA TROVA</span>
            <span className="home-topbar-sub">Desktop tools</span>
          </div>
          <div className="bar-actions">
            {BarStart && <BarStart />}
            <ThemeButton />
            {BarEnd && <BarEnd mode="workspace" open_settings={() => set_view('settings')} />}
          </div>
        </header>
        {TopNotice && <TopNotice />}
        <main className="home-content">
          {failed && (
            <div className="launch-error" role="alert">
              {t(failed.name)} {t('打开失败，请重新点击工具重试。')}
            </div>
          )}
          {view !== 'settings' && WorkspaceNotice && <WorkspaceNotice />}
          {view === 'home' && (
            <>
              <div className="view-heading">
                <h1>{t('工具中心')}</h1>
                <p>{t('本地优先的开发者工作台')}</p>
              </div>
              <section className="tool-section">
                <div className="section-heading">
                  <h2>{t('常用工具')}</h2>
                  <span className="section-count">{t('{0} 个已安装', available.length)}</span>
                </div>
                <div className="tile-grid">{available.map((entry) => tile(entry, false))}</div>
              </section>
              <section className="tool-section">
                <div className="section-heading">
                  <h2>{t('更多工具')}</h2>
                </div>
                <div className="tile-grid">
                  {unavailable.map((entry) => tile(entry, false))}
                  <button type="button" className="tool-tile is-add" disabled aria-label={t('添加工具，尚未开放')}>
                    <span className="tool-tile-icon is-plain" aria-hidden="true">
                      <Plus size={22} />
                    </span>
                    <span className="tool-tile-text">
                      <span className="tool-tile-name">{t('添加工具')}</span>
                      <span className="tool-tile-summary">{t('工具市场即将开放')}</span>
                    </span>
                  </button>
                </div>
              </section>
            </>
          )}
          {view === 'installed' && (
            <>
              <div className="view-heading">
                <span className="kicker">Installed</span>
                <h1>{t('已安装工具')}</h1>
              </div>
              <div className="tile-list">{available.map((entry) => tile(entry, true))}</div>
            </>
          )}
          {view === 'recent' && (
            <>
              <div className="view-heading">
                <span className="kicker">Recent</span>
                <h1>{t('最近使用')}</h1>
              </div>
              {recent_entries.length > 0 ? (
                <div className="tile-list" role="list" aria-label={t('最近使用的工具')}>
                  {recent_entries.map((entry) => (
                    <div role="listitem" key={entry.id}>
                      {tile(entry, true)}
                    </div>
                  ))}
                </div>
              ) : (
                <div className="empty-state">
                  <Clock3 size={28} aria-hidden="true" />
                  <span>{t('还没有最近使用的工具')}</span>
                </div>
              )}
            </>
          )}
          {view === 'settings' && (
            <SettingsView extra={SettingsSections ? <SettingsSections /> : null} after={SettingsAfter ? <SettingsAfter /> : null} />
          )}
        </main>
      </div>
    </div>
  );
}

function SettingsView({ extra, after }: { extra: ReactNode; after: ReactNode }) {
  const { t, preference, set_language_preference } = useLanguage();
  return (
    <>
      <div className="view-heading">
        <span className="kicker">Preferences</span>
        <h1>{t('设置')}</h1>
      </div>
      <section className="settings-section">
        <h2>{t('外观')}</h2>
        <ThemeOptions />
      </section>
      <section className="settings-section">
        <h2>{t('语言')}</h2>
        <div className="settings-row">
          <div className="settings-row-text">
            <label htmlFor="language-select" className="settings-row-title">
              {t('界面语言')}
            </label>
            <span className="settings-row-line">{t('语言设置保存在本机，并同步到已打开的工具窗口。')}</span>
          </div>
          <select
            id="language-select"
            className="select"
            value={preference}
            onChange={(event) => set_language_preference(event.target.value as LanguagePreference)}
          >
            <option value="system">{t('跟随系统')}</option>
            <option value="zh-CN">简体中文</option>
            <option value="en-US">English</option>
          </select>
        </div>
      </section>
      {extra}
      <section className="settings-section">
        <h2>{t('文档')}</h2>
        <div className="settings-row">
          <div className="settings-row-text">
            <span className="settings-row-title">{t('仅保存在本机')}</span>
            <span className="settings-row-line">{t('Markdown 正文与草稿不会上传到账号')}</span>
          </div>
          <span className="chip">{t('本机')}</span>
        </div>
      </section>
      {after}
    </>
  );
}
