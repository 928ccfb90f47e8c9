// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from 'vitest';
import { build_pending_api_request, PENDING_API_REQUEST_KEY, store_pending_api_request, take_pending_api_request } from './pending-api-request';

beforeEach(() => localStorage.clear());

describe('build_pending_api_request', () => {
  it('keeps ordinary headers in order and removes the sensitive ones by whole name', () => {
    const block = [
      'Accept: text/html',
      'X-Thing: a:b:c',
      'no colon here',
      '',
      ':authority: example.com',
      'Cookie: a=1',
      'COOKIE: b=2',
      'Set-Cookie: c=3',
      'Authorization: Bearer x',
      'Cookie2: kept',
      'X-Api-Key-Id: kept\r',
      'x-api-key: gone',
    ].join('\r\n');
    const record = build_pending_api_request('post', 'http://h/p', block, null, false);
    expect(record.headers).toEqual([
      { key: 'Accept', value: 'text/html', enabled: true },
      { key: 'X-Thing', value: 'a:b:c', enabled: true },
      { key: 'Cookie2', value: 'kept', enabled: true },
      { key: 'X-Api-Key-Id', value: 'kept', enabled: true },
    ]);
    expect(record.omittedSensitiveHeaders).toBe(5);
    expect(record.method).toBe('post');
    expect(record.id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(Object.keys(record)).toEqual(['id', 'method', 'url', 'headers', 'body', 'bodyType', 'omittedSensitiveHeaders', 'bodyTruncated']);
  });

  it.each([
    ['JSON content type', 'Content-Type: application/json; charset=utf-8', '{}', false, { body: '{}', bodyType: 'json' }],
    ['no content type', null, '{}', false, { body: '{}', bodyType: 'text', headers: [], omittedSensitiveHeaders: 0 }],
    ['no preview', 'Content-Type: application/json', null, false, { body: '', bodyType: 'none' }],
    ['empty preview', null, '', false, { body: '', bodyType: 'none' }],
    ['truncated preview', 'content-type: text/plain', 'partial', true, { body: '', bodyType: 'text', bodyTruncated: true }],
  ])('%s', (_name, headers, body, truncated, expected) => {
    expect(build_pending_api_request('GET', 'http://h/', headers, body, truncated)).toMatchObject(expected);
  });
});

describe('take_pending_api_request', () => {
  it('hands over only the last record stored, once', () => {
    store_pending_api_request(build_pending_api_request('GET', 'http://one/', null, null, false));
    const second = build_pending_api_request('GET', 'http://two/', null, null, false);
    store_pending_api_request(second);
    expect(localStorage.getItem(PENDING_API_REQUEST_KEY)).toBe(JSON.stringify(second));
    expect(take_pending_api_request()).toEqual(second);
    expect(take_pending_api_request()).toBeNull();
  });

  it.each([
    ['not JSON', '{oops'],
    ['no headers array', JSON.stringify({ id: '1', method: 'GET', url: 'http://h/' })],
    ['an empty url', JSON.stringify({ id: '1', method: 'GET', url: '', headers: [] })],
    ['JSON null', 'null'],
  ])('discards a record that is %s', (_name, text) => {
    localStorage.setItem(PENDING_API_REQUEST_KEY, text);
    expect(take_pending_api_request()).toBeNull();
    expect(localStorage.getItem(PENDING_API_REQUEST_KEY)).toBeNull();
  });
});
