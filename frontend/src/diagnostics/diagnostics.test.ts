// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DIAGNOSTICS_KEY, read_stored_events, redact_diagnostic_text } from './diagnostics';

describe('redact_diagnostic_text', () => {
  it.each([
    ['authorization: Bearer eyJhbGciOi.J9-x_y~+/= then', 'authorization: Bearer [redacted] then'],
    ['bearer\tabc', 'Bearer [redacted]'],
    ['GET https://h/p?a=1&token=abc123&b=2 failed', 'GET https://h/p?a=1&token=[redacted]&b=2 failed'],
    ['Token=x&passwd=y&api-key=z&apikey=w&api_key=v&SECRET=u&password=p', 'Token=[redacted]&passwd=[redacted]&api-key=[redacted]&apikey=[redacted]&api_key=[redacted]&SECRET=[redacted]&password=[redacted]'],
    ['password= next', 'password=[redacted] next'],
    ['?access_token=abc&client_secret=def&x-api-key=ghi', '?access_token=[redacted]&client_secret=[redacted]&x-api-key=[redacted]'],
    ['tokens=abc tokenizer=x', 'tokens=abc tokenizer=x'],
    ['body {"password":"hun\\"ter2","user":"bob","refresh_token": "r1"}', 'body {"password":"[redacted]","user":"bob","refresh_token": "[redacted]"}'],
    ['Authorization: Basic dXNlcjpwYXNz', 'Authorization: Basic [redacted]'],
    ['Basic syntax error', 'Basic syntax error'],
    ['{"phone":"13800000000","code":"123456","auth_key":"k1","sms_code":987654}', '{"phone":"13800000000","code":"[redacted]","auth_key":"[redacted]","sms_code":"[redacted]"}'],
    ['/callback?code=abc&state=1&private-key=pk', '/callback?code=[redacted]&state=1&private-key=[redacted]'],
  ])('%j becomes %j', (text, redacted) => {
    expect(redact_diagnostic_text(text)).toBe(redacted);
  });

  it('masks before it cuts to 1000 code units', () => {
    expect(redact_diagnostic_text('x'.repeat(1500))).toHaveLength(1000);
    expect(redact_diagnostic_text(`token=${'a'.repeat(1500)} end`)).toBe('token=[redacted] end');
    expect(redact_diagnostic_text(`${'y'.repeat(995)} Bearer abcdefgh`)).toBe(`${'y'.repeat(995)} Bear`);
  });
});

describe('stored ring', () => {
  const event = (i: number) => ({ at: `2026-12-15T00:00:${String(i).padStart(2, '0')}.000Z`, type: 'error', message: `e${i}` });
  it.each([
    ['text that is no JSON', '{broken', []],
    ['an object', '{"at":"x","message":"y"}', []],
    ['null', 'null', []],
  ])('ignores %s as a whole', (_name, text, events) => {
    expect(read_stored_events(text)).toEqual(events);
  });

  it('drops damaged elements, reads unknown types as errors and masks again', () => {
    expect(
      read_stored_events(
        JSON.stringify([
          { at: 't1', type: 'warning', message: 'a' },
          { at: 5, type: 'error', message: 'no time' },
          { at: 't3', type: 'unhandledrejection', message: 'Bearer leaked' },
          'text',
          null,
          { at: 't4', message: 42 },
        ]),
      ),
    ).toEqual([
      { at: 't1', type: 'error', message: 'a' },
      { at: 't3', type: 'unhandledrejection', message: 'Bearer [redacted]' },
    ]);
  });

  it('keeps the last 30 of a longer list', () => {
    const stored = Array.from({ length: 40 }, (_, i) => event(i));
    expect(read_stored_events(JSON.stringify(stored)).map((e) => e.message)).toEqual(stored.slice(10).map((e) => e.message));
  });
});

