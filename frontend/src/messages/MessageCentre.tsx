import { Bell, ChevronLeft, ChevronRight, Mail, Megaphone, RefreshCw, X } from 'lucide-react';
import { useCallback, useEffect, useId, useLayoutEffect, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import { useAccount } from '../account/AccountProvider';
import { is_main_window } from '../account/snapshot';
import { is_desktop, listen_event, messages_list, messages_read, type MessageItem } from '../ipc';
import { useLanguage } from '../i18n/LanguageProvider';
import { tk } from '../i18n/translate';
import { useDialogKeys } from '../lib/focus-trap';
import {
  badge_text,
  count_from_event,
  format_published,
  has_next_page,
  mark_held,
  MESSAGE_POLL_MS,
  page_number,
  PAGE_SIZE,
  previous_offset,
  read_page,
  read_selection,
  type HeldPage,
} from './messages';

/** The message button of every top bar; a new user gets a fresh button. */
export function MessageButton() {
  const { snapshot, open_sign_in } = useAccount();
  const owner = snapshot.user_id;
  return <MessageCentre key={owner ?? 'nobody'} owner={owner} open_sign_in={open_sign_in} />;
}

function MessageCentre({ owner, open_sign_in }: { owner: number | null; open_sign_in: () => void }) {
  const { t } = useLanguage();
  const [page, set_page] = useState<HeldPage | null>(null);
  const [count, set_count] = useState(0);
  const [offset, set_offset] = useState(0);
  const [expanded, set_expanded] = useState<number | null>(null);
  const [loading, set_loading] = useState(false);
  const [marking, set_marking] = useState(false);
  const [error, set_error] = useState<string | null>(null);
  const [open, set_open] = useState(false);

  const live = useRef(true);
  const generation = useRef(0);
  const running = useRef<number | null>(null);
  const offset_now = useRef(0);
  const page_now = useRef<HeldPage | null>(null);
  const open_now = useRef(false);
  const marking_now = useRef(false);
  open_now.current = open;

  /**
   * Lists the current page. A load asked for while another runs is dropped, unless it follows a
   * change of page or a marking: then the older load is discarded and this one runs.
   */
  const load = useCallback(
    async (supersede = false) => {
      if (owner === null || !is_desktop()) return;
      if (running.current !== null && !supersede) return;
      const mine = ++generation.current;
      running.current = mine;
      set_loading(true);
      try {
        const answer = await messages_list(owner, offset_now.current);
        if (!live.current || mine !== generation.current) return;
        const held = read_page(answer);
        if (!held) throw new Error('not a message page');
        page_now.current = held;
        set_page(held);
        if (held.unread !== null) set_count(held.unread);
        set_error(null);
      } catch {
        if (live.current && mine === generation.current) set_error(tk('消息读取失败，请检查网络后重试。'));
      } finally {
        if (running.current === mine) {
          running.current = null;
          if (live.current) set_loading(false);
        }
      }
    },
    [owner],
  );

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  useEffect(() => {
    offset_now.current = offset;
    void load(true);
  }, [offset, load]);

  useEffect(() => {
    if (owner === null) return;
    const tool_window = !is_main_window();
    const tick = () => {
      if (!tool_window || open_now.current || document.hasFocus()) void load();
    };
    const again = () => void load();
    const timer = setInterval(tick, MESSAGE_POLL_MS);
    window.addEventListener('focus', again);
    window.addEventListener('online', again);
    let gone = false;
    const stops: Array<() => Promise<void>> = [];
    const keep = (stop: () => Promise<void>) => {
      if (gone) stop().catch(() => undefined);
      else stops.push(stop);
    };
    if (is_desktop()) {
      listen_event<unknown>('messages-updated', (event) => {
        if (event.payload === owner) void load();
      })
        .then(keep)
        .catch(() => undefined);
      listen_event<unknown>('messages-count', (event) => {
        const unread = count_from_event(event.payload, owner);
        if (unread !== null) set_count(unread);
      })
        .then(keep)
        .catch(() => undefined);
    }
    return () => {
      gone = true;
      clearInterval(timer);
      window.removeEventListener('focus', again);
      window.removeEventListener('online', again);
      for (const stop of stops) stop().catch(() => undefined);
    };
  }, [owner, load]);

  const mark_read = async (message: MessageItem | null) => {
    if (owner === null || !is_desktop() || marking_now.current) return;
    if (message?.read) return;
    if (!message && !page_now.current) return;
    marking_now.current = true;
    set_marking(true);
    try {
      const selection = read_selection(message, page_now.current);
      await messages_read(owner, selection);
      if (live.current && page_now.current) {
        page_now.current = mark_held(page_now.current, selection);
        set_page(page_now.current);
      }
      if (live.current) void load(true);
    } catch {
      if (live.current) set_error(tk('已读状态保存失败，请重试。'));
    } finally {
      marking_now.current = false;
      if (live.current) set_marking(false);
    }
  };

  const press = () => {
    if (owner === null) {
      open_sign_in();
      return;
    }
    set_offset(0);
    set_expanded(null);
    set_open(true);
  };

  const go_to = (next: number) => {
    set_expanded(null);
    set_offset(next);
  };

  const badge = badge_text(count);
  return (
    <>
      <button type="button" className="message-button" title={t('消息中心')} aria-label={t('消息中心')} onClick={press}>
        <Bell size={15} aria-hidden="true" />
        <span>{t('消息')}</span>
        {badge && (
          <span className="message-badge" aria-label={t('{0} 条未读消息', count)}>
            {badge}
          </span>
        )}
      </button>
      {open && (
        <MessageDialog
          page={page}
          count={count}
          offset={offset}
          expanded={expanded}
          loading={loading}
          marking={marking}
          error={error}
          on_close={() => set_open(false)}
          on_reload={() => void load()}
          on_mark={(message) => void mark_read(message)}
          on_expand={(message) => {
            if (expanded === message.id) {
              set_expanded(null);
              return;
            }
            set_expanded(message.id);
            if (!message.read) void mark_read(message);
          }}
          on_page={go_to}
        />
      )}
    </>
  );
}

interface DialogProps {
  page: HeldPage | null;
  count: number;
  offset: number;
  expanded: number | null;
  loading: boolean;
  marking: boolean;
  error: string | null;
  on_close: () => void;
  on_reload: () => void;
  on_mark: (message: MessageItem | null) => void;
  on_expand: (message: MessageItem) => void;
  on_page: (offset: number) => void;
}

function MessageDialog(props: DialogProps) {
  const { page, count, offset, expanded, loading, marking, error } = props;
  const { t, locale } = useLanguage();
  const title_id = useId();
  const panel = useRef<HTMLDivElement>(null);

  useLayoutEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    panel.current?.focus();
    return () => before?.focus?.();
  }, []);

  useDialogKeys(panel, props.on_close, 'button');

  const busy = loading || marking;
  const items = page?.items ?? [];
  return createPortal(
    <div
      className="dialog-backdrop message-backdrop"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) props.on_close();
      }}
    >
      <div ref={panel} className="message-panel" role="dialog" aria-modal="true" aria-labelledby={title_id} tabIndex={-1}>
        <div className="message-head">
          <div>
            <h2 id={title_id}>{t('消息中心')}</h2>
            {page && <p>{t('{0} 条未读消息', count)}</p>}
          </div>
          <button type="button" className="icon-button" aria-label={t('关闭消息中心')} title={t('关闭消息中心')} onClick={props.on_close}>
            <X size={15} aria-hidden="true" />
          </button>
        </div>
        <div className="message-toolbar">
          <span className="message-toolbar-title">{t('全部消息')}</span>
          <button
            type="button"
            className="text-button"
            disabled={busy || !page || count === 0}
            onClick={() => props.on_mark(null)}
          >
            {t('全部已读')}
          </button>
          <button type="button" className="icon-button" aria-label={t('刷新消息')} title={t('刷新消息')} onClick={props.on_reload}>
            <RefreshCw size={14} aria-hidden="true" />
          </button>
        </div>
        {error && (
          <div className="message-error" role="alert">
            <span>{t(error)}</span>
            <button type="button" className="text-button" onClick={props.on_reload}>
              {t('重试')}
            </button>
          </div>
        )}
        <div className="message-list">
          {!page && loading && <div className="message-empty">{t('正在读取消息…')}</div>}
          {page && items.length === 0 && <div className="message-empty">{t('暂无消息')}</div>}
          {items.length > 0 && (
            <ul>
              {items.map((item) => {
                const is_open = expanded === item.id;
                const announcement = item.kind === 'announcement';
                const KindIcon = announcement ? Megaphone : Mail;
                return (
                  <li key={item.id} className={item.read ? 'message-entry' : 'message-entry is-unread'} data-message-id={item.id}>
                    <button type="button" className="message-entry-head" aria-expanded={is_open} onClick={() => props.on_expand(item)}>
                      <span className="message-entry-meta">
                        <KindIcon size={13} aria-hidden="true" />
                        {announcement && <span>{t('系统公告')}</span>}
                        <time dateTime={item.published_at}>{format_published(item.published_at, locale)}</time>
                        {!item.read && <span className="message-dot" aria-label={t('未读')} />}
                      </span>
                      <span className="message-entry-title">{item.title}</span>
                      {!is_open && <span className="message-entry-excerpt">{item.body}</span>}
                    </button>
                    {is_open && (
                      <div className="message-entry-body">
                        <p>{item.body}</p>
                        {!item.read && (
                          <button type="button" className="text-button" disabled={marking} onClick={() => props.on_mark(item)}>
                            {t('标为已读')}
                          </button>
                        )}
                      </div>
                    )}
                  </li>
                );
              })}
            </ul>
          )}
        </div>
        <div className="message-footer">
          <span>{page ? t('共 {0} 条消息', page.total) : ''}</span>
          <div className="message-pager">
            <button
              type="button"
              className="icon-button"
              aria-label={t('上一页消息')}
              title={t('上一页消息')}
              disabled={busy || offset === 0}
              onClick={() => props.on_page(previous_offset(offset))}
            >
              <ChevronLeft size={15} aria-hidden="true" />
            </button>
            <span className="message-page-number">{page_number(offset)}</span>
            <button
              type="button"
              className="icon-button"
              aria-label={t('下一页消息')}
              title={t('下一页消息')}
              disabled={busy || !page || !has_next_page(offset, page.total)}
              onClick={() => props.on_page(offset + PAGE_SIZE)}
            >
              <ChevronRight size={15} aria-hidden="true" />
            </button>
          </div>
        </div>
      </div>
    </div>,
    document.body,
  );
}
