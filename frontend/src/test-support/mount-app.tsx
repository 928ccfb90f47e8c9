// The whole page as main.tsx renders it (language, theme, the installed shell slots' provider),
// for component tests that go through the shell.
import { render } from '@testing-library/react';
import type { ReactNode } from 'react';
import { LanguageProvider } from '../i18n/LanguageProvider';
import { App } from '../shell/App';
import { shell_slots } from '../shell/slots';
import { ThemeProvider } from '../theme/ThemeProvider';

export function mount_app() {
  const Provider = shell_slots.Provider as (props: { children: ReactNode }) => ReactNode;
  render(
    <LanguageProvider>
      <ThemeProvider>
        <Provider>
          <App />
        </Provider>
      </ThemeProvider>
    </LanguageProvider>,
  );
}
