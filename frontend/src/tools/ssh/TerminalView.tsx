// One session's terminal: the emulator, its toolbar and search row, fitting and size reports.
import { FitAddon } from '@xterm/addon-fit';
import { SearchAddon } from '@xterm/addon-search';
import { Terminal } from '@xterm/xterm';
import '@xterm/xterm/css/xterm.css';
import { ArrowDown, ArrowUp, ArrowUpToLine, ClipboardCopy, Eraser, Plug, RotateCcw, Search, X } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { is_live, state_dot, STATE_TITLES, type SessionRouter, type SessionTab, type TerminalSink } from './sessions';
import type { ShowNotice } from './ui';

type Translate = (key: string, ...args: unknown[]) => string;

const THEME = {
  background: '#111815',
  foreground: '#e4ece7',
  cursor: '#8bd3b7',
  selectionBackground: '#416b5d88',
  black: '#17201b',
  brightBlack: '#69776f',
  red: '#f07d73',
  brightRed: '#ff978e',
  green: '#83c997',
  brightGreen: '#9cddb0',
  yellow: '#e1bd72',
  brightYellow: '#f0d08a',
  blue: '#88aee8',
  brightBlue: '#a0c1f5',
  magenta: '#c99ad6',
  brightMagenta: '#dcb0e7',
  cyan: '#78c4c1',
  brightCyan: '#8ed6d3',
  white: '#d9e3dc',
  brightWhite: '#f2f5f3',
};

export interface TerminalViewProps {
  t: Translate;
  tab: SessionTab;
  active: boolean;
  router: SessionRouter;
  notice: ShowNotice;
  on_input: (data: string) => void;
  on_resize: (cols: number, rows: number) => void;
  on_disconnect: () => void;
  on_reconnect: () => void;
  on_close: () => void;
}

const focus_in_menu_or_dialog = () => !!document.activeElement?.closest('[role="menu"], [role="dialog"]');

