// The SSH / SFTP tool page: saved connections, the editor, session tabs with their terminals,
// file panes and transfer lists.
import { Columns2, Copy, FolderTree, KeyRound, PanelLeftClose, PanelLeftOpen, Plus, SquareTerminal, X } from 'lucide-react';
import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent, type PointerEvent } from 'react';
import {
  Channel,
  ask_dialog,
  is_desktop,
  open_dialog,
  ssh_ack_output,
  ssh_clear_credential,
  ssh_connect,
  ssh_credential_status,
  ssh_decide_host_key,
  ssh_delete_connection,
  ssh_disconnect,
  ssh_duplicate_connection,
  ssh_list_connections,
  ssh_read_credential,
  ssh_resize,
  ssh_save_connection,
  ssh_save_credential,
  ssh_write,
  type HostKeyDecision,
  type SshConnection,
} from '../../ipc';
import { useLanguage } from '../../i18n/LanguageProvider';
import { tk } from '../../i18n/translate';
import type { ToolPageProps } from '../../shell/tool-pages';
import { ConnectionEditor, EMPTY_SECRET, type SecretState } from './ConnectionEditor';
import { CONNECTION_LIMIT, new_ssh_connection, search_connections, upsert_connection } from './connections';
import { ssh_error_text } from './errors';
import { FileWorkspace } from './FileWorkspace';
import {
  apply_event,
  close_successor,
  drop_challenges_of,
  enqueue_challenge,
  InputChains,
  SessionRouter,
  split_percent,
  split_step,
  state_dot,
  STATE_TITLES,
  tab_label,
  type HostKeyChallenge,
  type SessionEvent,
  type SessionState,
  type SessionTab,
} from './sessions';
import { TerminalView } from './TerminalView';
import { TransferQueuePanel } from './TransferQueuePanel';
import { Modal, NoticeBar, PopupMenu, useNotice, type MenuPoint } from './ui';
import './ssh.css';

type ViewMode = 'terminal' | 'files' | 'split';

interface SessionView {
  mode: ViewMode;
  split: number;
  transfer_revision: number;
  refresh_revision: number;
}

const DEFAULT_VIEW: SessionView = { mode: 'terminal', split: 50, transfer_revision: 0, refresh_revision: 0 };
const WIDE_PX = 1000;

const is_wide = () => typeof window !== 'undefined' && window.innerWidth >= WIDE_PX;

