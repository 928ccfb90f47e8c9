// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import type { InvokeMessage } from '../ipc/transport';

// Inside the desktop shell, with open_tool_window answered by the test.
const answers: Record<string, (message: InvokeMessage) => { ok: boolean; value?: unknown; error?: unknown }> = {};
const calls: InvokeMessage[] = [];
beforeAll(() => {
  localStorage.setItem('pelda.language', 'zh-CN');
  localStorage.setItem('pelda.recent-tools', JSON.stringify(['api']));
  const bridge: { transport: string; label: string; receive?: (m: unknown) => void } = { transport: 'webkit', label: 'main' };
  Object.assign(window, {
    __PELDA__: bridge,
    webkit: {
      messageHandlers: {
        pelda: {
          postMessage: vi.fn(async (message: InvokeMessage) => {
            calls.push(message);
            const answer = answers[message.cmd]?.(message) ?? { ok: true, value: null };
            setTimeout(() => bridge.receive?.({ type: 'reply', id: message.id, ...answer }), 0);
          }),
        },
      },
    },
  });
});
afterEach(cleanup);

const { LanguageProvider } = await import('../i18n/LanguageProvider');
const { ThemeProvider } = await import('../theme/ThemeProvider');
const { Workspace } = await import('./Workspace');
const { ToolWindow } = await import('./ToolWindow');
const { AccountProvider } = await import('../account/AccountProvider');
const { find_tool } = await import('./catalogue');

function mount() {
  render(
    <LanguageProvider>
      <ThemeProvider>
        <Workspace />
      </ThemeProvider>
    </LanguageProvider>,
  );
}

const settle = () => act(() => new Promise((ok) => setTimeout(ok, 5)));

describe('Workspace on the desktop', () => {
  it('colours its title bar and asks the glass mode', async () => {
    mount();
    await settle();
    expect(calls.map((c) => c.cmd)).toEqual(expect.arrayContaining(['set_window_appearance', 'window_glass_mode']));
    expect(calls.find((c) => c.cmd === 'set_window_appearance')?.args).toEqual({ theme: 'silver' });
  });

  it('leaves the workspace as it was when a window cannot be opened, and the tile can be pressed again', async () => {
    answers.open_tool_window = () => ({ ok: false, error: 'window build failed' });
    mount();
    fireEvent.click(screen.getByRole('button', { name: '打开 JSON / YAML' }));
    expect(screen.getByRole('button', { name: '正在打开 JSON / YAML' }).textContent).toContain('打开中…');
    expect(screen.getByRole('button', { name: '打开 API 调试' })).toHaveProperty('disabled', true);
    await settle();
    expect(screen.getByRole('alert').textContent).toBe('JSON / YAML 打开失败，请重新点击工具重试。');
    expect(localStorage.getItem('pelda.recent-tools')).toBe('["api"]');
    expect(screen.getByRole('button', { name: '打开 JSON / YAML' })).toHaveProperty('disabled', false);
  });

  it('moves an opened tool to the head of the recent list', async () => {
    answers.open_tool_window = () => ({ ok: true, value: null });
    mount();
    fireEvent.click(screen.getByRole('button', { name: '打开 开发者工具箱' }));
    await settle();
    expect(calls[calls.length - 1]).toMatchObject({ cmd: 'open_tool_window', args: { toolId: 'developer' } });
    expect(localStorage.getItem('pelda.recent-tools')).toBe('["developer","api"]');
    expect(screen.queryByRole('alert')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: '最近使用' }));
    const list = screen.getByRole('list', { name: '最近使用的工具' });
    expect([...list.querySelectorAll('[data-tool]')].map((n) => n.getAttribute('data-tool'))).toEqual(['developer', 'api']);
  });

  it('follows a language chosen in another window', async () => {
    mount();
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('工具中心');
    localStorage.setItem('pelda.language', 'en-US');
    act(() => {
      window.dispatchEvent(new StorageEvent('storage', { key: 'pelda.language' }));
    });
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Tool Center');
    expect(document.documentElement.getAttribute('lang')).toBe('en-US');
    localStorage.setItem('pelda.language', 'zh-CN');
  });
});

describe('tool window on the desktop', () => {
  it('names its window after the tool, again when the language changes, and offers to close it', async () => {
    render(
      <LanguageProvider>
        <ThemeProvider>
          <ToolWindow entry={find_tool('developer')!} />
        </ThemeProvider>
      </LanguageProvider>,
    );
    await screen.findByText('DEVELOPER TOOLKIT');
    await settle();
    const titles = () => calls.filter((c) => c.cmd === 'plugin:window|set_title').map((c) => c.args.title);
    expect(titles()).toEqual(['开发者工具箱']);
    localStorage.setItem('pelda.language', 'en-US');
    act(() => {
      window.dispatchEvent(new StorageEvent('storage', { key: 'pelda.language' }));
    });
    await settle();
    expect(titles()).toEqual(['开发者工具箱', 'Developer Toolkit']);
    fireEvent.click(screen.getByRole('button', { name: 'Close tool window' }));
    await settle();
    expect(calls[calls.length - 1].cmd).toBe('plugin:window|close');
    localStorage.setItem('pelda.language', 'zh-CN');
  });

  it('leaves the Markdown window its own title and close handling', async () => {
    const before = calls.length;
    render(
      <LanguageProvider>
        <ThemeProvider>
          <AccountProvider>
            <ToolWindow entry={find_tool('markdown')!} />
          </AccountProvider>
        </ThemeProvider>
      </LanguageProvider>,
    );
    await screen.findByRole('toolbar', { name: 'Markdown 工具栏' });
    await settle();
    expect(calls.slice(before).some((c) => c.cmd === 'plugin:window|set_title')).toBe(false);
    expect(screen.queryByRole('button', { name: '关闭工具窗口' })).toBeNull();
  });
});