export function TerminalView({ t, tab, active, router, notice, on_input, on_resize, on_disconnect, on_reconnect, on_close }: TerminalViewProps) {
  const host = useRef<HTMLDivElement>(null);
  const term = useRef<Terminal | null>(null);
  const fit = useRef<FitAddon | null>(null);
  const search = useRef<SearchAddon | null>(null);
  const reported = useRef<[number, number] | null>(null);
  const latest = useRef({ active, state: tab.state, on_input, on_resize, notice, t });
  latest.current = { active, state: tab.state, on_input, on_resize, notice, t };
  const [searching, set_searching] = useState(false);
  const [needle, set_needle] = useState('');
  const search_field = useRef<HTMLInputElement>(null);

  const run_fit = () => {
    const { active: shown, state } = latest.current;
    const node = host.current;
    const emulator = term.current;
    if (!shown || !node || !emulator || !fit.current || node.clientWidth === 0 || node.clientHeight === 0) return;
    try {
      fit.current.fit();
    } catch {
      latest.current.notice(latest.current.t('终端尺寸调整失败'));
      return;
    }
    const pair: [number, number] = [emulator.cols, emulator.rows];
    if (state === 'connected' && (!reported.current || reported.current[0] !== pair[0] || reported.current[1] !== pair[1])) {
      reported.current = pair;
      latest.current.on_resize(pair[0], pair[1]);
    }
  };
  const fit_ref = useRef(run_fit);
  fit_ref.current = run_fit;

  useEffect(() => {
    const node = host.current;
    if (!node) return;
    const emulator = new Terminal({
      allowProposedApi: false,
      convertEol: false,
      cursorBlink: true,
      cursorStyle: 'bar',
      fontFamily: '"IBM Plex Mono", ui-monospace, SFMono-Regular, Menlo, monospace',
      fontSize: 13,
      lineHeight: 1.25,
      scrollback: 5000,
      theme: THEME,
      disableStdin: true,
    });
    const fitter = new FitAddon();
    const finder = new SearchAddon();
    emulator.loadAddon(fitter);
    emulator.loadAddon(finder);
    // A remote program must not set the local clipboard: consume OSC 52 and do nothing.
    const osc = emulator.parser.registerOscHandler(52, () => true);
    emulator.open(node);
    term.current = emulator;
    fit.current = fitter;
    search.current = finder;
    const data = emulator.onData((text) => {
      if (latest.current.active && latest.current.state === 'connected') latest.current.on_input(text);
    });
    const sink: TerminalSink = { write: (bytes, processed) => emulator.write(bytes, processed) };
    router.register_terminal(tab.id, sink);
    const frame = requestAnimationFrame(() => fit_ref.current());
    const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(() => fit_ref.current());
    observer?.observe(node);
    const on_window = () => fit_ref.current();
    window.addEventListener('resize', on_window);
    return () => {
      cancelAnimationFrame(frame);
      observer?.disconnect();
      window.removeEventListener('resize', on_window);
      router.unregister_terminal(tab.id, sink);
      data.dispose();
      osc.dispose();
      emulator.dispose();
      term.current = null;
    };
    // The emulator lives as long as the tab.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    const emulator = term.current;
    if (emulator) emulator.options.disableStdin = tab.state !== 'connected';
    const frame = requestAnimationFrame(() => {
      fit_ref.current();
      if (active && tab.state === 'connected' && !focus_in_menu_or_dialog()) term.current?.focus();
    });
    return () => cancelAnimationFrame(frame);
  }, [active, tab.state]);

  const find = (backwards: boolean) => {
    if (!needle || !search.current) return;
    if (backwards) search.current.findPrevious(needle);
    else search.current.findNext(needle);
  };
  const copy_selection = async () => {
    const text = term.current?.getSelection() ?? '';
    if (!text) return;
    try {
      await navigator.clipboard.writeText(text);
    } catch {
      notice(t('无法写入剪贴板，请检查系统权限'));
    }
  };
  const close_search = () => {
    set_searching(false);
    set_needle('');
    term.current?.focus();
  };
  useEffect(() => {
    if (searching) search_field.current?.focus();
  }, [searching]);

  return (
    <section className="ssh-terminal" aria-label={t('SSH 终端')}>
      <div className="ssh-terminal-bar">
        <span className={`ssh-dot is-${state_dot(tab.state)}`} aria-hidden="true" />
        <strong>{tab.label}</strong>
        <span className="ssh-faint" data-terminal-state={tab.state}>
          {t(STATE_TITLES[tab.state].title)}
        </span>
        <span className="toolbar-spacer" />
        <button type="button" className="ssh-icon-button" title={t('搜索终端')} aria-label={t('搜索终端')} onClick={() => set_searching(true)}>
          <Search size={14} aria-hidden="true" />
        </button>
        <button type="button" className="ssh-icon-button" title={t('回到输出开头')} aria-label={t('回到输出开头')} onClick={() => term.current?.scrollToTop()}>
          <ArrowUpToLine size={14} aria-hidden="true" />
        </button>
        <button type="button" className="ssh-icon-button" title={t('复制所选内容')} aria-label={t('复制所选内容')} onClick={() => void copy_selection()}>
          <ClipboardCopy size={14} aria-hidden="true" />
        </button>
        <button type="button" className="ssh-icon-button" title={t('清空终端')} aria-label={t('清空终端')} onClick={() => term.current?.clear()}>
          <Eraser size={14} aria-hidden="true" />
        </button>
        {is_live(tab.state) ? (
          <button type="button" className="button" onClick={on_disconnect}>
            <Plug size={14} aria-hidden="true" />
            {t('断开连接')}
          </button>
        ) : (
          <button type="button" className="button" disabled={tab.state === 'disconnecting'} onClick={on_reconnect}>
            <RotateCcw size={14} aria-hidden="true" />
            {t('重新连接')}
          </button>
        )}
        <button type="button" className="ssh-icon-button" title={t('关闭会话标签')} aria-label={t('关闭会话标签')} disabled={tab.state === 'disconnecting'} onClick={on_close}>
          <X size={14} aria-hidden="true" />
        </button>
      </div>
      {searching ? (
        <div className="ssh-terminal-search">
          <input
            ref={search_field}
            aria-label={t('搜索终端')}
            placeholder={t('搜索终端')}
            value={needle}
            onChange={(e) => set_needle(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') {
                e.preventDefault();
                find(e.shiftKey);
              } else if (e.key === 'Escape') {
                e.preventDefault();
                close_search();
              }
            }}
          />
          <button type="button" className="ssh-icon-button" title={t('上一个匹配')} aria-label={t('上一个匹配')} onClick={() => find(true)}>
            <ArrowUp size={14} aria-hidden="true" />
          </button>
          <button type="button" className="ssh-icon-button" title={t('下一个匹配')} aria-label={t('下一个匹配')} onClick={() => find(false)}>
            <ArrowDown size={14} aria-hidden="true" />
          </button>
          <button type="button" className="ssh-icon-button" title={t('关闭搜索')} aria-label={t('关闭搜索')} onClick={close_search}>
            <X size={14} aria-hidden="true" />
          </button>
        </div>
      ) : null}
      {tab.error ? (
        <div className="error-box ssh-tab-error" role="alert">
          {t(tab.error)}
        </div>
      ) : null}
      <div ref={host} className="ssh-terminal-host" aria-label={t('终端输入区')} data-session={tab.id} />
    </section>
  );
}
