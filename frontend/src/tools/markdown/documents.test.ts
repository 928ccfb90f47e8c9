import { describe, expect, it } from 'vitest';
import {
  collect_image_hrefs,
  folder_of,
  html_export_path,
  image_type_of,
  listed_title,
  rewrite_image_hrefs,
  safe_file_name,
  title_from_path,
} from './documents';

describe('names from paths and titles', () => {
  it.each([
    ['/home/me/notes.md', 'notes'],
    ['C:\\docs\\Plan.MARKDOWN', 'Plan'],
    ['/a/b.mdown', 'b'],
    ['/a/.md', '打开的文档'],
    ['/a/readme.txt', 'readme.txt'],
  ])('title of %s', (path, title) => expect(title_from_path(path, '打开的文档')).toBe(title));

  it('keeps .markdown in the titles listed at start-up', () => {
    expect(listed_title('/a/b.markdown', 'x')).toBe('b.markdown');
    expect(listed_title('/a/b.MD', 'x')).toBe('b');
  });

  it.each([
    ['a/b:c*d?"e"<f>|g\\h', 'a-b-c-d--e--f--g-h'],
    ['', '无标题'],
    ['周报 1', '周报 1'],
  ])('safe file name of %j', (title, name) => expect(safe_file_name(title)).toBe(name));

  it.each([
    ['/home/me/notes.md', '/home/me'],
    ['/notes.md', '/'],
    ['C:\\notes.md', 'C:\\'],
    ['C:\\docs\\notes.md', 'C:\\docs'],
    ['notes.md', ''],
  ])('folder of %s', (path, folder) => expect(folder_of(path)).toBe(folder));

  it.each([
    ['/a/notes.markdown', 'x', '/a/notes.html'],
    ['/a/NOTES.MD', 'x', '/a/NOTES.html'],
    [null, 'a/b', 'a-b.html'],
    [null, '', '无标题.html'],
  ])('HTML export path of %j', (path, title, target) => expect(html_export_path(path, title)).toBe(target));

  it.each([
    ['/a/b.JPG', 'image/jpeg'],
    ['/a/b.svg', 'image/svg+xml'],
    ['/a/b.tiff', 'application/octet-stream'],
    ['/a/b', 'application/octet-stream'],
  ])('image type of %s', (path, type) => expect(image_type_of(path)).toBe(type));
});

describe('image links', () => {
  const text = [
    '![a](one.png) ![b](two.png "t")',
    '- ![in list](one.png)',
    '| x |',
    '| --- |',
    '| ![cell](three.png) |',
    '```',
    '![code](not.png)',
    '```',
    '[![linked](four.png)](https://x.test)',
  ].join('\n');

  it('collects the distinct image hrefs in document order, outside code', () => {
    expect(collect_image_hrefs(text)).toEqual(['one.png', 'two.png', 'three.png', 'four.png']);
  });

  it('rewrites only the targets that a pair names', () => {
    const pairs = [
      { source: 'one.png', target: 'notes.assets/one.png' },
      { source: 'missing.png', target: 'x.png' },
    ];
    expect(rewrite_image_hrefs('![a](one.png) ![b](two.png) ![c](one.png)\n[one.png](one.png)', pairs)).toBe(
      '![a](notes.assets/one.png) ![b](two.png) ![c](notes.assets/one.png)\n[one.png](one.png)',
    );
  });
});
