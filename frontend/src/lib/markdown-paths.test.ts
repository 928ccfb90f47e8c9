import { describe, expect, it } from 'vitest';
import { join_with_slash, sort_markdown_drafts, string_or_empty, to_forward_slashes, untitled_draft_title } from './markdown-paths';

describe('join_with_slash', () => {
  it.each([
    ['a.assets', 'b.png', 'a.assets/b.png'],
    ['', 'b.png', '/b.png'],
    ['a.assets', '', 'a.assets/'],
    ['我的 笔记.assets', 'x\\y.png', '我的 笔记.assets/x\\y.png'],
  ])('%j + %j', (folder, name, joined) => expect(join_with_slash(folder, name)).toBe(joined));
});

describe('to_forward_slashes', () => {
  it.each([
    ['C:\\Users\\me\\markdown-drafts\\assets', 'b.png', 'C:/Users/me/markdown-drafts/assets/b.png'],
    ['C:\\drafts\\', 'b.png', 'C:/drafts/b.png'],
    ['C:/drafts/', 'b.png', 'C:/drafts/b.png'],
    ['C:', 'b.png', 'C:b.png'],
    ['', 'b.png', 'b.png'],
    ['/home/me/assets', 'b.png', '/home/me/assets/b.png'],
    ['C:\\a\uD800b', 'c.png', 'C:/a\uFFFDb/c.png'],
  ])('%j + %j', (folder, name, joined) => expect(to_forward_slashes(folder, name)).toBe(joined));
});

describe('small helpers', () => {
  it('names every unreadable draft title alike', () => {
    expect(untitled_draft_title(new Error('missing'))).toBe('未命名草稿');
    expect(untitled_draft_title(undefined)).toBe('未命名草稿');
  });

  it('takes the text of a fulfilled result only', () => {
    expect(string_or_empty({ status: 'fulfilled', value: 'x' })).toBe('x');
    expect(string_or_empty({ status: 'rejected', reason: new Error('no') })).toBe('');
  });

  it.each([3, 25])('sorts %i drafts newest first and keeps equal times in order', (count) => {
    const drafts = Array.from({ length: count }, (_, i) => ({ id: i, updated_at: `2026-01-0${i % 3}T00:00:00+00:00` }));
    const sorted = sort_markdown_drafts([...drafts]).map((d) => d.id);
    const expected = [...drafts].sort((a, b) => (a.updated_at < b.updated_at ? 1 : a.updated_at > b.updated_at ? -1 : a.id - b.id)).map((d) => d.id);
    expect(sorted).toEqual(expected);
  });
});
