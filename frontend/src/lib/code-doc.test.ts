import { Text } from '@codemirror/state';
import { describe, expect, it, vi } from 'vitest';
import { build_doc, editor_text } from './code-doc';

async function built(text: string, slice: number): Promise<Text> {
  vi.useFakeTimers();
  try {
    let doc: Text | null = null;
    build_doc(text, (d) => (doc = d), slice);
    await vi.runAllTimersAsync();
    if (!doc) throw new Error('no document');
    return doc;
  } finally {
    vi.useRealTimers();
  }
}

describe('build_doc', () => {
  // Slice boundaries falling on, before and after line breaks, empty lines and a final break.
  it.each([
    ['', 4],
    ['one line without a break', 4],
    ['ab\ncd\nef\ngh', 2],
    ['abc\n\n\nd\n', 3],
    ['\n\n\n\n\n', 1],
    ['a\nbcdefghijk\nl', 5],
  ])('builds %j in slices of %i like the whole text at once', async (text, slice) => {
    const doc = await built(text, slice);
    expect(doc.toString()).toBe(text);
    expect(doc.lines).toBe(text.split('\n').length);
  });

  it('builds a large text of many lines over several tasks', async () => {
    const text = Array.from({ length: 5000 }, (_, i) => `  "line ${i}": ${i},`).join('\n');
    const doc = await built(text, 1000);
    expect(doc.lines).toBe(5000);
    expect(doc.line(4321).text).toBe('  "line 4320": 4320,');
    expect(doc.toString()).toBe(text);
  });

  it('stops when asked before the document is done', async () => {
    vi.useFakeTimers();
    const done = vi.fn();
    build_doc('a\nb\nc\nd', done, 1)();
    await vi.runAllTimersAsync();
    vi.useRealTimers();
    expect(done).not.toHaveBeenCalled();
  });
});

it('editor_text gives every kind of line break as one "\\n", so marks stay on their characters', () => {
  expect(editor_text('a\r\nb\rc\nd')).toBe('a\nb\nc\nd');
  const plain = 'no breaks of the other kinds\n';
  expect(editor_text(plain)).toBe(plain);
});
