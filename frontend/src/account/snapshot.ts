import type { AccountSnapshot, AccountStatus, PreferenceKey } from '../ipc';
import { PREVIEW_PREFERENCES_KEY } from '../ipc/preview';
import { read_setting, write_setting } from '../lib/storage';
import { tk } from '../i18n/translate';

export type Preferences = AccountSnapshot['config']['preferences'];

const STATUSES: readonly AccountStatus[] = ['guest', 'syncing', 'offline', 'expired', 'authenticated', 'signed_out_offline'];

export const INITIAL_PREFERENCES: Readonly<Preferences> = { markdown_focus_mode: false, markdown_typewriter_mode: false };

/** Used before the first answer, and as the whole account in preview mode. */
export const INITIAL_SNAPSHOT: Readonly<AccountSnapshot> = {
  status: 'guest',
  user_id: null,
  pending: false,
  packaged: null,
  config: { installed_tools: ['markdown', 'api'], preferences: { ...INITIAL_PREFERENCES } },
};

/** The untranslated status message of a snapshot ("" for none). */
export function status_message(status: AccountStatus): string {
  switch (status) {
    case 'expired':
      return tk('登录已过期，请重新登录');
    case 'offline':
      return tk('连接服务失败，配置保留在本机，将自动重试');
    case 'signed_out_offline':
      return tk('已退出本机；服务未连接，远端会话将在到期后失效');
    case 'syncing':
      return tk('正在同步配置…');
    default:
      return '';
  }
}

function is_object(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function read_preferences(value: unknown, base: Preferences): Preferences {
  const source = is_object(value) ? value : {};
  const flag = (key: PreferenceKey) => (typeof source[key] === 'boolean' ? (source[key] as boolean) : base[key]);
  return { markdown_focus_mode: flag('markdown_focus_mode'), markdown_typewriter_mode: flag('markdown_typewriter_mode') };
}

/**
 * Reads a snapshot as the back end sent it. Anything without a known status is refused (null), so
 * that a malformed answer counts as a failure and the held snapshot stays; missing parts of a known
 * status take the initial values rather than breaking the pages that read them.
 */
export function read_snapshot(value: unknown): AccountSnapshot | null {
  if (!is_object(value) || !STATUSES.includes(value.status as AccountStatus)) return null;
  const config = is_object(value.config) ? value.config : {};
  const tools = Array.isArray(config.installed_tools)
    ? config.installed_tools.filter((id): id is string => typeof id === 'string')
    : [...INITIAL_SNAPSHOT.config.installed_tools];
  const user = value.user_id;
  return {
    status: value.status as AccountStatus,
    user_id: typeof user === 'number' && Number.isInteger(user) ? user : null,
    pending: value.pending === true,
    packaged: typeof value.packaged === 'boolean' ? value.packaged : null,
    config: { installed_tools: tools, preferences: read_preferences(config.preferences, INITIAL_PREFERENCES) },
  };
}

/** The preview account: the initial value with the preferences kept in this browser. */
export function preview_snapshot(): AccountSnapshot {
  let stored: unknown = null;
  const text = read_setting(PREVIEW_PREFERENCES_KEY);
  if (text !== null) {
    try {
      stored = JSON.parse(text);
    } catch {
      stored = null;
    }
  }
  return {
    ...INITIAL_SNAPSHOT,
    config: { ...INITIAL_SNAPSHOT.config, preferences: read_preferences(stored, INITIAL_PREFERENCES) },
  };
}

/** Throws when the browser refuses to store them. */
export function store_preview_preferences(preferences: Preferences): void {
  if (!write_setting(PREVIEW_PREFERENCES_KEY, JSON.stringify(preferences))) throw new Error('preferences not stored');
}

export function with_preference(snapshot: AccountSnapshot, key: PreferenceKey, value: boolean): AccountSnapshot {
  return {
    ...snapshot,
    config: { ...snapshot.config, preferences: { ...snapshot.config.preferences, [key]: value } },
  };
}

/** The main window is the one whose address has no tool parameter. */
export function is_main_window(search: string = window.location.search): boolean {
  return !new URLSearchParams(search).has('tool');
}
