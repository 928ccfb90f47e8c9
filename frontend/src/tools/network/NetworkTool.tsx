import { ArrowUp, Copy, Download, Play, RadioTower, Send, ShieldAlert, Square, Trash2, X } from 'lucide-react';
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { build_pending_api_request, store_pending_api_request } from '../../handoff/pending-api-request';
import {
  clear_network_capture,
  export_network_capture_ca,
  is_desktop,
  network_capture_status,
  open_tool_window,
  save_dialog,
  start_network_capture,
  stop_network_capture,
  write_text_file,
} from '../../ipc';
import { useLanguage } from '../../i18n/LanguageProvider';
import { read_setting, write_setting } from '../../lib/storage';
import type { ToolPageProps } from '../../shell/tool-pages';
import {
  build_curl_command,
  capture_file_text,
  count_added,
  format_capture_size,
  format_duration,
  format_timestamp,
  handoff_header_text,
  handoff_toast,
  initial_auto_proxy,
  read_start,
  read_status,
  shown_entries,
  shown_entry,
  status_tone,
  type CaptureEntry,
} from './capture';
import './network.css';

const AUTO_PROXY_KEY = 'pelda.network-capture.auto-proxy';
const POLL_MS = 1500;
const TOAST_MS = 3200;
// The list counts as showing its top while scrolled no further than this.
const PINNED_PX = 8;
const SAVE_NAME = 'network-capture.json';

const error_text = (error: unknown, fallback: string) => (typeof error === 'string' ? error : fallback);

function Switch({ checked, disabled, label, onChange }: { checked: boolean; disabled?: boolean; label: string; onChange: (value: boolean) => void }) {
  return (
    <button
      type="button"
      role="switch"
      className="capture-switch"
      aria-checked={checked}
      aria-label={label}
      disabled={disabled}
      onClick={() => onChange(!checked)}
    >
      <span className="capture-switch-knob" />
    </button>
  );
}

function Pane({ title, text, truncated, t }: { title: string; text: string | null; truncated?: boolean; t: (key: string) => string }) {
  const body = text === null || text === undefined ? t('无') : truncated ? `${text}\n${t('…正文已截断')}` : text;
  return (
    <section className="capture-pane">
      <h3>{title}</h3>
      <pre>{body}</pre>
    </section>
  );
}

