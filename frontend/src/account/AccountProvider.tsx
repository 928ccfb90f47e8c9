import { createContext, lazy, Suspense, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { account_snapshot, is_desktop, listen_event, logout, set_preference, type AccountSnapshot, type PreferenceKey } from '../ipc';
import { useLanguage } from '../i18n/LanguageProvider';
import { tk } from '../i18n/translate';
import {
  INITIAL_SNAPSHOT,
  is_main_window,
  preview_snapshot,
  read_snapshot,
  status_message,
  store_preview_preferences,
  with_preference,
} from './snapshot';

const PhoneAuthScreen = lazy(() => import('./PhoneAuthScreen'));

export const REFRESH_INTERVAL_MS = 60_000;

export interface AccountContextValue {
  snapshot: AccountSnapshot;
  /** The translated status message, or "". */
  message: string;
  /** True while a refresh or a sign-out runs. */
  checking: boolean;
  signed_in: boolean;
  refresh: (force?: boolean) => Promise<void>;
  sign_out: () => Promise<void>;
  change_preference: (key: PreferenceKey, value: boolean) => Promise<void>;
  open_sign_in: () => void;
}

const AccountContext = createContext<AccountContextValue | null>(null);

class MalformedSnapshot extends Error {}

export function AccountProvider({ children }: { children: ReactNode }) {
  const { t } = useLanguage();
  const [snapshot, set_snapshot] = useState<AccountSnapshot>(INITIAL_SNAPSHOT);
  const [message_key, set_message_key] = useState('');
  const [running, set_running] = useState(0);
  const [sign_in_open, set_sign_in_open] = useState(false);
  const live = useRef(true);
  const held = useRef<AccountSnapshot>(INITIAL_SNAPSHOT);
  const refreshing = useRef<Promise<void> | null>(null);

  const apply = useCallback((next: AccountSnapshot) => {
    held.current = next;
    set_snapshot(next);
    set_message_key(status_message(next.status));
  }, []);

  const apply_answer = useCallback(
    (answer: unknown) => {
      const next = read_snapshot(answer);
      if (!next) throw new MalformedSnapshot();
      if (live.current) apply(next);
    },
    [apply],
  );

  const fail = useCallback((key: string) => {
    if (live.current) set_message_key(key);
  }, []);

  const refresh = useCallback(
    (force = false): Promise<void> => {
      // At most one refresh per window; a call during it does nothing.
      if (refreshing.current) return Promise.resolve();
      set_running((n) => n + 1);
      const work = (async () => {
        // Starts after the guard below is in place, also when nothing inside awaits.
        await Promise.resolve();
        try {
          if (is_desktop()) apply_answer(await account_snapshot(force));
          else if (live.current) apply(preview_snapshot());
        } catch {
          fail(tk('读取账户配置失败，请重试'));
        } finally {
          refreshing.current = null;
          if (live.current) set_running((n) => n - 1);
        }
      })();
      refreshing.current = work;
      return work;
    },
    [apply, apply_answer, fail],
  );

  const change_preference = useCallback(
    async (key: PreferenceKey, value: boolean) => {
      const next = with_preference(held.current, key, value);
      held.current = next;
      set_snapshot(next);
      try {
        if (is_desktop()) apply_answer(await set_preference(key, value));
        else store_preview_preferences(next.config.preferences);
      } catch {
        fail(tk('配置保存失败，请重试'));
        if (live.current) void refresh(true);
      }
    },
    [apply_answer, fail, refresh],
  );

  const sign_out = useCallback(async () => {
    set_running((n) => n + 1);
    try {
      apply_answer(await logout());
    } catch {
      fail(tk('退出登录失败，请重试'));
    } finally {
      if (live.current) set_running((n) => n - 1);
    }
  }, [apply_answer, fail]);

  const signed_in_done = useCallback(async () => {
    set_sign_in_open(false);
    // A refresh that was already running may have been answered before the sign-in took effect.
    const earlier = refreshing.current;
    if (earlier) await earlier;
    if (live.current) await refresh(true);
  }, [refresh]);

  useEffect(() => {
    live.current = true;
    let gone = false;
    let stop: (() => Promise<void>) | null = null;
    if (is_desktop()) {
      listen_event('account-updated', (event) => {
        const next = read_snapshot(event.payload);
        if (next && live.current) apply(next);
      })
        .then((unlisten) => {
          if (gone) unlisten().catch(() => undefined);
          else stop = unlisten;
        })
        .catch(() => {
          if (!gone) set_message_key(tk('跨窗口账户状态更新暂不可用'));
        });
    }
    const frame = requestAnimationFrame(() => void refresh(false));
    const main = is_main_window();
    const on_online = () => void refresh(true);
    const timer = main ? setInterval(() => void refresh(true), REFRESH_INTERVAL_MS) : undefined;
    if (main) window.addEventListener('online', on_online);
    return () => {
      gone = true;
      live.current = false;
      cancelAnimationFrame(frame);
      if (timer !== undefined) clearInterval(timer);
      window.removeEventListener('online', on_online);
      stop?.().catch(() => undefined);
    };
  }, [apply, refresh]);

  const open_sign_in = useCallback(() => set_sign_in_open(true), []);

  const value = useMemo<AccountContextValue>(
    () => ({
      snapshot,
      message: message_key ? t(message_key) : '',
      checking: running > 0,
      signed_in: snapshot.user_id !== null,
      refresh,
      sign_out,
      change_preference,
      open_sign_in,
    }),
    [snapshot, message_key, running, t, refresh, sign_out, change_preference, open_sign_in],
  );

  return (
    <AccountContext.Provider value={value}>
      {children}
      {sign_in_open && (
        <Suspense fallback={null}>
          <PhoneAuthScreen onDone={() => void signed_in_done()} onClose={() => set_sign_in_open(false)} />
        </Suspense>
      )}
    </AccountContext.Provider>
  );
}

export function useAccount(): AccountContextValue {
  const value = useContext(AccountContext);
  if (!value) throw new Error('useAccount outside AccountProvider');
  return value;
}