export function SshTool({ accountAction }: ToolPageProps) {
  const { t, locale } = useLanguage();
  const desktop = is_desktop();
  const [notice_text, show_notice] = useNotice();
  const [connections, set_connections] = useState<SshConnection[]>([]);
  const [selected_id, set_selected_id] = useState<string | null>(null);
  const [edited, set_edited] = useState<SshConnection>(new_ssh_connection);
  const [credential, set_credential] = useState(false);
  const [busy, set_busy] = useState(false);
  const [editor_error, set_editor_error] = useState(desktop ? '' : tk('SSH 连接仅可在桌面 APP 中使用，请从工具中心打开。'));
  const [sidebar, set_sidebar] = useState(true);
  const [search, set_search] = useState('');
  const [secret, set_secret] = useState<SecretState>(EMPTY_SECRET);
  const read_generation = useRef(0);
  const [tabs, set_tabs] = useState<SessionTab[]>([]);
  const [active_id, set_active_id] = useState<string | null>(null);
  const [challenges, set_challenges] = useState<HostKeyChallenge[]>([]);
  const [views, set_views] = useState<Record<string, SessionView>>({});
  const [wide, set_wide] = useState(is_wide);
  const [tab_menu, set_tab_menu] = useState<{ point: MenuPoint; id: string } | null>(null);
  const busy_ref = useRef(false);
  const tabs_ref = useRef(tabs);
  tabs_ref.current = tabs;
  const active_ref = useRef(active_id);
  active_ref.current = active_id;
  const connections_ref = useRef(connections);
  connections_ref.current = connections;
  const closing = useRef(new Set<string>());
  const chains = useRef(new InputChains());
  const t_ref = useRef(t);
  t_ref.current = t;

  const notify_error = useCallback((error: unknown) => show_notice(t_ref.current(ssh_error_text(error))), [show_notice]);

  const handle_event = useCallback(
    (event: SessionEvent) => {
      const id = event.session_id;
      set_tabs((list) => apply_event(list, event, ssh_error_text));
      if (event.kind === 'state') {
        if (event.state === 'connected' && !router.current.connected_once.has(id)) {
          router.current.connected_once.add(id);
          set_sidebar(false);
        }
        if (event.state === 'closed' || event.state === 'failed') set_challenges((q) => drop_challenges_of(q, id));
      } else if (event.kind === 'host_challenge' && event.challenge) {
        const challenge = event.challenge;
        set_challenges((q) => enqueue_challenge(q, challenge));
      }
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );
  const router = useRef<SessionRouter>(null as unknown as SessionRouter);
  if (!router.current) {
    router.current = new SessionRouter(
      (event) => handle_event(event),
      (session_id, sequence) => {
        ssh_ack_output(session_id, sequence).catch((error: unknown) => {
          if (!router.current.closed.has(session_id)) notify_error(error);
        });
      },
    );
  }

  // ---- loading and the edited connection ------------------------------------------------------

  useEffect(() => {
    if (!desktop) return;
    ssh_list_connections()
      .then((list) => {
        const loaded = Array.isArray(list) ? list : [];
        set_connections(loaded);
        if (loaded.length) {
          set_selected_id(loaded[0].id);
          set_edited(loaded[0]);
        }
      })
      .catch(notify_error);
  }, [desktop, notify_error]);

  const saved = connections.some((c) => c.id === edited.id);

  useEffect(() => {
    set_credential(false);
    if (!desktop || !saved || !edited.credential_saved) return;
    const asked = { id: edited.id, auth: edited.auth };
    let current = true;
    ssh_credential_status(asked.id, asked.auth)
      .then((has) => {
        if (current) set_credential(has === true);
      })
      .catch((error: unknown) => {
        if (current) notify_error(error);
      });
    return () => {
      current = false;
    };
  }, [desktop, saved, edited.id, edited.auth, edited.credential_saved, notify_error]);

  // The read-back secret never outlives the connection, kind or flag it was read for.
  const previous_keys = useRef({ id: edited.id, auth: edited.auth, credential });
  useEffect(() => {
    const before = previous_keys.current;
    previous_keys.current = { id: edited.id, auth: edited.auth, credential };
    if (before.id === edited.id && before.auth === edited.auth && before.credential === credential) return;
    read_generation.current += 1;
    const identity_changed = before.id !== edited.id || before.auth !== edited.auth;
    set_secret((s) => ({
      ...s,
      read_back: null,
      revealed: false,
      reading: false,
      read_error: '',
      ...(identity_changed ? { typed: '', use_once: false } : {}),
    }));
  }, [edited.id, edited.auth, credential]);

  const take_connection = (connection: SshConnection) => {
    set_connections((list) => upsert_connection(list, connection, locale));
    set_selected_id(connection.id);
    set_edited(connection);
  };

  const show_editor_for = (connection: SshConnection, selected: string | null) => {
    set_edited(connection);
    set_selected_id(selected);
    set_active_id(null);
    set_editor_error('');
  };

  const set_busy_flag = (value: boolean) => {
    busy_ref.current = value;
    set_busy(value);
  };

  // ---- the connect step -----------------------------------------------------------------------

  const connect = async (connection: SshConnection, given: string | null, save_credential: boolean) => {
    if (!desktop || busy_ref.current) return;
    const tab_was_active = active_ref.current !== null;
    set_busy_flag(true);
    set_editor_error('');
    try {
      const stored = await ssh_save_connection(connection);
      take_connection(stored);
      const channel = new Channel<SessionEvent>((message) => router.current.route(message));
      let fell_back = false;
      let session_id: string;
      try {
        session_id = await ssh_connect(stored.id, given, save_credential, 100, 30, channel);
      } catch (error) {
        const code = (error as { code?: unknown } | null)?.code;
        if (given === null || !save_credential || (code !== 'credential_unavailable' && code !== 'credential_save_failed')) throw error;
        session_id = await ssh_connect(stored.id, given, false, 100, 30, channel);
        fell_back = true;
        show_notice(t('系统钥匙串不可用，已使用本次密码连接；密码未保存'));
      }
      const tab: SessionTab = { id: session_id, connectionId: stored.id, label: tab_label(stored), state: 'connecting', error: '' };
      set_tabs((list) => [tab, ...list.filter((other) => other.id !== session_id)]);
      set_views((v) => ({ ...v, [session_id]: v[session_id] ?? DEFAULT_VIEW }));
      set_active_id(session_id);
      router.current.mark_known(session_id);
      if (save_credential && given !== null && !fell_back) {
        set_credential(true);
        const marked = { ...stored, credential_saved: true };
        set_connections((list) => list.map((c) => (c.id === marked.id ? marked : c)));
        set_edited((e) => (e.id === marked.id ? { ...e, credential_saved: true } : e));
      }
    } catch (error) {
      const code = (error as { code?: unknown } | null)?.code;
      if (given === null && (code === 'credential_missing' || code === 'credential_unavailable')) {
        set_edited(connection);
        set_selected_id(connection.id);
        set_active_id(null);
        set_sidebar(true);
      } else if (tab_was_active) {
        show_notice(t(ssh_error_text(error)));
      }
      set_editor_error(ssh_error_text(error));
    } finally {
      set_busy_flag(false);
    }
  };

  // ---- editor actions -------------------------------------------------------------------------

  const save = async () => {
    if (!desktop || busy_ref.current) return;
    set_busy_flag(true);
    set_editor_error('');
    try {
      const stored = await ssh_save_connection(edited);
      take_connection(stored);
      if (secret.typed && !secret.use_once) {
        const with_secret = await ssh_save_credential(stored.id, secret.typed);
        take_connection(with_secret);
        set_credential(true);
      }
      show_notice(t('连接已保存'), 3000);
    } catch (error) {
      set_editor_error(ssh_error_text(error));
    } finally {
      set_busy_flag(false);
    }
  };

  const start_connect = () => {
    const given = secret.typed !== '' ? secret.typed : null;
    read_generation.current += 1;
    set_secret((s) => ({ ...s, read_back: null, revealed: false, typed: '', reading: false }));
    void connect(edited, given, !secret.use_once);
  };

  const duplicate = async () => {
    if (!saved || busy_ref.current) return;
    set_busy_flag(true);
    try {
      const copy = await ssh_duplicate_connection(edited.id);
      take_connection(copy);
      set_credential(false);
    } catch (error) {
      notify_error(error);
    } finally {
      set_busy_flag(false);
    }
  };

  const remove = async () => {
    if (!saved) {
      show_editor_for(new_ssh_connection(), null);
      return;
    }
    if (busy_ref.current) return;
    const yes = await ask_dialog(t('确认删除 SSH 连接？'), { kind: 'warning' }).catch(() => false);
    if (!yes) return;
    set_busy_flag(true);
    try {
      await ssh_delete_connection(edited.id);
      const rest = connections_ref.current.filter((c) => c.id !== edited.id);
      set_connections(rest);
      set_credential(false);
      if (rest.length) show_editor_for(rest[0], rest[0].id);
      else show_editor_for(new_ssh_connection(), null);
    } catch (error) {
      notify_error(error);
    } finally {
      set_busy_flag(false);
    }
  };

  const clear_credential = async () => {
    try {
      await ssh_clear_credential(edited.id);
      set_credential(false);
      set_connections((list) => list.map((c) => (c.id === edited.id ? { ...c, credential_saved: false } : c)));
      set_edited((e) => ({ ...e, credential_saved: false }));
      show_notice(t('已清除保存的凭据'), 3000);
    } catch (error) {
      notify_error(error);
    }
  };

  const reveal = async () => {
    if (secret.reading) return;
    if (secret.revealed) return set_secret((s) => ({ ...s, revealed: false }));
    if (secret.typed || secret.read_back !== null) return set_secret((s) => ({ ...s, revealed: true }));
    if (!credential) return;
    const mine = ++read_generation.current;
    set_secret((s) => ({ ...s, reading: true, read_error: '' }));
    try {
      const value = await ssh_read_credential(edited.id, edited.auth);
      if (mine === read_generation.current) set_secret((s) => ({ ...s, read_back: String(value), revealed: true, reading: false }));
    } catch (error) {
      if (mine === read_generation.current) set_secret((s) => ({ ...s, read_error: ssh_error_text(error), reading: false }));
    }
  };

  const type_secret = (text: string) => {
    read_generation.current += 1;
    set_secret((s) => ({ ...s, typed: text, read_back: null, reading: false, read_error: '' }));
  };

  const pick_key = async () => {
    if (!desktop) return;
    try {
      const chosen = await open_dialog({ title: t('选择 SSH 私钥') });
      const path = Array.isArray(chosen) ? chosen[0] : chosen;
      if (path) set_edited((e) => ({ ...e, private_key_path: path }));
    } catch (error) {
      notify_error(error);
    }
  };

  // ---- sessions -------------------------------------------------------------------------------

  const send_input = (session_id: string, data: string) => {
    void chains.current.send(session_id, data, (bytes) => ssh_write(session_id, bytes), notify_error);
  };

  const resize = (session_id: string, cols: number, rows: number) => {
    ssh_resize(session_id, cols, rows).catch(notify_error);
  };

  const disconnect = async (session_id: string): Promise<boolean> => {
    const tab = tabs_ref.current.find((x) => x.id === session_id);
    if (!tab) return false;
    const before: SessionState = tab.state;
    set_tabs((list) => list.map((x) => (x.id === session_id ? { ...x, state: 'disconnecting' } : x)));
    try {
      await ssh_disconnect(session_id);
      return true;
    } catch (error) {
      set_tabs((list) => list.map((x) => (x.id === session_id && x.state === 'disconnecting' ? { ...x, state: before } : x)));
      notify_error(error);
      return false;
    }
  };

  const reconnect = (session_id: string) => {
    const tab = tabs_ref.current.find((x) => x.id === session_id);
    const connection = tab && connections_ref.current.find((c) => c.id === tab.connectionId);
    if (connection) void connect(connection, null, false);
  };

  const duplicate_session = (session_id: string) => {
    const tab = tabs_ref.current.find((x) => x.id === session_id);
    const connection = tab && connections_ref.current.find((c) => c.id === tab.connectionId);
    if (!connection || busy_ref.current) return;
    if (connection.auth === 'password' && !connection.credential_saved) {
      set_edited(connection);
      set_selected_id(connection.id);
      set_active_id(null);
      set_sidebar(true);
      set_editor_error(tk('请重新输入密码以复制会话，原会话保持连接。'));
      return;
    }
    void connect(connection, null, false);
  };

  const close_tab = async (session_id: string) => {
    if (closing.current.has(session_id)) return;
    const tab = tabs_ref.current.find((x) => x.id === session_id);
    if (!tab) return;
    closing.current.add(session_id);
    try {
      if (tab.state !== 'closed' && tab.state !== 'failed' && !(await disconnect(session_id))) return;
      const list = tabs_ref.current;
      const successor = close_successor(list, session_id, (id) => closing.current.has(id) || router.current.closed.has(id));
      const rest = list.filter((x) => x.id !== session_id);
      tabs_ref.current = rest;
      set_tabs(rest);
      set_challenges((q) => drop_challenges_of(q, session_id));
      router.current.forget(session_id);
      set_views((v) => {
        const next = { ...v };
        delete next[session_id];
        return next;
      });
      if (active_ref.current === session_id) set_active_id(successor);
      if (successor === null) set_sidebar(true);
    } finally {
      closing.current.delete(session_id);
    }
  };

  const decide = async (challenge: HostKeyChallenge, decision: HostKeyDecision) => {
    try {
      await ssh_decide_host_key(challenge.challenge_id, decision);
      set_challenges((q) => q.filter((c) => c.challenge_id !== challenge.challenge_id));
    } catch (error) {
      notify_error(error);
    }
  };

  useEffect(() => {
    const on_resize = () => set_wide(is_wide());
    window.addEventListener('resize', on_resize);
    return () => window.removeEventListener('resize', on_resize);
  }, []);

  const set_view = (id: string, patch: Partial<SessionView> | ((v: SessionView) => Partial<SessionView>)) =>
    set_views((all) => {
      const current = all[id] ?? DEFAULT_VIEW;
      return { ...all, [id]: { ...current, ...(typeof patch === 'function' ? patch(current) : patch) } };
    });

  // ---- rendering ------------------------------------------------------------------------------

  const listed = useMemo(() => search_connections(connections, search), [connections, search]);
  const question = challenges[0] ?? null;
  const active_tab = tabs.find((x) => x.id === active_id) ?? null;

  const open_tab_menu = (id: string, point: MenuPoint) => {
    if (question) return;
    set_tab_menu({ id, point });
  };
  const menu_tab = tab_menu ? tabs.find((x) => x.id === tab_menu.id) ?? null : null;

  return (
    <div className="tool-shell ssh-shell">
      <header className="tool-bar">
        <span className="tool-bar-title ssh-title">
          <SquareTerminal size={16} aria-hidden="true" />
          SSH / SFTP
        </span>
        {accountAction}
      </header>
      <div className="ssh-body">
        {sidebar ? (
          <aside className="ssh-sidebar" aria-label={t('连接')}>
            <div className="ssh-sidebar-head">
              <strong>{t('连接')}</strong>
              <div className="ssh-row">
                <button
                  type="button"
                  className="ssh-icon-button"
                  title={t('新建连接')}
                  aria-label={t('新建连接')}
                  onClick={() => {
                    show_editor_for(new_ssh_connection(), null);
                    set_credential(false);
                  }}
                >
                  <Plus size={15} aria-hidden="true" />
                </button>
                <button type="button" className="ssh-text-button" aria-label={t('隐藏连接列表')} title={t('隐藏连接列表')} onClick={() => set_sidebar(false)}>
                  <PanelLeftClose size={14} aria-hidden="true" />
                  {t('收起')}
                </button>
              </div>
            </div>
            <div className="ssh-search">
              <input aria-label={t('搜索连接')} placeholder={t('搜索连接')} value={search} onChange={(e) => set_search(e.target.value)} />
              {search ? (
                <button type="button" className="ssh-icon-button" aria-label={t('清除搜索')} title={t('清除搜索')} onClick={() => set_search('')}>
                  ×
                </button>
              ) : null}
            </div>
            <ul className="ssh-connection-list" aria-label={t('SSH 连接列表')}>
              {listed.map((c) => (
                <li key={c.id}>
                  <button
                    type="button"
                    className={c.id === selected_id && active_tab === null ? 'is-selected' : undefined}
                    aria-current={c.id === selected_id && active_tab === null ? 'true' : undefined}
                    onClick={() => show_editor_for(c, c.id)}
                  >
                    <span className="ssh-connection-title">{c.name || c.host || t('未命名连接')}</span>
                    <span className="ssh-faint">
                      {c.username || '-'}@{c.host || t('未填写主机')} · {c.port}
                    </span>
                    {c.credential_saved ? (
                      <span className="ssh-key-mark" title={t('凭据已保存')}>
                        <KeyRound size={12} aria-label={t('凭据已保存')} />
                      </span>
                    ) : null}
                  </button>
                </li>
              ))}
            </ul>
            {listed.length === 0 ? <div className="ssh-faint ssh-empty">{search.trim() ? t('没有匹配的连接') : t('还没有保存的连接')}</div> : null}
            <footer className="ssh-sidebar-foot">
              <span>{t('本机配置')}</span>
              <span data-connection-count>
                {connections.length} / {CONNECTION_LIMIT}
              </span>
            </footer>
          </aside>
        ) : (
          <aside className="ssh-rail">
            <button type="button" className="ssh-text-button" aria-label={t('显示连接列表')} title={t('显示连接列表')} onClick={() => set_sidebar(true)}>
              <PanelLeftOpen size={14} aria-hidden="true" />
              {t('连接')}
            </button>
          </aside>
        )}
        <main className="ssh-main">
          {tabs.length ? (
            <div className="ssh-tabs" role="tablist" aria-label={t('活动会话')}>
              {tabs.map((tab) => (
                <div
                  key={tab.id}
                  role="tab"
                  tabIndex={0}
                  aria-selected={tab.id === active_id}
                  className={`ssh-tab${tab.id === active_id ? ' is-active' : ''}`}
                  data-session={tab.id}
                  onClick={() => {
                    set_tab_menu(null);
                    set_active_id(tab.id);
                  }}
                  onContextMenu={(event) => {
                    event.preventDefault();
                    open_tab_menu(tab.id, { x: event.clientX, y: event.clientY });
                  }}
                  onKeyDown={(event: KeyboardEvent) => {
                    if (event.key === 'Enter' || event.key === ' ') set_active_id(tab.id);
                    if (event.key === 'ContextMenu' || (event.key === 'F10' && event.shiftKey)) {
                      event.preventDefault();
                      const rect = (event.currentTarget as HTMLElement).getBoundingClientRect();
                      open_tab_menu(tab.id, { x: rect.left, y: rect.bottom });
                    }
                  }}
                >
                  <span className={`ssh-dot is-${state_dot(tab.state)}`} aria-hidden="true" />
                  <span className="ssh-tab-label">{tab.label}</span>
                  <span className="ssh-faint">{t(STATE_TITLES[tab.state].tab)}</span>
                  <button
                    type="button"
                    className="ssh-icon-button"
                    aria-label={t('关闭会话：{0}', tab.label)}
                    title={t('关闭会话：{0}', tab.label)}
                    disabled={tab.state === 'disconnecting'}
                    onClick={(event) => {
                      event.stopPropagation();
                      void close_tab(tab.id);
                    }}
                  >
                    <X size={12} aria-hidden="true" />
                  </button>
                </div>
              ))}
            </div>
          ) : null}
          {active_tab === null ? (
            <ConnectionEditor
              t={t}
              locale={locale}
              desktop={desktop}
              connection={edited}
              saved={saved}
              credential={credential}
              busy={busy}
              error={editor_error}
              secret={secret}
              on_change={set_edited}
              on_type_secret={type_secret}
              on_use_once={(value) => set_secret((s) => ({ ...s, use_once: value }))}
              on_reveal={() => void reveal()}
              on_pick_key={() => void pick_key()}
              on_save={() => void save()}
              on_connect={start_connect}
              on_duplicate={() => void duplicate()}
              on_delete={() => void remove()}
              on_clear_credential={() => void clear_credential()}
            />
          ) : null}
          {tabs.map((tab) => {
            const view = views[tab.id] ?? DEFAULT_VIEW;
            const connection = connections.find((c) => c.id === tab.connectionId);
            return (
              <SessionPane
                key={tab.id}
                t={t}
                locale={locale}
                tab={tab}
                view={view}
                wide={wide}
                shown={tab.id === active_id}
                question_pending={question !== null}
                initial_remote_path={connection?.initial_remote_path || '~'}
                router={router.current}
                notice={show_notice}
                on_mode={(mode) => set_view(tab.id, { mode })}
                on_split={(split) => set_view(tab.id, { split })}
                on_transfers_changed={() => set_view(tab.id, (v) => ({ transfer_revision: v.transfer_revision + 1 }))}
                on_transfer_completed={() => set_view(tab.id, (v) => ({ refresh_revision: v.refresh_revision + 1 }))}
                on_input={(data) => send_input(tab.id, data)}
                on_resize={(cols, rows) => resize(tab.id, cols, rows)}
                on_disconnect={() => void disconnect(tab.id)}
                on_reconnect={() => reconnect(tab.id)}
                on_close={() => void close_tab(tab.id)}
              />
            );
          })}
        </main>
      </div>
      {tab_menu && menu_tab && !question ? (
        <PopupMenu
          position={tab_menu.point}
          label={t('会话操作')}
          on_close={() => set_tab_menu(null)}
          actions={[
            {
              label: t('复制会话'),
              icon: Copy,
              enabled: !busy && connections.some((c) => c.id === menu_tab.connectionId),
              run: () => duplicate_session(menu_tab.id),
            },
            { label: t('关闭会话标签'), icon: X, enabled: menu_tab.state !== 'disconnecting', run: () => void close_tab(menu_tab.id) },
          ]}
        />
      ) : null}
      {question ? <HostKeyDialog t={t} challenge={question} on_decide={(decision) => void decide(question, decision)} /> : null}
      <NoticeBar text={notice_text} on_close={() => show_notice('')} t={t} />
    </div>
  );
}

function HostKeyDialog({ t, challenge, on_decide }: { t: (key: string, ...args: unknown[]) => string; challenge: HostKeyChallenge; on_decide: (decision: HostKeyDecision) => void }) {
  return (
    <Modal label={t('主机密钥确认')} on_escape={null}>
      <span className="ssh-overline">{t('首次连接')}</span>
      <h2>{t('主机密钥确认')}</h2>
      <p>{t('请核对服务器提供的指纹。密钥变化时连接会被阻止。')}</p>
      <dl className="ssh-facts">
        <dt>{t('主机')}</dt>
        <dd>{`${challenge.host}:${challenge.port}`}</dd>
        <dt>{t('算法')}</dt>
        <dd>{challenge.algorithm}</dd>
        <dt>{t('SHA-256 指纹')}</dt>
        <dd>
          <code>{challenge.fingerprint_sha256}</code>
        </dd>
      </dl>
      <div className="ssh-modal-actions">
        <button type="button" className="button" onClick={() => on_decide('reject')}>
          {t('拒绝')}
        </button>
        <button type="button" className="button" onClick={() => on_decide('once')}>
          {t('仅本次连接')}
        </button>
        <button type="button" className="button is-primary" onClick={() => on_decide('save')}>
          {t('保存并信任')}
        </button>
      </div>
    </Modal>
  );
}

interface SessionPaneProps {
  t: (key: string, ...args: unknown[]) => string;
  locale: string;
  tab: SessionTab;
  view: SessionView;
  wide: boolean;
  shown: boolean;
  question_pending: boolean;
  initial_remote_path: string;
  router: SessionRouter;
  notice: (text: string, duration?: number) => void;
  on_mode: (mode: ViewMode) => void;
  on_split: (split: number) => void;
  on_transfers_changed: () => void;
  on_transfer_completed: () => void;
  on_input: (data: string) => void;
  on_resize: (cols: number, rows: number) => void;
  on_disconnect: () => void;
  on_reconnect: () => void;
  on_close: () => void;
}

/** One session's view, kept mounted (hidden) while another tab or the editor shows. */
function SessionPane(props: SessionPaneProps) {
  const { t, tab, view, wide, shown } = props;
  const mode: ViewMode = view.mode === 'split' && !wide ? 'terminal' : view.mode;
  const body = useRef<HTMLDivElement>(null);
  const dragging = useRef(false);
  const terminal_shown = mode !== 'files';
  const files_shown = mode !== 'terminal';
  const width = () => body.current?.getBoundingClientRect().width ?? 0;

  const on_pointer_down = (event: PointerEvent<HTMLDivElement>) => {
    dragging.current = true;
    event.currentTarget.setPointerCapture(event.pointerId);
  };
  const on_pointer_move = (event: PointerEvent<HTMLDivElement>) => {
    if (!dragging.current || !body.current) return;
    const rect = body.current.getBoundingClientRect();
    props.on_split(split_percent(event.clientX - rect.left, rect.width));
  };
  const on_pointer_up = (event: PointerEvent<HTMLDivElement>) => {
    dragging.current = false;
    if (event.currentTarget.hasPointerCapture(event.pointerId)) event.currentTarget.releasePointerCapture(event.pointerId);
  };

  return (
    <section className="ssh-session" hidden={!shown} data-session={tab.id} data-mode={mode}>
      <div className="ssh-mode-bar">
        <div className="segmented" role="group" aria-label={t('会话视图')}>
          <button type="button" aria-pressed={mode === 'terminal'} onClick={() => props.on_mode('terminal')}>
            <SquareTerminal size={13} aria-hidden="true" /> {t('终端')}
          </button>
          <button type="button" aria-pressed={mode === 'files'} onClick={() => props.on_mode('files')}>
            <FolderTree size={13} aria-hidden="true" /> {t('文件')}
          </button>
          <button
            type="button"
            aria-pressed={mode === 'split'}
            disabled={!wide}
            title={wide ? t('终端与文件分屏') : t('窗口宽度至少 1000 像素时可分屏')}
            onClick={() => props.on_mode('split')}
          >
            <Columns2 size={13} aria-hidden="true" /> {t('分屏')}
          </button>
        </div>
      </div>
      <div ref={body} className="ssh-session-body">
        <div
          className="ssh-terminal-column"
          hidden={!terminal_shown}
          style={mode === 'split' ? { flex: `0 0 clamp(280px, ${view.split}%, calc(100% - 306px))` } : undefined}
        >
          <TerminalView
            t={t}
            tab={tab}
            active={shown && terminal_shown}
            router={props.router}
            notice={props.notice}
            on_input={props.on_input}
            on_resize={props.on_resize}
            on_disconnect={props.on_disconnect}
            on_reconnect={props.on_reconnect}
            on_close={props.on_close}
          />
        </div>
        {mode === 'split' ? (
          <div
            className="ssh-divider"
            role="separator"
            aria-orientation="vertical"
            aria-label={t('调整终端与文件宽度')}
            aria-valuenow={Math.round(view.split)}
            aria-valuemin={25}
            aria-valuemax={75}
            tabIndex={0}
            onPointerDown={on_pointer_down}
            onPointerMove={on_pointer_move}
            onPointerUp={on_pointer_up}
            onKeyDown={(event) => {
              if (event.key === 'ArrowLeft' || event.key === 'ArrowRight') {
                event.preventDefault();
                props.on_split(split_step(view.split, event.key === 'ArrowLeft' ? -5 : 5, width()));
              }
            }}
          />
        ) : null}
        <div className="ssh-files-column" hidden={!files_shown}>
          <FileWorkspace
            t={t}
            locale={props.locale}
            session_id={tab.id}
            connection_id={tab.connectionId}
            initial_remote_path={props.initial_remote_path}
            state={tab.state}
            active={shown && files_shown}
            local_shown={mode === 'files'}
            notice={props.notice}
            refresh_revision={view.refresh_revision}
            on_transfers_changed={props.on_transfers_changed}
          />
          <TransferQueuePanel
            t={t}
            locale={props.locale}
            session_id={tab.id}
            visible={files_shown}
            active={shown && !props.question_pending}
            connected={tab.state === 'connected'}
            revision={view.transfer_revision}
            notice={props.notice}
            on_completed={props.on_transfer_completed}
          />
        </div>
      </div>
    </section>
  );
}
