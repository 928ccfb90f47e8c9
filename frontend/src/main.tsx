import { StrictMode, type ReactNode } from 'react';
import { createRoot } from 'react-dom/client';
import { install_account_screens } from './account/install';
import { is_desktop } from './ipc';
import { LanguageProvider } from './i18n/LanguageProvider';
import { App } from './shell/App';
import { shell_slots } from './shell/slots';
import { ThemeProvider } from './theme/ThemeProvider';
import './styles/index.css';

performance.mark?.('pelda main script');

// The diagnostics capture comes first, so that it sees every later error.
install_account_screens();
shell_slots.on_boot?.();

if (is_desktop()) {
  // No browser context menu, and a file dropped anywhere never replaces the page.
  document.addEventListener('contextmenu', (event) => event.preventDefault());
  const carries_files = (event: DragEvent) => !!event.dataTransfer && [...event.dataTransfer.types].includes('Files');
  for (const name of ['dragover', 'drop'] as const) {
    document.addEventListener(name, (event) => {
      if (carries_files(event)) event.preventDefault();
    });
  }
}

function WithAccount({ children }: { children: ReactNode }) {
  const Provider = shell_slots.Provider;
  return Provider ? <Provider>{children}</Provider> : <>{children}</>;
}

const root = document.getElementById('root');
if (root) {
  createRoot(root).render(
    <StrictMode>
      <LanguageProvider>
        <ThemeProvider>
          <WithAccount>
            <App />
          </WithAccount>
        </ThemeProvider>
      </LanguageProvider>
    </StrictMode>,
  );
}
