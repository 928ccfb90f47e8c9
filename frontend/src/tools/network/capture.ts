// The capture page's pure parts: reading the back end's replies, the shown list, new-entry
// counting, the text forms (sizes, tones, cURL) and the saved capture file.

export type CaptureKind = 'http' | 'https' | 'connect';

export interface CaptureEntry {
  id: string;
  timestamp: string;
  kind: CaptureKind | string;
  method: string;
  url: string;
  status: number | null;
  duration_ms: number;
  request_bytes: number;
  response_bytes: number;
  active: boolean;
  decrypted: boolean;
  request_headers: string | null;
  response_headers: string | null;
  request_body_preview: string | null;
  response_body_preview: string | null;
  request_body_truncated: boolean;
  response_body_truncated: boolean;
}

export interface CaptureStatus {
  running: boolean;
  port: number | null;
  proxy_managed: boolean;
  proxy_active: boolean;
  proxy_warning: string | null;
  decrypted: boolean;
  events: CaptureEntry[];
}

type Loose = Record<string, unknown>;

const as_object = (value: unknown): Loose => (value && typeof value === 'object' && !Array.isArray(value) ? (value as Loose) : {});
const as_port = (value: unknown): number | null => (typeof value === 'number' && Number.isFinite(value) ? value : null);

/** Missing flags count as false and a missing warning as null. */
export function read_status(reply: unknown): CaptureStatus {
  const v = as_object(reply);
  return {
    running: v.running === true,
    port: as_port(v.port),
    proxy_managed: v.proxy_managed === true,
    proxy_active: v.proxy_active === true,
    proxy_warning: typeof v.proxy_warning === 'string' ? v.proxy_warning : null,
    decrypted: v.decrypted === true,
    // Entries are kept as received: the saved file writes them back with all their keys.
    events: Array.isArray(v.events) ? (v.events.filter((e) => e && typeof e === 'object') as CaptureEntry[]) : [],
  };
}

export function read_start(reply: unknown): { port: number | null; proxy_managed: boolean; decrypted: boolean } {
  const v = as_object(reply);
  return { port: as_port(v.port), proxy_managed: v.proxy_managed === true, decrypted: v.decrypted === true };
}

/** Number of entries in `events` that arrived after the newest one of `held`. */
export function count_added(held: readonly CaptureEntry[], events: readonly CaptureEntry[]): number {
  // The first list after an empty one is never counted.
  if (held.length === 0) return 0;
  const last = held[held.length - 1].id;
  const index = events.findIndex((entry) => entry.id === last);
  // The previous newest entry may have been dropped by the back end's limit: count growth only.
  return index >= 0 ? events.length - index - 1 : Math.max(0, events.length - held.length);
}

export function filter_key(filter: string): string {
  return filter.trim().toLowerCase();
}

/** Newest first; the key matches method, URL and status code. */
export function shown_entries(entries: readonly CaptureEntry[], filter: string): CaptureEntry[] {
  const key = filter_key(filter);
  const newest_first = [...entries].reverse();
  if (!key) return newest_first;
  return newest_first.filter((entry) => `${entry.method} ${entry.url} ${entry.status ?? ''}`.toLowerCase().includes(key));
}

/** A chosen entry that the filter hides stays shown. */
export function shown_entry(entries: readonly CaptureEntry[], shown: readonly CaptureEntry[], selected_id: string | null): CaptureEntry | null {
  return entries.find((entry) => entry.id === selected_id) ?? shown[0] ?? null;
}

export function format_capture_size(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / (1024 * 1024)).toFixed(1)} MB`;
}

export function format_duration(ms: number): string {
  return `${Math.round(Number(ms) || 0)} ms`;
}

export type StatusTone = 'is-muted' | 'is-success' | 'is-redirect' | 'is-error';

export function status_tone(status: number | null): StatusTone {
  if (status === null || status === undefined) return 'is-muted';
  if (status >= 200 && status <= 299) return 'is-success';
  if (status >= 300 && status <= 399) return 'is-redirect';
  return 'is-error';
}

function shell_quote(text: string): string {
  return `'${text.replace(/'/g, "'\\''")}'`;
}

/** The method is quoted like the URL: a captured method is outside input that reaches a shell. */
export function build_curl_command(entry: Pick<CaptureEntry, 'method' | 'url'>): string {
  return `curl --request ${shell_quote(String(entry.method).toUpperCase())} ${shell_quote(String(entry.url))}`;
}

/** The whole list, oldest first, whatever the filter shows. */
export function capture_file_text(entries: readonly CaptureEntry[], now: Date): string {
  return JSON.stringify({ version: 1, exported_at: now.toISOString(), events: entries }, null, 2);
}

export function format_timestamp(timestamp: string, locale: string): string {
  const date = new Date(timestamp);
  if (Number.isNaN(date.getTime())) return timestamp;
  return date.toLocaleString(locale, { hour12: locale === 'en-US' });
}

/** The auto-proxy option exists only on Windows; elsewhere the page never asks for the takeover. */
export function initial_auto_proxy(user_agent: string, stored: () => string | null): boolean {
  if (!/windows/i.test(user_agent)) return false;
  try {
    return stored() !== 'false';
  } catch {
    return true;
  }
}

// A request line: method, target and version, as the plain proxy's raw head starts.
const REQUEST_LINE = /^[!#$%&'*+.^_`|~0-9A-Za-z-]+ \S+ HTTP\/\d(\.\d)?$/;

/**
 * The header lines of a captured request for the hand-off. The plain proxy records the raw head,
 * whose request line would otherwise read as a header when its target holds a ':'.
 */
export function handoff_header_text(request_headers: string | null): string | null {
  if (request_headers === null || request_headers === undefined) return null;
  const lines = request_headers.split(/\r?\n/);
  if (REQUEST_LINE.test(lines[0])) lines.shift();
  return lines.join('\n');
}

type Translate = (key: string, ...args: unknown[]) => string;

/** The toast after a hand-off: what was left out of the handed request, if anything. */
export function handoff_toast(record: { omittedSensitiveHeaders: number; bodyTruncated: boolean }, t: Translate): string {
  const notes: string[] = [];
  if (record.omittedSensitiveHeaders > 0) notes.push(t('已过滤 {0} 个敏感请求头', record.omittedSensitiveHeaders));
  if (record.bodyTruncated) notes.push(t('正文预览不完整，未带入正文'));
  return notes.length ? t('已发送到 API 调试；{0}', notes.join('；')) : t('已发送到 API 调试');
}
