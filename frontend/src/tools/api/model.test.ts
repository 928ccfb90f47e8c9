import { describe, expect, it } from 'vitest';
import {
  default_request,
  format_response_size,
  from_request_input,
  match_ranges,
  new_form_row,
  new_row,
  preview_kind,
  pretty_response_text,
  resolve_variables,
  response_content_type,
  response_file_extension,
  response_tone,
  title_from_url,
  to_request_input,
  type ApiResponse,
} from './model';

const response = (headers: [string, string][], body = '', body_encoding = 'text'): ApiResponse => ({
  status: 200,
  status_text: 'OK',
  duration_ms: 1,
  size_bytes: body.length,
  headers: headers.map(([key, value]) => ({ key, value, enabled: true })),
  body,
  body_encoding,
  truncated: false,
});

describe('request input', () => {
  it('sends every row and a fixed time limit, and reads old inputs back with defaults', () => {
    const request = { ...default_request('https://h'), params: [{ ...new_row('a', '1'), enabled: false }, new_row()], form: [new_form_row('f', '/p', 'file')] };
    const input = to_request_input(request);
    expect(input.query).toEqual([{ key: 'a', value: '1', enabled: false }, { key: '', value: '', enabled: true }]);
    expect([input.timeout_seconds, input.form[0].value_type, input.proxy_mode]).toEqual([30, 'file', 'none']);
    const back = from_request_input({ ...input, cookies: undefined, proxy_mode: undefined, proxy_url: undefined, form: [{ key: 'x', value: '', enabled: true, value_type: 'weird' }] } as never);
    expect([back.cookies, back.proxyMode, back.proxyUrl, back.form[0].value_type]).toEqual([[], 'none', '', 'text']);
    expect(back.params[0].id).not.toBe(request.params[0].id);
  });

  it('fills known variables everywhere but the method', () => {
    const variables = new Map([['baseUrl', 'https://b'], ['t', 'T']]);
    const input = resolve_variables(
      { ...default_request('{{ baseUrl }}/users?x={{t}}&y={{missing}}'), method: '{{t}}', headers: [new_row('X-{{t}}', '{{t}}{{t}}')], authToken: '{{t}}', body: '{{ bad name }}' },
      variables,
    );
    expect([input.url, input.method, input.headers[0], input.auth_token, input.body]).toEqual([
      'https://b/users?x=T&y={{missing}}',
      '{{t}}',
      { key: 'X-T', value: 'TT', enabled: true },
      'T',
      '{{ bad name }}',
    ]);
  });

  it.each([
    ['https://h.example/', 'h.example'],
    ['https://h.example/a/b?c', '/a/b'],
    ['{{baseUrl}}/users', null],
    ['https://{{host}}/x', '/x'],
    ['', null],
  ])('title of %j', (url, title) => {
    expect(title_from_url(url)).toBe(title);
  });
});

describe('response rules', () => {
  it.each([
    [[['Content-Type', 'Image/SVG+XML; x']], 'text', 'svg', 'frame'],
    [[['content-type', 'application/xhtml+xml']], 'text', 'html', 'frame'],
    [[], 'base64', 'bin', 'none'],
    [[], 'text', 'txt', 'none'],
    [[['content-type', 'image/png']], 'base64', 'png', 'image'],
    [[['content-type', 'text/csv']], 'text', 'txt', 'text'],
    [[['content-type', 'application/problem+json']], 'text', 'json', 'none'],
    [[['content-type', 'application/rss+xml']], 'text', 'xml', 'none'],
  ] as const)('%j %s', (headers, encoding, extension, preview) => {
    const r = response(headers.map(([k, v]) => [k, v]), '', encoding);
    expect([response_file_extension(r), preview_kind(r)]).toEqual([extension, preview]);
  });

  it('takes the first content type and re-indents JSON bodies only', () => {
    expect(response_content_type(response([['X', 'y'], ['CONTENT-TYPE', ' Text/HTML ; charset=x'], ['content-type', 'b']]))).toBe('text/html');
    expect(pretty_response_text(response([], '{"a":[1]}'))).toBe('{\n  "a": [\n    1\n  ]\n}');
    expect(pretty_response_text(response([], 'e30=', 'base64'))).toBe('e30=');
    expect(pretty_response_text(response([], '<b>'))).toBe('<b>');
  });

  it.each([[0, '0 B'], [1023, '1023 B'], [2048, '2.0 KB'], [1048575, '1024.0 KB'], [5242880, '5.0 MB']])('%i bytes', (bytes, text) => {
    expect(format_response_size(bytes)).toBe(text);
  });

  it.each([[199, 'error'], [200, 'success'], [299, 'success'], [301, 'redirect'], [404, 'error'], [0, 'error']] as const)('status %i', (status, tone) => {
    expect(response_tone(status)).toBe(tone);
  });

  it.each([
    ['"id": 1, "ID": 2, "uuid": 3', 'id', 3],
    ['aaaa', 'aa', 2],
    ['a b', '  ', 0],
    ['x', '', 0],
  ])('%j has %j', (text, search, count) => {
    expect(match_ranges(text, search)).toHaveLength(count);
  });
});
