import { tk } from '../i18n/translate';

/** A failure the page itself raised; its text (a translation key) is shown as it is. */
export class PageError extends Error {
  readonly key: string;
  constructor(key: string) {
    super(key);
    this.name = 'PageError';
    this.key = key;
  }
}

export const DESKTOP_ONLY = tk('请在桌面端提交反馈');

/** The key to show for a failure: the page's own text, else the fixed text for back-end failures. */
export function failure_key(error: unknown, backend_failure: string): string {
  return error instanceof PageError ? error.key : backend_failure;
}

export function pretty_json(value: unknown): string {
  return JSON.stringify(value, null, 2);
}
