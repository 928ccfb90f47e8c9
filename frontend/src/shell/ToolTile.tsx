import { ArrowRight } from 'lucide-react';
import type { CSSProperties } from 'react';
import { useLanguage } from '../i18n/LanguageProvider';
import { tool_icon, type ToolCatalogueEntry } from './catalogue';

export function ToolTile({
  entry,
  compact = false,
  opening,
  disabled,
  onOpen,
}: {
  entry: ToolCatalogueEntry;
  compact?: boolean;
  opening: boolean;
  disabled: boolean;
  onOpen: (entry: ToolCatalogueEntry) => void;
}) {
  const { t } = useLanguage();
  const Icon = tool_icon(entry.id);
  const name = t(entry.name);
  const label = entry.available ? `${opening ? t('正在打开') : t('打开')} ${name}` : t('{0}，即将推出', name);
  return (
    <button
      type="button"
      className={compact ? 'tool-tile is-compact' : 'tool-tile'}
      aria-label={label}
      data-tool={entry.id}
      disabled={disabled || !entry.available}
      onClick={() => onOpen(entry)}
    >
      <span className="tool-tile-icon" style={{ '--tool-accent': entry.accent } as CSSProperties} aria-hidden="true">
        <Icon size={compact ? 18 : 22} />
      </span>
      <span className="tool-tile-text">
        <span className="tool-tile-name">{name}</span>
        <span className="tool-tile-summary">{t(entry.summary)}</span>
      </span>
      <span className="tool-tile-action">
        {entry.available ? (
          <>
            {opening ? t('打开中…') : t('打开')}
            {!opening && <ArrowRight size={14} aria-hidden="true" />}
          </>
        ) : (
          t('即将推出')
        )}
      </span>
    </button>
  );
}
