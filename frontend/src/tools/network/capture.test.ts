import { describe, expect, it } from 'vitest';
import { build_pending_api_request } from '../../handoff/pending-api-request';
import { translate } from '../../i18n/translate';
import {
  build_curl_command,
  capture_file_text,
  count_added,
  format_capture_size,
  handoff_header_text,
  handoff_toast,
  initial_auto_proxy,
  read_status,
  shown_entries,
  shown_entry,
  status_tone,
  type CaptureEntry,
} from './capture';
import { capture_entry } from './capture-fixture';

function entry(id: string, method: string, url: string, status: number | null, more: Partial<CaptureEntry> = {}): CaptureEntry {
  return capture_entry(id, { method, url, status, ...more });
}

const LIST = [
  entry('1', 'GET', 'http://a.test/404/page', 200),
  entry('2', 'POST', 'http://a.test/form', 404),
  entry('3', 'CONNECT', 'b.test:443', null, { kind: 'connect' }),
  entry('4', 'get', 'http://a.test/Postal', 301),
];
const ids = (list: CaptureEntry[]) => list.map((e) => e.id);

describe('shown list', () => {
  it.each([
    ['', ['4', '3', '2', '1']],
    ['   ', ['4', '3', '2', '1']],
    ['post', ['4', '2']],
    [' PoSt ', ['4', '2']],
    ['404', ['2', '1']],
    ['connect', ['3']],
    ['null', []],
    ['get http://a.test/p', ['4']],
  ])('filter %j keeps %j, newest first', (filter, expected) => {
    expect(ids(shown_entries(LIST, filter))).toEqual(expected);
  });

  it('keeps a chosen entry that the filter hides, else shows the first shown one', () => {
    const shown = shown_entries(LIST, 'connect');
    expect(shown_entry(LIST, shown, '1')?.id).toBe('1');
    expect(shown_entry(LIST, shown, 'gone')?.id).toBe('3');
    expect(shown_entry(LIST, [], null)).toBeNull();
  });
});

describe('count_added', () => {
  const list = (...names: string[]) => names.map((id) => entry(id, 'GET', 'u', 200));
  it.each([
    ['first list after an empty one', [], ['a', 'b'], 0],
    ['three after the held newest', ['a', 'b'], ['a', 'b', 'c', 'd', 'e'], 3],
    ['nothing new', ['a', 'b'], ['a', 'b'], 0],
    ['oldest dropped by the limit', ['a', 'b', 'c'], ['b', 'c', 'd'], 1],
    ['held newest dropped too: growth only', ['a', 'b'], ['x', 'y', 'z'], 1],
    ['held newest gone and shorter', ['a', 'b', 'c'], ['x'], 0],
  ])('%s', (_name, held, events, added) => {
    expect(count_added(list(...held), list(...events))).toBe(added);
  });
});

describe('text forms', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1048575, '1024.0 KB'],
    [1048576, '1.0 MB'],
    [2 * 1024 ** 3, '2048.0 MB'],
  ])('size %d is %s', (n, text) => {
    expect(format_capture_size(n)).toBe(text);
  });

  it.each([
    [null, 'is-muted'],
    [101, 'is-error'],
    [200, 'is-success'],
    [299, 'is-success'],
    [300, 'is-redirect'],
    [399, 'is-redirect'],
    [400, 'is-error'],
    [502, 'is-error'],
  ] as const)('status %j is %s', (status, tone) => {
    expect(status_tone(status)).toBe(tone);
  });

  it.each([
    ['get', 'http://a.test/x', "curl --request 'GET' 'http://a.test/x'"],
    ['POST', "http://a.test/it's", "curl --request 'POST' 'http://a.test/it'\\''s'"],
    ['connect', 'b.test:443', "curl --request 'CONNECT' 'b.test:443'"],
    // A method with shell syntax in it stays one quoted word.
    ["x';touch /tmp/p;'", 'http://a.test/', "curl --request 'X'\\'';TOUCH /TMP/P;'\\''' 'http://a.test/'"],
    ['PURGE $(id)', 'http://a.test/$HOME`id`', "curl --request 'PURGE $(ID)' 'http://a.test/$HOME`id`'"],
  ])('cURL for %j %j', (method, url, command) => {
    expect(build_curl_command({ method, url })).toBe(command);
  });
});

