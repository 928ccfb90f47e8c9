// The edited request of one tab, its wire form for send_api_request, and the small rules the
// response panel shows. No React here.
import { random_uuid } from '../../ipc/preview';
import { format_body } from './pretty';

export type ProxyMode = 'none' | 'custom';
export type AuthType = 'none' | 'bearer' | 'basic';
export type BodyType = 'none' | 'json' | 'text' | 'form' | 'multipart';
export type ValueType = 'text' | 'file';

export interface KeyValueRow {
  id: string;
  key: string;
  value: string;
  enabled: boolean;
}

export interface FormRow extends KeyValueRow {
  value_type: ValueType;
}

export interface EditedRequest {
  method: string;
  url: string;
  params: KeyValueRow[];
  headers: KeyValueRow[];
  cookies: KeyValueRow[];
  proxyMode: ProxyMode;
  proxyUrl: string;
  authType: AuthType;
  authToken: string;
  authUsername: string;
  authPassword: string;
  bodyType: BodyType;
  body: string;
  form: FormRow[];
}

export interface ApiEntry {
  key: string;
  value: string;
  enabled: boolean;
}

export interface ApiFormEntry extends ApiEntry {
  value_type: string;
}

export interface ApiRequestInput {
  method: string;
  url: string;
  query: ApiEntry[];
  headers: ApiEntry[];
  cookies: ApiEntry[];
  auth_type: string;
  auth_token: string;
  auth_username: string;
  auth_password: string;
  body_type: string;
  body: string;
  form: ApiFormEntry[];
  timeout_seconds: number;
  proxy_mode: string;
  proxy_url: string;
}

export interface ApiResponse {
  status: number;
  status_text: string;
  duration_ms: number;
  size_bytes: number;
  headers: ApiEntry[];
  body: string;
  body_encoding: string;
  truncated: boolean;
}

export const METHODS = ['GET', 'POST', 'PUT', 'PATCH', 'DELETE', 'HEAD', 'OPTIONS'] as const;
export const ECHO_BASE = 'https://httpbin.org';
export const REQUEST_TIMEOUT_SECONDS = 30;
export const HISTORY_LIMIT = 50;
export const DEFAULT_BODY = '{\n  "name": "Pelda Trova"\n}';

export function new_row(key = '', value = ''): KeyValueRow {
  return { id: random_uuid(), key, value, enabled: true };
}

export function new_form_row(key = '', value = '', value_type: ValueType = 'text'): FormRow {
  return { id: random_uuid(), key, value, enabled: true, value_type };
}

export function default_request(url = ''): EditedRequest {
  return {
    method: 'GET',
    url,
    params: [new_row()],
    headers: [new_row('Accept', 'application/json')],
    cookies: [new_row()],
    proxyMode: 'none',
    proxyUrl: '',
    authType: 'none',
    authToken: '',
    authUsername: '',
    authPassword: '',
    bodyType: 'none',
    body: DEFAULT_BODY,
    form: [new_form_row()],
  };
}

const entry = (row: KeyValueRow): ApiEntry => ({ key: row.key, value: row.value, enabled: row.enabled });

/** Every row goes out, empty and disabled ones too: the back end skips those. */
export function to_request_input(request: EditedRequest): ApiRequestInput {
  return {
    method: request.method,
    url: request.url,
    query: request.params.map(entry),
    headers: request.headers.map(entry),
    cookies: request.cookies.map(entry),
    auth_type: request.authType,
    auth_token: request.authToken,
    auth_username: request.authUsername,
    auth_password: request.authPassword,
    body_type: request.bodyType,
    body: request.body,
    form: request.form.map((row) => ({ ...entry(row), value_type: row.value_type })),
    timeout_seconds: REQUEST_TIMEOUT_SECONDS,
    proxy_mode: request.proxyMode,
    proxy_url: request.proxyUrl,
  };
}

const text = (value: unknown): string => (typeof value === 'string' ? value : '');
const rows_of = (list: unknown): Record<string, unknown>[] =>
  Array.isArray(list) ? list.filter((item): item is Record<string, unknown> => !!item && typeof item === 'object') : [];
const row_of = (item: Record<string, unknown>): KeyValueRow => ({
  id: random_uuid(),
  key: text(item.key),
  value: text(item.value),
  enabled: item.enabled !== false,
});

function one_of<T extends string>(value: unknown, allowed: readonly T[], fallback: T): T {
  return allowed.includes(value as T) ? (value as T) : fallback;
}

