import { Check, Copy, Loader2, Maximize2, Minimize2, Save, Search, WrapText } from 'lucide-react';
import { useMemo } from 'react';
import { format_shortcut_label } from '../../ipc';
import { useLanguage } from '../../i18n/LanguageProvider';
import {
  format_response_size,
  match_ranges,
  preview_kind,
  response_content_type,
  response_tone,
  type ApiResponse,
} from './model';
import { ResponseCode } from './ResponseCode';
import { usePrettyBody } from './response_text';

export type ResponseView = 'pretty' | 'raw' | 'preview' | 'headers';
export const CANCELLED = '请求已取消';

export interface ResponseState {
  response: ApiResponse | null;
  error: string;
  sending: boolean;
}

export function ResponsePanel({
  state,
  view,
  onView,
  search,
  onSearch,
  wrap,
  onWrap,
  focused,
  onFocus,
  copied,
  onCopy,
  onSave,
}: {
  state: ResponseState;
  view: ResponseView;
  onView: (view: ResponseView) => void;
  search: string;
  onSearch: (text: string) => void;
  wrap: boolean;
  onWrap: (wrap: boolean) => void;
  focused: boolean;
  onFocus: (focused: boolean) => void;
  copied: boolean;
  onCopy: () => void;
  onSave: () => void;
}) {
  const { t } = useLanguage();
  const { response, error, sending } = state;
  // Formatted once per response, a large body in a worker: several MiB must not hold the page.
  const formatted = usePrettyBody(response);
  const pretty = formatted?.text ?? '';
  const views: [ResponseView, string][] = [
    ['pretty', t('美化')],
    ['raw', t('原始')],
    ['preview', t('预览')],
    ['headers', t('响应头{0}', response ? ` (${response.headers.length})` : '')],
  ];
  const content_type = response ? response_content_type(response) : '';
  const view_text = response ? (view === 'raw' ? response.body : pretty) : '';
  const count = useMemo(() => match_ranges(view_text, search).length, [view_text, search]);

  let content;
  if (sending) {
    content = (
      <div className="response-empty" role="status">
        <Loader2 size={18} className="spin" aria-hidden="true" />
        <span>{t('正在等待响应')}</span>
      </div>
    );
  } else if (error) {
    content = (
      <div className="response-empty response-failed">
        <strong>{error === CANCELLED ? t('请求已停止') : t('请求未完成')}</strong>
        <span className="response-error-text">{t(error)}</span>
      </div>
    );
  } else if (!response) {
    content = (
      <div className="response-empty">
        <strong>{t('响应将在这里显示')}</strong>
        <span>{t('输入接口地址，发送你的第一个请求')}</span>
        <kbd>{format_shortcut_label('Ctrl/Cmd + Enter')}</kbd>
      </div>
    );
  } else if (view === 'headers') {
    content = (
      <div className="response-headers">
        {response.headers.map((header, index) => (
          <div className="response-header-line" key={index}>
            <span className="response-header-key">{header.key}</span>
            <span className="response-header-value">{header.value}</span>
          </div>
        ))}
      </div>
    );
  } else {
    const type_label =
      content_type || (response.body_encoding === 'base64' ? t('二进制 · Base64') : 'text/plain');
    let body;
    if (view === 'pretty' && !formatted) {
      body = (
        <div className="response-empty" role="status" aria-busy="true">
          <Loader2 size={18} className="spin" aria-hidden="true" />
        </div>
      );
    } else if (view === 'pretty' || view === 'raw') {
      const text = view === 'raw' ? response.body : pretty;
      body =
        text === '' ? (
          <pre className="response-pre">{t('（空响应）')}</pre>
        ) : (
          <ResponseCode
            key={text}
            text={text}
            search={search}
            wrap={wrap}
            label={t('响应正文')}
            raw={view === 'raw' || !formatted?.json}
            className={view === 'raw' ? 'response-pre' : ''}
          />
        );
    } else {
      const kind = preview_kind(response);
      body =
        kind === 'image' ? (
          <div className="response-preview">
            <img src={`data:${content_type};base64,${response.body}`} title={t('接口响应预览')} alt={t('接口响应预览')} />
          </div>
        ) : kind === 'frame' ? (
          // Every sandbox restriction on: no scripts, no forms, no navigation, an opaque origin.
          <iframe className="response-frame" sandbox="" srcDoc={response.body} title={t('接口响应预览')} />
        ) : kind === 'text' ? (
          <pre className={`response-pre${wrap ? ' is-wrapped' : ''}`}>{response.body}</pre>
        ) : (
          <div className="response-empty">
            <strong>{t('该响应没有可视预览')}</strong>
            <span>{t('可在“原始”中查看或保存到文件')}</span>
          </div>
        );
    }
    content = (
      <>
        <div className="response-tools">
          <span className="response-type">
            {type_label}
            {response.truncated ? t(' · 已截断') : ''}
          </span>
          <div className="toolbar-spacer" />
          {view !== 'preview' && (
            <>
              <label className="response-search">
                <Search size={13} aria-hidden="true" />
                <input value={search} aria-label={t('搜索响应正文')} placeholder={t('搜索')} spellCheck={false} onChange={(event) => onSearch(event.target.value)} />
                {search !== '' && <span className="response-count">{count}</span>}
              </label>
              <button type="button" className="icon-button" aria-pressed={wrap} title={wrap ? t('关闭自动换行') : t('开启自动换行')} aria-label={wrap ? t('关闭自动换行') : t('开启自动换行')} onClick={() => onWrap(!wrap)}>
                <WrapText size={14} aria-hidden="true" />
              </button>
            </>
          )}
          <button type="button" className="tool-button" title={t('保存响应')} onClick={onSave}>
            <Save size={13} aria-hidden="true" />
            {t('保存')}
          </button>
          <button type="button" className="tool-button" title={t('复制响应正文')} onClick={onCopy}>
            {copied ? <Check size={13} aria-hidden="true" /> : <Copy size={13} aria-hidden="true" />}
            {copied ? t('已复制') : t('复制')}
          </button>
        </div>
        <div className="response-body">{body}</div>
      </>
    );
  }

  return (
    <section className="response-panel" aria-label={t('响应')}>
      <div className="response-bar">
        <strong>{t('响应')}</strong>
        <div className="segmented" role="tablist" aria-label={t('响应内容')}>
          {views.map(([id, label]) => (
            <button key={id} type="button" role="tab" data-view={id} aria-selected={view === id} onClick={() => onView(id)}>
              {label}
            </button>
          ))}
        </div>
        <div className="toolbar-spacer" />
        {response && !sending && !error && (
          <div className="response-meta">
            <span className={`response-status tone-${response_tone(response.status)}`}>
              {response.status} {response.status_text}
            </span>
            <span className="response-duration">{response.duration_ms} ms</span>
            <span className="response-size">
              {response.truncated ? '≥ ' : ''}
              {format_response_size(response.size_bytes)}
            </span>
          </div>
        )}
        <button
          type="button"
          className="icon-button"
          aria-pressed={focused}
          title={focused ? t('还原响应区域') : t('放大响应区域')}
          aria-label={focused ? t('还原响应区域') : t('放大响应区域')}
          onClick={() => onFocus(!focused)}
        >
          {focused ? <Minimize2 size={14} aria-hidden="true" /> : <Maximize2 size={14} aria-hidden="true" />}
        </button>
      </div>
      {content}
    </section>
  );
}
