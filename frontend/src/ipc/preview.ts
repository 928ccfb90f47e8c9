// What a few commands do in an ordinary browser, without the back end.

export const PREVIEW_DRAFTS_KEY = 'pelda.markdown.preview-drafts';
export const PREVIEW_WORKSPACE_KEY = 'pelda.api.workspace.v1';
export const PREVIEW_PREFERENCES_KEY = 'pelda.preview.preferences';

export interface PreviewDraft {
  record_id: string;
  data: { title: string; body: string };
  updated_at: string;
}

function drafts_storage(): Storage {
  return window.localStorage;
}

/** A stored text that is not JSON rejects: a damaged store is reported to the caller, never read as empty. */
export function preview_list_drafts(): PreviewDraft[] {
  const text = drafts_storage().getItem(PREVIEW_DRAFTS_KEY) ?? '[]';
  const value: unknown = JSON.parse(text);
  return Array.isArray(value) ? (value as PreviewDraft[]) : [];
}

function random_draft_id(): string {
  return random_uuid().replace(/-/g, '');
}

export function random_uuid(): string {
  const c = globalThis.crypto;
  if (typeof c?.randomUUID === 'function') return c.randomUUID();
  const bytes = new Uint8Array(16);
  c.getRandomValues(bytes);
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

export function preview_save_draft(draftId: string | null | undefined, title: string, body: string, now = new Date()): string {
  const id = draftId ? draftId : random_draft_id();
  const rest = preview_list_drafts().filter((draft) => draft?.record_id !== id);
  const draft: PreviewDraft = { record_id: id, data: { title, body }, updated_at: now.toISOString() };
  drafts_storage().setItem(PREVIEW_DRAFTS_KEY, JSON.stringify([draft, ...rest]));
  return id;
}

export function preview_delete_draft(draftId: string): void {
  const rest = preview_list_drafts().filter((draft) => draft?.record_id !== draftId);
  drafts_storage().setItem(PREVIEW_DRAFTS_KEY, JSON.stringify(rest));
}

export function preview_load_workspace(): unknown {
  try {
    const text = window.localStorage.getItem(PREVIEW_WORKSPACE_KEY);
    return text === null ? null : (JSON.parse(text) as unknown);
  } catch {
    return null;
  }
}

export function preview_save_workspace(workspace: unknown): void {
  window.localStorage.setItem(PREVIEW_WORKSPACE_KEY, JSON.stringify(workspace ?? null));
}

// API secrets in preview mode live only in this page's memory: gone on reload, never in storage.
const preview_secrets = new Map<string, string>();

export function preview_get_secret(key: string): string | null {
  return preview_secrets.has(key) ? (preview_secrets.get(key) as string) : null;
}

export function preview_set_secret(key: string, value: string): void {
  preview_secrets.set(key, value);
}

export function preview_delete_secret(key: string): void {
  preview_secrets.delete(key);
}
