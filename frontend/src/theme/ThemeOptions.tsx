import { Check } from 'lucide-react';
import type { CSSProperties } from 'react';
import { useLanguage } from '../i18n/LanguageProvider';
import { THEMES, type ThemeId } from './themes';
import { useTheme } from './ThemeProvider';

export function ThemeOptions({ compact = false, onSelected }: { compact?: boolean; onSelected?: (id: ThemeId) => void }) {
  const { theme, setTheme } = useTheme();
  const { t } = useLanguage();
  return (
    <div className={compact ? 'theme-grid is-compact' : 'theme-grid'} role="group" aria-label={t('主题')}>
      {THEMES.map((entry) => {
        const style = {
          '--preview-bg': entry.preview.bg,
          '--preview-side': entry.preview.side,
          '--preview-line': entry.preview.line,
          '--preview-accent': entry.preview.accent,
          '--preview-scene': entry.scene ? `url('${entry.scene}')` : 'none',
        } as CSSProperties;
        const pressed = entry.id === theme;
        return (
          <button
            key={entry.id}
            type="button"
            className="theme-choice"
            aria-pressed={pressed}
            data-theme-choice={entry.id}
            style={style}
            onClick={() => {
              setTheme(entry.id);
              onSelected?.(entry.id);
            }}
          >
            <span className={entry.scene ? 'theme-preview has-scene' : 'theme-preview'} aria-hidden="true">
              <span className="theme-preview-side" />
              <span className="theme-preview-body">
                <span className="theme-preview-bar is-accent" />
                <span className="theme-preview-bar is-line" />
                <span className="theme-preview-bar is-line is-short" />
              </span>
            </span>
            <span className="theme-choice-label">
              <span>{t(entry.name)}</span>
              <Check size={14} className="theme-choice-check" aria-hidden="true" />
            </span>
          </button>
        );
      })}
    </div>
  );
}
