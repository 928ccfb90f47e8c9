import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';
import { read_setting, remove_setting, write_setting } from '../lib/storage';
import {
  LANGUAGE_KEY,
  normalize_preference,
  resolve_locale,
  set_current_locale,
  translate,
  type LanguagePreference,
  type Locale,
} from './translate';

export interface LanguageContextValue {
  preference: LanguagePreference;
  locale: Locale;
  set_language_preference: (value: LanguagePreference) => void;
  t: (key: string, ...args: unknown[]) => string;
}

const LanguageContext = createContext<LanguageContextValue | null>(null);

function browser_language(): string {
  return typeof navigator === 'undefined' ? '' : navigator.language;
}

export function LanguageProvider({ children }: { children: ReactNode }) {
  const [preference, set_preference] = useState<LanguagePreference>(() => normalize_preference(read_setting(LANGUAGE_KEY)));
  const [language, set_language] = useState(browser_language);
  const locale = resolve_locale(preference, language);
  // Kept on every render so that t() called outside components agrees with this render.
  set_current_locale(locale);

  useEffect(() => {
    document.documentElement.setAttribute('lang', locale);
  }, [locale]);

  useEffect(() => {
    const on_storage = (event: StorageEvent) => {
      if (event.key === null || event.key === LANGUAGE_KEY) set_preference(normalize_preference(read_setting(LANGUAGE_KEY)));
    };
    const on_language = () => set_language(browser_language());
    window.addEventListener('storage', on_storage);
    window.addEventListener('languagechange', on_language);
    return () => {
      window.removeEventListener('storage', on_storage);
      window.removeEventListener('languagechange', on_language);
    };
  }, []);

  const set_language_preference = useCallback((value: LanguagePreference) => {
    if (value === 'system') remove_setting(LANGUAGE_KEY);
    else write_setting(LANGUAGE_KEY, value);
    set_preference(value);
  }, []);

  const value = useMemo<LanguageContextValue>(
    () => ({ preference, locale, set_language_preference, t: (key, ...args) => translate(locale, key, args) }),
    [preference, locale, set_language_preference],
  );
  return <LanguageContext.Provider value={value}>{children}</LanguageContext.Provider>;
}

export function useLanguage(): LanguageContextValue {
  const value = useContext(LanguageContext);
  if (!value) throw new Error('useLanguage outside LanguageProvider');
  return value;
}
