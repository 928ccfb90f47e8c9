import { ENGLISH, type EnglishForm } from './en';

export type Locale = 'zh-CN' | 'en-US';
export type LanguagePreference = 'system' | Locale;

export const LANGUAGE_KEY = 'pelda.language';

let page_locale: Locale = 'zh-CN';

/** The locale used by t() outside components; the language provider keeps it current. */
export function current_locale(): Locale {
  return page_locale;
}

export function set_current_locale(locale: Locale): void {
  page_locale = locale;
}

export function normalize_preference(stored: string | null): LanguagePreference {
  return stored === 'zh-CN' || stored === 'en-US' ? stored : 'system';
}

export function system_locale(language: string | null | undefined): Locale {
  return String(language ?? '').toLowerCase().startsWith('zh') ? 'zh-CN' : 'en-US';
}

export function resolve_locale(preference: LanguagePreference, language: string | null | undefined): Locale {
  return preference === 'system' ? system_locale(language) : preference;
}

const english_plural = new Intl.PluralRules('en-US');

function pick(form: EnglishForm, args: readonly unknown[]): string {
  if (typeof form === 'string') return form;
  const n = Number(args[0]);
  return english_plural.select(n) === 'one' ? form.one : form.other;
}

export function fill(text: string, args: readonly unknown[]): string {
  return text.replace(/\{(\d+)\}/g, (whole, digits: string) => {
    const index = Number(digits);
    return index < args.length ? String(args[index]) : whole;
  });
}

export function translate(locale: Locale, key: string, args: readonly unknown[]): string {
  if (locale !== 'en-US') return fill(key, args);
  const form = Object.prototype.hasOwnProperty.call(ENGLISH, key) ? ENGLISH[key] : undefined;
  return fill(form === undefined ? key : pick(form, args), args);
}

/** Translates a Chinese interface text into the current locale and fills "{0}", "{1}", … */
export function t(key: string, ...args: unknown[]): string {
  return translate(page_locale, key, args);
}

/** Marks a text key that is translated later with t(variable); the key check finds these too. */
export function tk(key: string): string {
  return key;
}
