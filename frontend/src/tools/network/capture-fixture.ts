// A captured entry for the page's tests: a finished plain-HTTP exchange unless told otherwise.
import type { CaptureEntry } from './capture';

export function capture_entry(id: string, more: Partial<CaptureEntry> = {}): CaptureEntry {
  return {
    id,
    timestamp: '2026-12-16T04:00:00Z',
    kind: 'http',
    method: 'GET',
    url: `http://a.test/${id}`,
    status: 200,
    duration_ms: 5,
    request_bytes: 1,
    response_bytes: 2,
    active: false,
    decrypted: true,
    request_headers: 'host: a.test',
    response_headers: null,
    request_body_preview: null,
    response_body_preview: null,
    request_body_truncated: false,
    response_body_truncated: false,
    ...more,
  };
}
