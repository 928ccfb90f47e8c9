import { StrictMode, type ReactNode } from 'react';
import { createRoot } from 'react-dom/client';
import { install_account_screens } from './account/install';
import { is_desktop } from './ipc';
import type { ShellWindow } from './ipc/transport';
import { LanguageProvider } from './i18n/LanguageProvider';
import { App } from './shell/App';
import { shell_slots } from './shell/slots';
import { preload_editor, preload_tool_page } from './shell/tool-pages';
import { tool_page_frame } from './shell/ToolWindow';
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

function render() {
  const root = document.getElementById('root');
  if (!root) return;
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

// A spare page is started by the shell before anyone asks for a tool window, so that the next one
// opens without loading the page's own code; it runs the code editor's modules, waits for its
// window, then loads its tool's module.
const bridge = (window as unknown as ShellWindow).__PELDA__;
if (bridge?.spare) {
  // Off screen, the start-up screen's endless animation would only keep the process busy.
  document.querySelector('[data-boot-screen]')?.remove();
  preload_editor();
  bridge.adopt = (label, search) => {
    bridge.adopt = undefined;
    bridge.spare = false;
    bridge.label = label;
    window.history.replaceState(null, '', search);
    preload_tool_page(new URLSearchParams(search).get('tool') ?? '');
    const painted = tool_page_frame();
    render();
    // The shell starts the next spare page once this one has painted (or failed to).
    return Promise.race([painted, new Promise<void>((resolve) => setTimeout(resolve, 5000))]);
  };
} else {
  render();
}
