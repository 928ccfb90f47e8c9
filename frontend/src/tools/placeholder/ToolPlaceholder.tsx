import type { ReactNode } from 'react';
import { useLanguage } from '../../i18n/LanguageProvider';
import { find_tool, tool_icon, type ToolId } from '../../shell/catalogue';

/** Stand-in for a tool page that is not built yet, so the launcher and its windows work end to end. */
export function ToolPlaceholder({ id, accountAction }: { id: ToolId; accountAction?: ReactNode }) {
  const { t } = useLanguage();
  const entry = find_tool(id);
  const Icon = tool_icon(id);
  const name = entry ? t(entry.name) : id;
  return (
    <div className="tool-shell">
      <header className="tool-bar">
        <span className="tool-bar-title">{name}</span>
        {accountAction}
      </header>
      <main className="tool-main placeholder-main">
        <div className="empty-state" data-placeholder={id}>
          <Icon size={30} aria-hidden="true" style={{ color: entry?.accent }} />
          <strong>{name}</strong>
          <span>{entry ? t(entry.summary) : ''}</span>
          <span className="chip">{t('即将推出')}</span>
        </div>
      </main>
    </div>
  );
}
