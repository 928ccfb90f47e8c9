import { Text } from '@codemirror/state';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { create_checker, PIECE, type CheckerReply, type CheckerRequest } from './checker';
import { CheckerClient, CheckFailed } from './checker-client';
import { InProcessWorker } from './checker.test-worker';
import { rewrite_data_text } from './data';
import { DocBuilder } from '../../lib/code-doc';

afterEach(() => {
  vi.useRealTimers();
});

/** The checker with its replies collected; `settle` runs its slices to the end. */
function checker() {
  vi.useFakeTimers();
  const replies: CheckerReply[] = [];
  const handle = create_checker((reply) => replies.push(reply));
  const send = (request: CheckerRequest) => handle(request);
  const settle = () => vi.runAllTimersAsync();
  const final = (id: number) => replies.filter((reply) => reply.id === id && reply.type !== 'progress' && reply.type !== 'piece');
  const text_of = (id: number) =>
    replies.filter((reply) => reply.id === id && (reply.type === 'piece' || reply.type === 'rewritten')).map((reply) => (reply as { text: string }).text).join('');
  return { send, settle, final, text_of, replies };
}

// Records with a nested member, so that the tree has a closed third level; long enough for several pieces.
const records = Array.from({ length: 3000 }, (_, i) => ({ id: 12345678901234567890n + BigInt(i), name: `名称 ${i} ${'x'.repeat(80)}`, meta: { ok: i % 2 === 0 } }));
const text = JSON.stringify(records, (_key, value) => (typeof value === 'bigint' ? `#${value}` : value), 2).replace(/"#(\d+)"/g, '$1');

/** Sends all but the last piece; returns the last. */
function send_in_pieces(send: (request: CheckerRequest) => void, id: number, whole: string, cut: number): string {
  let at = 0;
  for (; at + cut < whole.length; at += cut) send({ type: 'piece', id, text: whole.slice(at, at + cut) });
  return whole.slice(at);
}

describe('checker', () => {
  it('reads a text sent in pieces cut anywhere and describes the tree levels that open at once', async () => {
    expect(text.length).toBeGreaterThan(PIECE);
    const { send, settle, final } = checker();
    // An odd cut falls inside the two halves of a character now and then.
    const last = send_in_pieces(send, 1, text, 77777);
    send({ type: 'check', id: 1, text: last, format: 'json' });
    await settle();
    const [reply] = final(1);
    if (reply.type !== 'checked' || !reply.root) throw new Error(JSON.stringify(reply).slice(0, 200));
    expect(reply.root.count).toBe(3000);
    expect(reply.root.first).toHaveLength(50);
    const first = reply.root.first![0].summary;
    expect(first.first!.map((entry) => [entry.name, entry.summary.leaf?.text ?? entry.summary.count])).toEqual([
      ['id', '12345678901234567890'],
      ['name', JSON.stringify(records[0].name)],
      ['meta', 1],
    ]);
    // The third level is fetched when opened.
    expect(first.first![2].summary.first).toBeUndefined();
  });

  it('answers only the newest of overlapping checks, and serves entries of the kept value only', async () => {
    const { send, settle, final, replies } = checker();
    send({ type: 'check', id: 1, text, format: 'json' });
    send({ type: 'check', id: 2, text: '{"a": {"b": [1, "two"]}}', format: 'yaml' });
    await settle();
    expect(final(1)).toEqual([]);
    expect(final(2)[0].type).toBe('checked');
    send({ type: 'entries', id: 3, check: 2, path: [0], from: 0, to: 50 });
    send({ type: 'entries', id: 4, check: 1, path: [0], from: 0, to: 50 });
    expect(replies.filter((reply) => reply.type === 'entries')).toEqual([
      { type: 'entries', id: 3, entries: [{ name: 'b', summary: { kind: 'array', count: 2 } }] },
      { type: 'entries', id: 4, entries: [] },
    ]);
  });

  it('reports a syntax error with its line and column', async () => {
    const { send, settle, final } = checker();
    send({ type: 'check', id: 1, text: '{\n  "a": [1,\n}', format: 'json' });
    await settle();
    expect(final(1)).toEqual([{ type: 'failed', id: 1, message: 'Unexpected token "}" at line 3, column 1' }]);
  });

  it('formats the kept value without the text, in pieces that join to what the page would write, and says stale for another check', async () => {
    const { send, settle, final, text_of } = checker();
    send({ type: 'check', id: 1, text, format: 'yaml' });
    await settle();
    send({ type: 'rewrite', id: 2, check: 1, format: 'yaml', minify: false });
    send({ type: 'rewrite', id: 3, check: 9, format: 'yaml', minify: false });
    await settle();
    const expected = rewrite_data_text(text, 'yaml', false);
    expect(expected.length).toBeGreaterThan(PIECE);
    expect(text_of(2)).toBe(expected);
    expect(final(3)).toEqual([{ type: 'stale', id: 3 }]);
  });
});

describe('CheckerClient', () => {
  it('sends the text when the worker no longer holds it, and turns a refusal into CheckFailed', async () => {
    const worker = new InProcessWorker();
    const client = new CheckerClient(worker as unknown as Worker);
    const doc = Text.of(text.split('\n'));
    const read = await client.check(doc, 'json', () => undefined, () => true);
    expect(read?.root?.count).toBe(3000);
    const formatted = await client.rewrite(doc, (read?.check ?? 0) + 1, 'json', true, () => undefined, () => true);
    expect(formatted?.toString()).toBe(rewrite_data_text(text, 'json', true));
    expect(worker.requests.filter((request) => request.type === 'piece').length).toBeGreaterThan(2);
    await expect(client.check('[1,', 'json', () => undefined, () => true)).rejects.toThrow(CheckFailed);
  });
});

describe('DocBuilder', () => {
  it.each([
    ['pieces cut inside a line', 'ab\ncd\nef', [1, 4]],
    ['a "\\r\\n" cut in two', 'a\r\nb\rc\r\n', [2, 9]],
    ['a piece that is one line break', 'a\n\nb', [1, 2, 3]],
    ['a text ending in "\\r"', 'x\r', [1]],
    ['an empty text', '', []],
  ])('builds the document of %s', (_name, whole, cuts) => {
    const builder = new DocBuilder();
    let at = 0;
    for (const cut of [...cuts, whole.length]) {
      builder.add(whole.slice(at, cut));
      at = cut;
    }
    expect(builder.finish().toJSON()).toEqual(whole.split(/\r\n?|\n/));
  });
});