describe('saved capture file', () => {
  it('writes version, exported_at and every entry oldest first with all its keys, two-space indented', () => {
    const extra = { ...entry('b', 'GET', 'u', null), future_key: 7 } as CaptureEntry;
    const text = capture_file_text([entry('a', 'POST', 'u', 200), extra], new Date(Date.UTC(2026, 11, 16, 4, 5, 6, 7)));
    expect(Object.keys(JSON.parse(text))).toEqual(['version', 'exported_at', 'events']);
    const saved = JSON.parse(text);
    expect(saved.version).toBe(1);
    expect(saved.exported_at).toBe('2026-12-16T04:05:06.007Z');
    expect(saved.events.map((e: CaptureEntry) => e.id)).toEqual(['a', 'b']);
    expect(saved.events[1].future_key).toBe(7);
    expect(text.split('\n')[1]).toBe('  "version": 1,');
  });
});

describe('replies', () => {
  it('reads a status without the optional keys as false and null', () => {
    expect(read_status({ running: false, port: null, events: [] })).toEqual({
      running: false,
      port: null,
      proxy_managed: false,
      proxy_active: false,
      proxy_warning: null,
      decrypted: false,
      events: [],
    });
    expect(read_status(null).events).toEqual([]);
  });

  it.each([
    ['Mozilla/5.0 (X11; Linux x86_64)', 'true', false],
    ['Mozilla/5.0 (Windows NT 10.0; Win64)', null, true],
    ['mozilla (WINDOWS)', 'false', false],
    ['mozilla (windows)', 'FALSE', true],
  ])('auto-proxy for %j with %j stored is %j', (agent, stored, expected) => {
    expect(initial_auto_proxy(agent, () => stored)).toBe(expected);
  });

  it('starts on for Windows when the storage cannot be read', () => {
    expect(
      initial_auto_proxy('Windows', () => {
        throw new Error('denied');
      }),
    ).toBe(true);
  });
});

describe('hand-off of a captured request', () => {
  it.each([
    ['raw head: request line dropped, CR LF split', 'GET /a:b?c=1 HTTP/1.1\r\nHost: a.test:81\r\nAuthorization: [已遮罩]', 'Host: a.test:81\nAuthorization: [已遮罩]'],
    ['absolute-form target', 'POST http://a.test:8080/x HTTP/1.0\r\nX-A: 1', 'X-A: 1'],
    ['header text without a start line stays whole', 'host: a.test\nx-note: GET /x HTTP/1.1', 'host: a.test\nx-note: GET /x HTTP/1.1'],
    ['a header line that only looks like a start', 'x-a: GET / HTTP/1.1', 'x-a: GET / HTTP/1.1'],
    ['empty', '', ''],
    ['none', null, null],
  ])('header lines of %s', (_name, text, lines) => {
    expect(handoff_header_text(text)).toBe(lines);
  });

  it('hands over no header made of the request line', () => {
    const record = build_pending_api_request('GET', 'http://a.test:81/a:b', handoff_header_text('GET /a:b HTTP/1.1\r\nHost: a.test:81'), null, false);
    expect(record.headers).toEqual([{ key: 'Host', value: 'a.test:81', enabled: true }]);
  });

  const t = (key: string, ...args: unknown[]) => translate('zh-CN', key, args);
  it.each([
    ['nothing left out', 'content-type: text/plain\nx-trace: a:b', false, '已发送到 API 调试', 2],
    ['masked authorization', 'authorization: [已遮罩]\naccept: */*', false, '已发送到 API 调试；已过滤 1 个敏感请求头', 1],
    [
      'masked cookie and a cut body',
      'cookie: [已遮罩]\nx-api-key: [已遮罩]\n\nhost: a.test',
      true,
      '已发送到 API 调试；已过滤 2 个敏感请求头；正文预览不完整，未带入正文',
      1,
    ],
  ])('%s', (_name, headers, truncated, toast, kept) => {
    const record = build_pending_api_request('POST', 'http://a.test/', headers, 'body', truncated);
    expect(handoff_toast(record, t)).toBe(toast);
    expect(record.headers).toHaveLength(kept);
    expect(record.headers.some((h) => h.value.includes('已遮罩'))).toBe(false);
  });
});
