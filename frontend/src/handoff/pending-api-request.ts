// Hands one captured request from the capture window to the API window through local storage,
// which every window of the application shares. At most one record waits at a time.
import { random_uuid } from '../ipc/preview';

export const PENDING_API_REQUEST_KEY = 'pelda.api.pending-request';

export interface PendingApiHeader {
  key: string;
  value: string;
  enabled: boolean;
}

export interface PendingApiRequest {
  id: string;
  method: string;
  url: string;
  headers: PendingApiHeader[];
  body: string;
  bodyType: 'json' | 'text' | 'none';
  omittedSensitiveHeaders: number;
  bodyTruncated: boolean;
}

const SENSITIVE = new Set(['authorization', 'proxy-authorization', 'x-api-key', 'api-key', 'x-auth-token', 'cookie', 'set-cookie']);

export function build_pending_api_request(
  method: string,
  url: string,
  requestHeaders: string | null,
  requestBody: string | null,
  requestBodyTruncated: boolean,
): PendingApiRequest {
  const headers: PendingApiHeader[] = [];
  let omitted = 0;
  for (const line of (requestHeaders ?? '').split(/\r?\n/)) {
    const colon = line.indexOf(':');
    if (colon <= 0) continue;
    const key = line.slice(0, colon).trim();
    const value = line.slice(colon + 1).trim();
    if (SENSITIVE.has(key.toLowerCase())) {
      omitted += 1;
      continue;
    }
    headers.push({ key, value, enabled: true });
  }
  const content_type = headers.find((header) => header.key.toLowerCase() === 'content-type')?.value.toLowerCase() ?? '';
  const body_text = requestBody ?? '';
  const bodyType = body_text === '' ? 'none' : content_type.includes('json') ? 'json' : 'text';
  return {
    id: random_uuid(),
    method,
    url,
    headers,
    body: requestBodyTruncated ? '' : body_text,
    bodyType,
    omittedSensitiveHeaders: omitted,
    bodyTruncated: requestBodyTruncated,
  };
}

/** A storage failure reaches the caller, which tells the user. */
export function store_pending_api_request(record: PendingApiRequest): void {
  window.localStorage.setItem(PENDING_API_REQUEST_KEY, JSON.stringify(record));
}

function non_empty(value: unknown): boolean {
  return typeof value === 'string' && value !== '';
}

export function take_pending_api_request(): PendingApiRequest | null {
  let text: string | null;
  try {
    text = window.localStorage.getItem(PENDING_API_REQUEST_KEY);
    if (!text) return null;
    // Taken out before parsing, so that a broken record is discarded too.
    window.localStorage.removeItem(PENDING_API_REQUEST_KEY);
  } catch {
    return null;
  }
  try {
    const record = JSON.parse(text) as Record<string, unknown> | null;
    if (!record || typeof record !== 'object') return null;
    if (!non_empty(record.id) || !non_empty(record.method) || !non_empty(record.url) || !Array.isArray(record.headers)) return null;
    return record as unknown as PendingApiRequest;
  } catch {
    return null;
  }
}
