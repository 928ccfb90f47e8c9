import { useEffect, useId, useRef, useState, type FormEvent } from 'react';
import { createPortal } from 'react-dom';
import { review_login, send_code, verify_code } from '../ipc';
import { useLanguage } from '../i18n/LanguageProvider';
import { useDialogKeys } from '../lib/focus-trap';
import {
  countdown_after_send,
  digits_only,
  error_text,
  is_complete_code,
  is_valid_phone,
  map_review_error,
  map_sign_in_error,
  retry_after_of,
  send_button_text,
} from './sign-in';

type Tab = 'phone' | 'review';

export interface PhoneAuthScreenProps {
  /** After a successful sign-in; the host closes the dialog and refreshes the account. */
  onDone: () => void;
  onClose: () => void;
}

export default function PhoneAuthScreen({ onDone, onClose }: PhoneAuthScreenProps) {
  const { t } = useLanguage();
  const title_id = useId();
  const panel = useRef<HTMLDivElement>(null);
  const phone_field = useRef<HTMLInputElement>(null);
  const email_field = useRef<HTMLInputElement>(null);
  // Set for the whole of any call, before React has re-rendered: a second click sends nothing.
  const in_flight = useRef(false);

  const [tab, set_tab] = useState<Tab>('phone');
  const [phone, set_phone] = useState('');
  const [code, set_code] = useState('');
  const [email, set_email] = useState('');
  const [password, set_password] = useState('');
  const [error, set_error] = useState<string | null>(null);
  const [sending, set_sending] = useState(false);
  const [busy, set_busy] = useState(false);
  const [sent, set_sent] = useState(false);
  const [countdown, set_countdown] = useState(0);

  const phone_valid = is_valid_phone(phone);
  const code_complete = is_complete_code(code);
  const locked = sending || busy;

  useEffect(() => {
    (tab === 'phone' ? phone_field : email_field).current?.focus();
  }, [tab]);

  useEffect(() => {
    if (countdown <= 0) return;
    const timer = setTimeout(() => set_countdown((value) => Math.max(0, value - 1)), 1000);
    return () => clearTimeout(timer);
  }, [countdown]);

  const request_code = async () => {
    if (in_flight.current || !phone_valid || countdown > 0) return;
    in_flight.current = true;
    set_error(null);
    set_sending(true);
    try {
      const answer = await send_code(phone);
      set_sent(answer?.sent === true);
      set_countdown(countdown_after_send(answer?.retry_after));
    } catch (failure) {
      const text = error_text(failure);
      // The service's wait still holds after a refusal: no new request before it allows one.
      const wait = retry_after_of(text);
      if (wait !== null) set_countdown(wait);
      set_error(map_sign_in_error(text));
    } finally {
      in_flight.current = false;
      set_sending(false);
    }
  };

  const sign_in = async (call: () => Promise<unknown>, map: (text: string) => string) => {
    in_flight.current = true;
    set_error(null);
    set_busy(true);
    let done = false;
    try {
      await call();
      done = true;
    } catch (failure) {
      set_error(map(error_text(failure)));
    } finally {
      in_flight.current = false;
      set_busy(false);
    }
    if (done) onDone();
  };

  const sign_in_with_code = () => {
    if (in_flight.current || !phone_valid || !code_complete) return;
    void sign_in(() => verify_code(phone, code), map_sign_in_error);
  };

  const sign_in_with_email = (event?: FormEvent) => {
    event?.preventDefault();
    const address = email.trim();
    if (in_flight.current || !address || !password) return;
    void sign_in(() => review_login(address, password), map_review_error);
  };

  const choose_tab = (next: Tab) => {
    set_tab(next);
    set_error(null);
  };

  useDialogKeys(panel, () => {
    if (!in_flight.current) onClose();
  });

  const error_line = error ? (
    <p className="sign-in-error" role="alert">
      {t(error)}
    </p>
  ) : null;

  return createPortal(
    <div className="sign-in-backdrop">
      <div ref={panel} className="sign-in-panel" role="dialog" aria-modal="true" aria-labelledby={title_id} tabIndex={-1}>
        <div className="sign-in-head">
          <div>
            <h2 id={title_id}>{tab === 'phone' ? t('手机登录') : t('邮箱登录')}</h2>
            <p>{t('登录后同步软件偏好，文档始终留在本机')}</p>
          </div>
          <button type="button" className="sign-in-close" aria-label={t('关闭登录')} disabled={locked} onClick={onClose}>
            ✕
          </button>
        </div>
        <div className="sign-in-tabs" role="tablist" aria-label={t('登录方式')}>
          <button type="button" role="tab" aria-selected={tab === 'phone'} disabled={locked} onClick={() => choose_tab('phone')}>
            {t('手机验证码')}
          </button>
          <button type="button" role="tab" aria-selected={tab === 'review'} disabled={locked} onClick={() => choose_tab('review')}>
            {t('邮箱密码')}
          </button>
        </div>
        {tab === 'phone' ? (
          <div className="sign-in-form">
            <div className="sign-in-phone-row">
              <input
                ref={phone_field}
                className="sign-in-field"
                placeholder={t('手机号')}
                aria-label={t('手机号')}
                inputMode="numeric"
                autoComplete="tel"
                value={phone}
                disabled={locked}
                onChange={(event) => {
                  set_phone(digits_only(event.target.value, 11));
                  set_sent(false);
                  set_code('');
                  set_error(null);
                }}
              />
              <button
                type="button"
                className="sign-in-send"
                disabled={sending || busy || countdown > 0 || !phone_valid}
                onClick={() => void request_code()}
              >
                {send_button_text({ sending, countdown, sent }, t)}
              </button>
            </div>
            {sent && !error && <p className="sign-in-sent">{t('验证码已发送，5 分钟内有效。')}</p>}
            <input
              className="sign-in-field sign-in-code"
              placeholder={t('验证码')}
              aria-label={t('验证码')}
              inputMode="numeric"
              autoComplete="one-time-code"
              value={code}
              disabled={busy}
              onChange={(event) => set_code(digits_only(event.target.value, 6))}
              onKeyDown={(event) => {
                if (event.key === 'Enter') {
                  event.preventDefault();
                  sign_in_with_code();
                }
              }}
            />
            {error_line}
            <button
              type="button"
              className="sign-in-submit"
              disabled={busy || sending || !phone_valid || !code_complete}
              onClick={sign_in_with_code}
            >
              {busy ? t('处理中…') : t('登录')}
            </button>
          </div>
        ) : (
          <form className="sign-in-form" onSubmit={sign_in_with_email} noValidate>
            <input
              ref={email_field}
              className="sign-in-field"
              placeholder={t('邮箱')}
              aria-label={t('邮箱')}
              inputMode="email"
              autoComplete="username"
              value={email}
              disabled={busy}
              onChange={(event) => set_email(event.target.value)}
            />
            <input
              className="sign-in-field"
              type="password"
              placeholder={t('密码')}
              aria-label={t('密码')}
              autoComplete="current-password"
              value={password}
              disabled={busy}
              onChange={(event) => set_password(event.target.value)}
            />
            {error_line}
            <button type="submit" className="sign-in-submit" disabled={busy || !email.trim() || !password}>
              {busy ? t('处理中…') : t('登录')}
            </button>
          </form>
        )}
      </div>
    </div>,
    document.body,
  );
}