describe('capture', () => {
  beforeEach(() => {
    localStorage.clear();
    vi.resetModules();
  });
  afterEach(() => vi.restoreAllMocks());

  // A fresh module stands for a fresh page load; each gets its own window target.
  async function page_load() {
    const module = await import('./diagnostics');
    const target = new EventTarget() as unknown as Window;
    module.install_diagnostics_capture(target);
    return { ...module, target };
  }

  const rejection = (reason: unknown) => Object.assign(new Event('unhandledrejection'), { reason });

  it('records errors and rejections with their messages, masked', async () => {
    const { target, collect_diagnostics } = await page_load();
    target.dispatchEvent(new ErrorEvent('error', { error: new Error('fetch ?token=abc failed'), message: 'ignored' }));
    target.dispatchEvent(new ErrorEvent('error', { message: 'Script error.' }));
    target.dispatchEvent(new ErrorEvent('error', {}));
    target.dispatchEvent(rejection(new Error('boom')));
    target.dispatchEvent(rejection('plain text'));
    target.dispatchEvent(rejection(undefined));
    target.dispatchEvent(rejection({ code: 'auth_failed', context: 'password=hunter2' }));
    const events = collect_diagnostics().events;
    expect(events.map((e) => [e.type, e.message])).toEqual([
      ['error', 'fetch ?token=[redacted] failed'],
      ['error', 'Script error.'],
      ['error', 'Unknown error'],
      ['unhandledrejection', 'boom'],
      ['unhandledrejection', 'plain text'],
      ['unhandledrejection', 'Unknown rejection'],
      ['unhandledrejection', '{"code":"[redacted]","context":"password=[redacted]'],
    ]);
    expect(events[0].at).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  });

  it('keeps 30 events, the 31st dropping the first, and the same 30 come back after a reload', async () => {
    const first = await page_load();
    for (let i = 1; i <= 31; i += 1) first.target.dispatchEvent(new ErrorEvent('error', { message: `error ${i}` }));
    const kept = first.collect_diagnostics().events;
    expect(kept).toHaveLength(30);
    expect(kept[0].message).toBe('error 2');
    vi.resetModules();
    const second = await page_load();
    expect(second.collect_diagnostics().events).toEqual(kept);
  });

  it("adds to the ring another window wrote since, instead of overwriting it", async () => {
    const main = await page_load();
    main.target.dispatchEvent(new ErrorEvent('error', { message: 'main 1' }));
    vi.resetModules();
    const tool = await page_load();
    tool.target.dispatchEvent(new ErrorEvent('error', { message: 'tool 1' }));
    main.target.dispatchEvent(new ErrorEvent('error', { message: 'main 2' }));
    const messages = ['main 1', 'tool 1', 'main 2'];
    expect(main.collect_diagnostics().events.map((e) => e.message)).toEqual(messages);
    expect(tool.collect_diagnostics().events.map((e) => e.message)).toEqual(messages);
  });

  it('installs once per page', async () => {
    const { install_diagnostics_capture, collect_diagnostics, target } = await page_load();
    install_diagnostics_capture(target);
    target.dispatchEvent(new ErrorEvent('error', { message: 'once' }));
    expect(collect_diagnostics().events).toHaveLength(1);
  });

  it('works in memory when the storage refuses writes', async () => {
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('quota');
    });
    const { target, collect_diagnostics } = await page_load();
    target.dispatchEvent(new ErrorEvent('error', { message: 'kept anyway' }));
    expect(collect_diagnostics().events.map((e) => e.message)).toEqual(['kept anyway']);
  });

  it('assembles the diagnostics with the platform, language and a user agent of at most 240 characters', async () => {
    const { collect_diagnostics, clear_diagnostics, target } = await page_load();
    target.dispatchEvent(new ErrorEvent('error', { message: 'x' }));
    const diagnostics = collect_diagnostics({ platform: '', language: '', userAgent: 'U'.repeat(300) });
    expect(diagnostics).toEqual({ platform: 'unknown', language: 'unknown', user_agent: 'U'.repeat(240), events: [expect.objectContaining({ message: 'x' })] });
    diagnostics.events[0].message = 'changed';
    expect(collect_diagnostics().events[0].message).toBe('x');
    expect(localStorage.getItem(DIAGNOSTICS_KEY)).not.toBeNull();
    clear_diagnostics();
    expect(collect_diagnostics().events).toEqual([]);
    expect(localStorage.getItem(DIAGNOSTICS_KEY)).toBeNull();
  });
});