/** Rows get new ids; what an older or imported input lacks takes the new-tab default. */
export function from_request_input(input: Partial<ApiRequestInput> | Record<string, unknown>): EditedRequest {
  const source = input as Record<string, unknown>;
  return {
    method: text(source.method) || 'GET',
    url: text(source.url),
    params: rows_of(source.query).map(row_of),
    headers: rows_of(source.headers).map(row_of),
    cookies: rows_of(source.cookies).map(row_of),
    proxyMode: one_of(source.proxy_mode, ['none', 'custom'] as const, 'none'),
    proxyUrl: text(source.proxy_url),
    authType: one_of(source.auth_type, ['none', 'bearer', 'basic'] as const, 'none'),
    authToken: text(source.auth_token),
    authUsername: text(source.auth_username),
    authPassword: text(source.auth_password),
    bodyType: one_of(source.body_type, ['none', 'json', 'text', 'form', 'multipart'] as const, 'none'),
    body: text(source.body),
    form: rows_of(source.form).map((item) => ({ ...row_of(item), value_type: item.value_type === 'file' ? 'file' : 'text' })),
  };
}

export function copy_request(request: EditedRequest): EditedRequest {
  return from_request_input(to_request_input(request));
}

const PLACEHOLDER = /\{\{\s*([A-Za-z0-9_.-]+)\s*\}\}/g;

export function fill_variables(value: string, variables: ReadonlyMap<string, string>): string {
  return value.replace(PLACEHOLDER, (whole, name: string) => (variables.has(name) ? (variables.get(name) as string) : whole));
}

/** The input that is sent or copied: placeholders of known variables replaced, the method left alone. */
export function resolve_variables(request: EditedRequest, variables: ReadonlyMap<string, string>): ApiRequestInput {
  const fill = (value: string) => fill_variables(value, variables);
  const input = to_request_input(request);
  const rows = <T extends ApiEntry>(list: T[]): T[] => list.map((row) => ({ ...row, key: fill(row.key), value: fill(row.value) }));
  return {
    ...input,
    url: fill(input.url),
    body: fill(input.body),
    auth_token: fill(input.auth_token),
    auth_username: fill(input.auth_username),
    auth_password: fill(input.auth_password),
    proxy_url: fill(input.proxy_url),
    query: rows(input.query),
    headers: rows(input.headers),
    cookies: rows(input.cookies),
    form: rows(input.form),
  };
}

/** The host for a root path, else the path; null when the URL does not parse (the caller's "新请求"). */
export function title_from_url(url: string): string | null {
  try {
    const parsed = new URL(url.replace(/\{\{[^}]+\}\}/g, 'variable'));
    return parsed.pathname === '/' ? parsed.hostname : parsed.pathname;
  } catch {
    return null;
  }
}

// ---- response -------------------------------------------------------------------------------

export function response_content_type(response: ApiResponse): string {
  const header = response.headers.find((h) => h.key.toLowerCase() === 'content-type');
  return header ? header.value.split(';')[0].trim().toLowerCase() : '';
}

export function pretty_response_text(response: ApiResponse): string {
  return format_body(response.body, response.body_encoding).text;
}

export function is_json_text(body: string): boolean {
  try {
    JSON.parse(body);
    return true;
  } catch {
    return false;
  }
}

export function format_response_size(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1048576) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1048576).toFixed(1)} MB`;
}

export type Tone = 'success' | 'redirect' | 'error';

export function response_tone(status: number): Tone {
  if (status >= 200 && status <= 299) return 'success';
  if (status >= 300 && status <= 399) return 'redirect';
  return 'error';
}

export function response_file_extension(response: ApiResponse): string {
  const type = response_content_type(response);
  if (type.includes('json')) return 'json';
  if (type.includes('html')) return 'html';
  if (type === 'image/svg+xml') return 'svg';
  if (type.includes('xml')) return 'xml';
  if (type === 'image/png') return 'png';
  if (type === 'image/jpeg') return 'jpg';
  return response.body_encoding === 'base64' ? 'bin' : 'txt';
}

export type PreviewKind = 'image' | 'frame' | 'text' | 'none';

export function preview_kind(response: ApiResponse): PreviewKind {
  const type = response_content_type(response);
  const base64 = response.body_encoding === 'base64';
  if (type.startsWith('image/') && base64) return 'image';
  if (!base64 && (type.includes('html') || type === 'image/svg+xml')) return 'frame';
  if (!base64 && type.startsWith('text/')) return 'text';
  return 'none';
}

/** Start and end offsets of the non-overlapping, case-insensitive matches; only spaces find nothing. */
export function match_ranges(text: string, search: string): [number, number][] {
  if (search.trim() === '') return [];
  const haystack = text.toLowerCase();
  const needle = search.toLowerCase();
  const ranges: [number, number][] = [];
  for (let at = haystack.indexOf(needle); at >= 0; at = haystack.indexOf(needle, at + needle.length)) ranges.push([at, at + needle.length]);
  return ranges;
}

export function base64_bytes(text: string): Uint8Array {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

/** The text of a failure: a text as it is, else its message, else the fallback. */
export function failure_text(error: unknown, fallback: string): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error && error.message) return error.message;
  if (error && typeof error === 'object' && typeof (error as { message?: unknown }).message === 'string') {
    const message = (error as { message: string }).message;
    if (message) return message;
  }
  return fallback;
}