export function NetworkTool({ accountAction }: ToolPageProps) {
  const { t, locale } = useLanguage();
  const [running, set_running] = useState(false);
  const [port, set_port] = useState<number | null>(null);
  const [proxy_managed, set_proxy_managed] = useState(false);
  const [proxy_active, set_proxy_active] = useState(false);
  const [proxy_warning, set_proxy_warning] = useState<string | null>(null);
  const [decrypted, set_decrypted] = useState(false);
  const [auto_proxy, set_auto_proxy] = useState(() =>
    initial_auto_proxy(typeof navigator === 'undefined' ? '' : navigator.userAgent, () => read_setting(AUTO_PROXY_KEY)),
  );
  const [decrypt_https, set_decrypt_https] = useState(false);
  const [busy, set_busy] = useState(false);
  const [entries, set_entries] = useState<CaptureEntry[]>([]);
  const [selected_id, set_selected_id] = useState<string | null>(null);
  const [filter, set_filter] = useState('');
  const [exporting, set_exporting] = useState(false);
  const [new_count, set_new_count] = useState(0);
  const [toast, set_toast] = useState('');

  const generation = useRef(0);
  const pinned = useRef(true);
  const held = useRef<CaptureEntry[]>([]);
  const busy_ref = useRef(false);
  const exporting_ref = useRef(false);
  const live = useRef(true);
  const toast_timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const list = useRef<HTMLDivElement>(null);
  // The status refresh stays one function for the page's life, whatever the language.
  const t_ref = useRef(t);
  t_ref.current = t;
  const windows = /windows/i.test(typeof navigator === 'undefined' ? '' : navigator.userAgent);

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
      clearTimeout(toast_timer.current);
    };
  }, []);

  const show_toast = useCallback((text: string) => {
    if (!live.current) return;
    clearTimeout(toast_timer.current);
    set_toast(text);
    toast_timer.current = setTimeout(() => set_toast(''), TOAST_MS);
  }, []);

  const replace_entries = (next: CaptureEntry[]) => {
    held.current = next;
    set_entries(next);
  };

  const refresh = useCallback(async () => {
    const mine = generation.current;
    if (typeof document !== 'undefined' && document.visibilityState === 'hidden') return;
    try {
      const status = read_status(await network_capture_status());
      if (!live.current || mine !== generation.current) return;
      set_running(status.running);
      set_port(status.port);
      set_proxy_managed(status.proxy_managed);
      set_proxy_active(status.proxy_active);
      set_proxy_warning(status.proxy_warning);
      set_decrypted(status.decrypted);
      if (status.running) {
        const added = count_added(held.current, status.events);
        if (added > 0 && !pinned.current) set_new_count((count) => count + added);
        held.current = status.events;
        set_entries(status.events);
      }
      const newest = status.events[status.events.length - 1];
      if (newest) set_selected_id((id) => id ?? newest.id);
    } catch (error) {
      if (live.current && mine === generation.current) show_toast(error_text(error, t_ref.current('无法读取抓包状态')));
    }
  }, [show_toast]);

  useEffect(() => {
    // Once on load; polling below takes over while a session runs.
    void refresh();
  }, [refresh]);

  useEffect(() => {
    if (!running || busy) return;
    const timer = setInterval(() => void refresh(), POLL_MS);
    const on_visible = () => {
      if (document.visibilityState === 'visible') void refresh();
    };
    document.addEventListener('visibilitychange', on_visible);
    return () => {
      clearInterval(timer);
      document.removeEventListener('visibilitychange', on_visible);
    };
  }, [running, busy, refresh]);

  /** Start and stop never overlap; each makes any status reply already on its way stale. */
  const serialised = async (work: () => Promise<void>) => {
    if (busy_ref.current) return;
    busy_ref.current = true;
    generation.current += 1;
    set_busy(true);
    try {
      await work();
    } finally {
      busy_ref.current = false;
      if (live.current) set_busy(false);
    }
  };

  const start = () =>
    serialised(async () => {
      try {
        const result = read_start(await start_network_capture(auto_proxy, decrypt_https));
        replace_entries([]);
        set_selected_id(null);
        set_proxy_warning(null);
        set_proxy_active(false);
        set_new_count(0);
        pinned.current = true;
        set_port(result.port);
        set_proxy_managed(result.proxy_managed);
        set_decrypted(result.decrypted);
        set_running(true);
        await refresh();
        show_toast(result.proxy_managed ? t('抓包已启动，Windows 系统代理已自动设置') : t('抓包会话已启动'));
      } catch (error) {
        show_toast(error_text(error, t('无法启动抓包会话')));
      }
    });

  const stop = () =>
    serialised(async () => {
      try {
        const reply = (await stop_network_capture()) as { proxy_restore?: unknown } | null;
        const outcome = reply?.proxy_restore;
        show_toast(
          outcome === 'changed_externally'
            ? t('抓包已停止；检测到代理被修改，已保留当前系统设置')
            : outcome === 'restored'
              ? t('抓包已停止，系统代理已恢复')
              : t('抓包会话已停止'),
        );
      } catch (error) {
        show_toast(error_text(error, t('抓包已停止，但系统代理恢复失败')));
      }
      // The back end stops the capture even when restoring failed.
      if (!live.current) return;
      set_running(false);
      set_port(null);
      set_proxy_managed(false);
      set_proxy_active(false);
      set_proxy_warning(null);
      set_decrypted(false);
      // The list stays readable after the session: nothing in it is open any more.
      replace_entries(held.current.map((entry) => (entry.active ? { ...entry, active: false } : entry)));
    });

  const clear = async () => {
    generation.current += 1;
    try {
      await clear_network_capture();
      if (!live.current) return;
      replace_entries([]);
      set_selected_id(null);
      set_new_count(0);
      pinned.current = true;
    } catch {
      show_toast(t('抓包记录清理失败'));
    }
  };

  const write_clipboard = async (text: string, done: string, failed: string) => {
    try {
      await navigator.clipboard.writeText(text);
      show_toast(done);
    } catch {
      show_toast(failed);
    }
  };

  const copy_address = () => {
    if (port === null) return;
    void write_clipboard(`127.0.0.1:${port}`, t('代理地址已复制'), t('复制失败，请手动记录代理地址'));
  };

  const change_auto_proxy = (value: boolean) => {
    set_auto_proxy(value);
    write_setting(AUTO_PROXY_KEY, value ? 'true' : 'false');
  };

  const save = async () => {
    if (held.current.length === 0) {
      show_toast(t('暂无抓包记录可保存'));
      return;
    }
    const text = capture_file_text(held.current, new Date());
    try {
      if (is_desktop()) {
        const path = await save_dialog({ title: t('保存抓包记录'), defaultPath: SAVE_NAME, filters: [{ name: 'JSON', extensions: ['json'] }] });
        if (typeof path !== 'string') return;
        await write_text_file(path, text);
      } else {
        const url = URL.createObjectURL(new Blob([text], { type: 'application/json;charset=utf-8' }));
        const link = document.createElement('a');
        link.href = url;
        link.download = SAVE_NAME;
        link.click();
        setTimeout(() => URL.revokeObjectURL(url), 1000);
      }
      show_toast(t('抓包记录已保存'));
    } catch (error) {
      show_toast(error_text(error, t('抓包记录保存失败')));
    }
  };

  const export_ca = async () => {
    if (exporting_ref.current) return;
    exporting_ref.current = true;
    set_exporting(true);
    try {
      if (!is_desktop()) {
        show_toast(t('请在桌面版 App 中导出并安装 CA 证书'));
        return;
      }
      const path = await save_dialog({
        title: t('导出 HTTPS 解密 CA 证书'),
        defaultPath: 'pelda-trova-network-capture-ca.crt',
        filters: [{ name: t('CA 证书'), extensions: ['crt', 'cer'] }],
      });
      if (typeof path !== 'string') {
        show_toast(t('已取消导出 CA 证书'));
        return;
      }
      const written = await export_network_capture_ca(path);
      show_toast(t('CA 证书已导出到：{0}', String(written)));
    } catch (error) {
      show_toast(error_text(error, t('CA 证书导出失败')));
    } finally {
      exporting_ref.current = false;
      if (live.current) set_exporting(false);
    }
  };

  const send_to_api = async (entry: CaptureEntry) => {
    if (entry.kind !== 'http') return;
    try {
      const record = build_pending_api_request(
        entry.method,
        entry.url,
        handoff_header_text(entry.request_headers),
        entry.request_body_preview,
        entry.request_body_truncated === true,
      );
      // Stored first: when the window does not open, the API page takes it at its next start.
      store_pending_api_request(record);
      if (is_desktop()) await open_tool_window('api');
      else window.location.assign('/?tool=api');
      show_toast(handoff_toast(record, t));
    } catch (error) {
      show_toast(error_text(error, t('发送到 API 调试失败')));
    }
  };

  const shown = useMemo(() => shown_entries(entries, filter), [entries, filter]);
  const entry = shown_entry(entries, shown, selected_id);
  const first_shown = shown[0]?.id ?? null;

  useEffect(() => {
    if (!pinned.current) return;
    if (list.current) list.current.scrollTop = 0;
    set_new_count(0);
  }, [first_shown, filter]);

  const on_scroll = () => {
    const top = (list.current?.scrollTop ?? 0) <= PINNED_PX;
    pinned.current = top;
    if (top) set_new_count(0);
  };

  const show_newest = () => {
    pinned.current = true;
    set_new_count(0);
    const view = list.current;
    if (view && typeof view.scrollTo === 'function') view.scrollTo({ top: 0, behavior: 'smooth' });
    else if (view) view.scrollTop = 0;
  };

  const auto_hint = running && proxy_managed
    ? proxy_active
      ? t('已接管，停止或关闭窗口后自动恢复')
      : t('系统代理未确认生效')
    : t('开始抓包时接管 Windows 代理');

  const scope =
    (proxy_active ? t('Windows 系统代理已指向本次会话。') : t('仅记录经过上方回环代理的流量。')) +
    t('明文 HTTP 会显示请求/响应头和正文预览；') +
    (decrypted ? t('HTTPS 会显示解密后的请求/响应内容。') : t('HTTPS 只显示 CONNECT 隧道摘要。')) +
    t('开始抓包后请刷新 Chrome 页面。');

  let detail: ReactNode;
  if (!entry) {
    detail = (
      <div className="empty-state">
        <RadioTower size={26} aria-hidden="true" />
        <span>{t('选择一条请求查看详情')}</span>
      </div>
    );
  } else {
    const method = String(entry.method).toUpperCase();
    detail = (
      <div className="capture-detail" data-entry={entry.id}>
        <div className="capture-detail-head">
          <span className={`capture-method-badge${method === 'GET' || method === 'CONNECT' ? ` is-${method.toLowerCase()}` : ''}`}>{entry.method}</span>
          <span className={`capture-status ${status_tone(entry.status)}`}>{entry.status ?? 'CONNECT'}</span>
          <span className="toolbar-spacer" />
          <time className="capture-time" dateTime={entry.timestamp}>
            {format_timestamp(entry.timestamp, locale)}
          </time>
          <button type="button" className="button" title={t('发送到 API 调试')} disabled={entry.kind !== 'http'} onClick={() => void send_to_api(entry)}>
            <Send size={13} aria-hidden="true" />
            {t('发送到 API')}
          </button>
          <button
            type="button"
            className="button"
            title={t('复制 cURL')}
            aria-label={t('复制 cURL')}
            onClick={() => void write_clipboard(build_curl_command(entry), t('cURL 已复制'), t('复制失败，请手动记录请求地址'))}
          >
            <Copy size={13} aria-hidden="true" />
            cURL
          </button>
        </div>
        <div className="capture-detail-url">{entry.url}</div>
        <dl className="capture-metrics">
          <div>
            <dt>{t('请求大小')}</dt>
            <dd>{entry.active ? t('结束后统计') : format_capture_size(entry.request_bytes)}</dd>
          </div>
          <div>
            <dt>{t('响应大小')}</dt>
            <dd>{entry.active ? t('结束后统计') : format_capture_size(entry.response_bytes)}</dd>
          </div>
          <div>
            <dt>{t('耗时')}</dt>
            <dd>{entry.active ? t('连接中') : format_duration(entry.duration_ms)}</dd>
          </div>
          <div>
            <dt>{t('类型')}</dt>
            <dd>{entry.kind === 'connect' ? t('HTTPS 隧道') : t('HTTP 请求')}</dd>
          </div>
        </dl>
        {entry.decrypted ? (
          <div className="capture-panes">
            <Pane title={t('请求头')} text={entry.request_headers} t={t} />
            <Pane title={t('请求正文')} text={entry.request_body_preview} truncated={entry.request_body_truncated} t={t} />
            <Pane title={t('响应头')} text={entry.response_headers} t={t} />
            <Pane title={t('响应正文')} text={entry.response_body_preview} truncated={entry.response_body_truncated} t={t} />
          </div>
        ) : (
          <p className="capture-tunnel-hint">
            {t('这是 HTTPS 加密隧道。当前版本只知道 CONNECT 目标和流量大小，未读取其中的 HTTP 内容；要查看 HTTPS 头部和正文，需要下一阶段的用户主动授权解密和本机证书安装。')}
          </p>
        )}
      </div>
    );
  }

  return (
    <div className="tool-shell network-shell">
      <header className="tool-header">
        <div className="capture-title">
          <RadioTower size={20} aria-hidden="true" className="capture-title-icon" />
          <div className="tool-header-title">
            <span className="kicker">LOCAL CAPTURE</span>
            <h1>{t('网络抓包')}</h1>
          </div>
        </div>
        {accountAction}
      </header>
      <div className="capture-toolbar">
        <span className={`capture-dot${running ? ' is-running' : ''}`} aria-hidden="true" />
        <span className="capture-status-text">{running ? t('监听中 · 127.0.0.1:{0}', port ?? '') : t('未启动抓包会话')}</span>
        <span className="toolbar-spacer" />
        {running && (
          <button type="button" className="button" title={t('复制代理地址')} onClick={copy_address}>
            <Copy size={13} aria-hidden="true" />
            {t('复制地址')}
          </button>
        )}
        {running ? (
          <button type="button" className="button" disabled={busy} onClick={() => void stop()}>
            <Square size={13} aria-hidden="true" />
            {t('停止')}
          </button>
        ) : (
          <button type="button" className="button is-primary" disabled={busy} onClick={() => void start()}>
            <Play size={13} aria-hidden="true" />
            {t('开始抓包')}
          </button>
        )}
      </div>
      <div className="capture-notices">
        {!running && (
          <div className="capture-option">
            <Switch checked={decrypt_https} label={t('HTTPS 解密')} onChange={set_decrypt_https} />
            <span className="capture-option-label">{t('HTTPS 解密')}</span>
            <span className="capture-option-hint">{t('需要手动安装本机 CA 证书，默认关闭')}</span>
          </div>
        )}
        {decrypt_https && (
          <section className="capture-notice capture-ca">
            <h2>{running && decrypted ? t('HTTPS 解密已开启') : t('HTTPS 解密准备')}</h2>
            <p>{t('HTTPS 解密需要先安装本机 CA 证书。证书只用于本机抓包签发临时站点证书，不会上传到网络。')}</p>
            <button type="button" className="button" disabled={exporting} onClick={() => void export_ca()}>
              <Download size={13} aria-hidden="true" />
              {exporting ? t('准备导出…') : t('导出 CA 证书')}
            </button>
            <h3>{t('Windows 安装步骤')}</h3>
            <ol>
              <li>{t('点击“导出 CA 证书”，选择一个容易找到的位置。')}</li>
              <li>
                {t('双击导出的')} <code>.crt</code> {t('文件，点击“安装证书”。')}
              </li>
              <li>{t('选择“本地计算机”，再选择“将所有的证书放入以下存储” → “受信任的根证书颁发机构”，完成向导。')}</li>
              <li>{t('安装完成后重启 Chrome，再开始抓包并刷新页面。')}</li>
            </ol>
          </section>
        )}
        {windows && (
          <div className="capture-option">
            <Switch checked={auto_proxy} disabled={running || busy} label={t('自动设置系统代理')} onChange={change_auto_proxy} />
            <span className="capture-option-label">{t('自动设置系统代理')}</span>
            <span className="capture-option-hint">{auto_hint}</span>
            {!auto_proxy && <span className="capture-option-hint">{t('手动模式：启动后复制回环地址')}</span>}
          </div>
        )}
        {proxy_warning !== null && (
          <div className="capture-warning" role="alert">
            <ShieldAlert size={15} aria-hidden="true" />
            <span>{proxy_warning}</span>
          </div>
        )}
        <section className="capture-notice capture-scope">
          <h2>{t('捕获范围')}</h2>
          <p>{scope}</p>
        </section>
      </div>
      <main className="tool-main capture-main">
        <section className="capture-list-panel">
          <div className="capture-list-head">
            <div>
              <h2>{t('请求记录')}</h2>
              <span className="capture-count">
                {entries.length} {t('条 · 仅保留在当前会话')}
              </span>
            </div>
            <div className="capture-list-tools">
              <div className="capture-filter">
                <input
                  className="field-input"
                  aria-label={t('筛选请求')}
                  placeholder={t('筛选地址或状态')}
                  value={filter}
                  onChange={(event) => set_filter(event.target.value)}
                />
                {filter !== '' && (
                  <button type="button" className="icon-button" aria-label={t('清除筛选')} title={t('清除筛选')} onClick={() => set_filter('')}>
                    <X size={13} aria-hidden="true" />
                  </button>
                )}
              </div>
              <button type="button" className="icon-button" title={t('保存抓包记录')} aria-label={t('保存抓包记录')} onClick={() => void save()}>
                <Download size={15} aria-hidden="true" />
              </button>
              <button type="button" className="icon-button" title={t('清空记录')} aria-label={t('清空记录')} onClick={() => void clear()}>
                <Trash2 size={15} aria-hidden="true" />
              </button>
            </div>
          </div>
          {new_count > 0 && (
            <button type="button" className="capture-new" onClick={show_newest}>
              <ArrowUp size={13} aria-hidden="true" />
              {new_count} {t('条新请求')}
            </button>
          )}
          <div className="capture-list" ref={list} onScroll={on_scroll}>
            {shown.length === 0 ? (
              <div className="empty-state">
                <RadioTower size={26} aria-hidden="true" />
                <span>{running ? t('等待代理收到请求') : t('启动会话后，流量会显示在这里')}</span>
              </div>
            ) : (
              <ul>
                {shown.map((item) => (
                  <li key={item.id}>
                    <button
                      type="button"
                      className="capture-item"
                      aria-current={entry?.id === item.id ? 'true' : undefined}
                      data-entry={item.id}
                      onClick={() => set_selected_id(item.id)}
                    >
                      <span className="capture-item-row">
                        <span className="capture-item-method">{item.method}</span>
                        <span className={`capture-status ${status_tone(item.status)}`}>{item.status ?? String(item.kind).toUpperCase()}</span>
                        <span className="toolbar-spacer" />
                        <span className="capture-item-duration">{item.active ? t('连接中') : format_duration(item.duration_ms)}</span>
                      </span>
                      <span className="capture-item-url">{item.url}</span>
                    </button>
                  </li>
                ))}
              </ul>
            )}
          </div>
        </section>
        <section className="capture-detail-panel">{detail}</section>
      </main>
      {toast && (
        <div className="toast" role="status">
          {toast}
        </div>
      )}
    </div>
  );
}
