import { tk } from '../i18n/translate';

export const DEFAULT_RETRY_AFTER = 60;

/** Keeps only the digits of what was typed or pasted, cut to `max`. */
export function digits_only(text: string, max: number): string {
  return text.replace(/\D+/g, '').slice(0, max);
}

/** A mainland mobile number: 11 digits, 1 then 3 to 9. */
export function is_valid_phone(phone: string): boolean {
  return /^1[3-9]\d{9}$/.test(phone);
}

export function is_complete_code(code: string): boolean {
  return /^\d{6}$/.test(code);
}

/** The failure of a command as text: the back end answers text; anything else is shown by its message. */
export function error_text(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}

/** The seconds a failed send asks to wait ("429 retry_after=37"), or null. */
export function retry_after_of(text: string): number | null {
  const match = /retry_after=(\d+)/.exec(text);
  return match ? Number(match[1]) : null;
}

/** The countdown after a successful send: the answer's wait, or the default for 0 or no usable number. */
export function countdown_after_send(retry_after: unknown): number {
  return typeof retry_after === 'number' && Number.isInteger(retry_after) && retry_after > 0 ? retry_after : DEFAULT_RETRY_AFTER;
}

/**
 * The HTTP status a failure names, or null: "429 retry_after=37" starts with it; a refused request
 * ends with it and its reason phrase ("verify failed: 503 Service Unavailable"), or is the bare
 * code. Digits anywhere else (a port in a URL, a column) are no status.
 */
export function status_of(text: string): number | null {
  if (/^429 /.test(text)) return 429;
  const match = /(?:^|: )(\d{3})(?: [A-Za-z][A-Za-z' -]*| <unknown status code>)?$/.exec(text);
  return match ? Number(match[1]) : null;
}

/** Untranslated message for a failure of send_code or verify_code. */
export function map_sign_in_error(text: string): string {
  const status = status_of(text);
  if (status === 429) return tk('发送太频繁，请稍后再试');
  if (status === 502) return tk('短信暂时未能发出，请稍后重试');
  if (status === 503) return tk('短信服务尚未就绪，请稍后重试');
  if (status === 401) return tk('验证码错误或已过期');
  if (text.includes('Failed to connect') || text.includes('error sending request')) return tk('无法连接登录服务');
  return tk('请求失败，请检查网络后重试');
}

/** Untranslated message for a failure of the e-mail sign-in. */
export function map_review_error(text: string): string {
  const status = status_of(text);
  if (status === 401) return tk('账号或密码错误');
  if (status === 429) return tk('尝试次数过多，请 15 分钟后重试');
  return tk('登录失败，请检查网络后重试');
}

/** The send button's text; the countdown is shown as seconds followed by "s". */
export function send_button_text(state: { sending: boolean; countdown: number; sent: boolean }, t: (key: string) => string): string {
  if (state.sending) return t('发送中...');
  if (state.countdown > 0) return `${state.countdown}s`;
  return state.sent ? t('重新发送') : t('发送验证码');
}
