import { t } from '../i18n/translate';

/** Address of a local file on the shell's file scheme: the whole absolute path percent-encoded. */
export function to_asset_url(path: string, scheme = 'asset'): string {
  return `${scheme}://localhost/${encodeURIComponent(path)}`;
}

/** Shortcut texts are written "Ctrl/Cmd + S"; on this platform the key is Ctrl. */
export function format_shortcut_label(text: string): string {
  return text.split('Ctrl/Cmd').join('Ctrl');
}

/** Name of the system secret store as the user sees it. */
export function credential_store_label(): string {
  return t('系统凭据存储');
}
