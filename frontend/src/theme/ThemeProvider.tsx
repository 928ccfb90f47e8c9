import { createContext, useCallback, useContext, useEffect, useLayoutEffect, useMemo, useState, type ReactNode } from 'react';
import { is_desktop, set_window_appearance, window_glass_mode } from '../ipc';
import { write_setting } from '../lib/storage';
import { apply_theme, stored_theme, THEME_KEY, type ThemeId } from './themes';

interface ThemeContextValue {
  theme: ThemeId;
  setTheme: (id: ThemeId) => void;
}

const ThemeContext = createContext<ThemeContextValue | null>(null);

export function ThemeProvider({ children }: { children: ReactNode }) {
  const [theme, set_state] = useState<ThemeId>(stored_theme);

  useLayoutEffect(() => {
    apply_theme(theme);
  }, [theme]);

  useEffect(() => {
    // Each window colours its own title bar, on opening too; the page ignores failures.
    if (is_desktop()) set_window_appearance(theme).catch(() => undefined);
  }, [theme]);

  useEffect(() => {
    if (!is_desktop()) return;
    let live = true;
    window_glass_mode()
      .then((mode) => {
        if (live && (mode === 'win11' || mode === 'win10')) document.documentElement.setAttribute('data-glass-mode', mode);
      })
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    // A window never receives its own writes: this is how the other windows follow a change.
    const on_storage = (event: StorageEvent) => {
      if (event.key === null || event.key === THEME_KEY) set_state(stored_theme());
    };
    window.addEventListener('storage', on_storage);
    return () => window.removeEventListener('storage', on_storage);
  }, []);

  const setTheme = useCallback((id: ThemeId) => {
    apply_theme(id);
    set_state(id);
    write_setting(THEME_KEY, id);
  }, []);

  const value = useMemo(() => ({ theme, setTheme }), [theme, setTheme]);
  return <ThemeContext.Provider value={value}>{children}</ThemeContext.Provider>;
}

export function useTheme(): ThemeContextValue {
  const value = useContext(ThemeContext);
  if (!value) throw new Error('useTheme outside ThemeProvider');
  return value;
}
