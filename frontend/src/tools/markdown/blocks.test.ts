import { describe, expect, it } from 'vitest';
import { block_at, inline_rules, line_prefix, outline_of, rescan, scan_blocks, update_outline, type Inline } from './blocks';

const kinds = (text: string) => scan_blocks(text.split('\n')).blocks.map((b) => [b.kind, b.from, b.to]);

describe('scan_blocks', () => {
  it.each([
    ['front matter', '---\na: 1\n...\ntext', [['frontmatter', 1, 3]]],
    ['fenced code', 'x\n```ts\nlet a\n```', [['code', 2, 4]]],
    ['math fence', '```latex\nx^2\n```', [['math', 1, 3]]],
    ['diagram fence', '```Mermaid\ngraph TD\n```', [['mermaid', 1, 3]]],
    ['dollar formula', '$$\na+b\n$$', [['math', 1, 3]]],
    ['quote callout', '> [!NOTE] Heads up\n> one\n>two\n\n> after', [['callout', 1, 3]]],
    ['colon callout', '::: tip Title\n  body\n:::\nx', [['callout', 1, 3]]],
    ['unclosed colon callout runs to the end', '::: tip\nbody\nmore', [['callout', 1, 3]]],
    ['table', 'a | b\n--- | :---:\n1 | 2\n\nnext', [['table', 1, 3]]],
    ['setext', 'Title\n===\n\nSub\n---', [['setext', 1, 2], ['setext', 4, 5]]],
    ['rule lines are no setext text', 'a\n\n===\n---', []],
    ['indented code after a blank line', 'p\n\n    code\n\tmore\nafter', [['indented', 3, 4]]],
    ['indented line right after text', 'p\n    not code', []],
    ['an unclosed fence swallows every later rule', '```\n$$\nx\n$$\na | b\n--- | ---', []],
    ['a fence inside a table row is no fence', '| a | b |\n| --- | --- |\n| ``` | x |', [['table', 1, 3]]],
  ])('%s', (_name, text, expected) => expect(kinds(text)).toEqual(expected));

  it('reads languages, sources, callouts and table cells', () => {
    const scan = scan_blocks(['```seq', 'A->B: hi', '```', '> [!warning] Careful', '> body', '', '| a \\| b | c |', '|:---|---:|', '| 1 | 2 |'] );
    const [diagram, callout, table] = scan.blocks;
    expect(diagram).toMatchObject({ kind: 'mermaid', language: 'seq', source: 'A->B: hi' });
    expect(callout).toMatchObject({ variant: 'warning', title: 'Careful', body: ['body'] });
    expect(table).toMatchObject({ rows: [['a | b', 'c'], ['1', '2']], align: ['left', 'right'] });
    expect(block_at(scan, 5)).toBe(callout);
    expect(block_at(scan, 6)).toBeNull();
  });

  it('collects references, footnotes and headings outside code', () => {
    const scan = scan_blocks(['# One', '[Docs]: https://example.com "t"', '[^n]: note', '```', '# not', '```', '## Two ##']);
    expect([...scan.references]).toEqual([['docs', 'https://example.com']]);
    expect([...scan.footnotes]).toEqual(['n']);
    expect(scan.headings.map((h) => [h.level, h.text, h.line])).toEqual([[1, 'One', 1], [2, 'Two', 7]]);
  });
});

describe('outline_of', () => {
  it('lists ATX headings with level and line, dropping a closing run', () => {
    expect(outline_of(['# A', 'text', '### B ###', '#nospace', '####### seven'])).toEqual([
      { level: 1, text: 'A', line: 1 },
      { level: 3, text: 'B', line: 3 },
    ]);
  });

  // Each edit replaces old lines from..old_to by the new lines from..new_to; the result must be
  // the outline of the edited text read whole.
  const before = ['# A', 'text', '## B', '', 'more', '### C'];
  it.each([
    ['typing in a paragraph', ['# A', 'text!', '## B', '', 'more', '### C'], 2, 2, 2],
    ['a paragraph becomes a heading', ['# A', '# text', '## B', '', 'more', '### C'], 2, 2, 2],
    ['a heading loses its marks', ['# A', 'text', 'B', '', 'more', '### C'], 3, 3, 3],
    ['lines inserted before headings', ['# A', 'text', 'x', '## y', '## B', '', 'more', '### C'], 2, 2, 4],
    ['lines with a heading deleted', ['# A', 'more', '### C'], 2, 5, 2],
  ])('%s', (_name, after, from, old_to, new_to) => {
    const old = outline_of(before);
    const updated = update_outline(old, (n) => after[n - 1], from, old_to, new_to);
    expect(updated).toEqual(outline_of(after));
  });

  it('keeps the same list when no heading changed', () => {
    const old = outline_of(before);
    expect(update_outline(old, (n) => ['# A', 'text!', '## B', '', 'more', '### C'][n - 1], 2, 2, 2)).toBe(old);
  });
});

describe('line_prefix', () => {
  it.each([
    ['[a]: https://x.test', 'reference', [[0, 19]]],
    ['  * * *', 'rule', [[0, 7]]],
    ['[TOC]', 'toc', []],
    ['[=====]', 'page-break', [[0, 7]]],
    ['[^1]: a long note', 'footnote', [[0, 17]]],
  ])('%j stops the line as %s', (text, stop, hidden) => {
    const prefix = line_prefix(text);
    expect(prefix.stop).toBe(stop);
    expect(prefix.hidden).toEqual(hidden);
  });

  it('hides quote prefixes, reads tasks and lists, and headings after them', () => {
    const quoted = line_prefix('> > ## Title ##');
    expect(quoted).toMatchObject({ quote_depth: 2, heading: 2, hidden: [[0, 2], [2, 4], [4, 7], [12, 15]] });
    expect(quoted.classes).toEqual(['cm-md-quote', 'cm-md-heading', 'cm-md-h2']);

    expect(line_prefix('    - [x] done')).toMatchObject({ task: { from: 4, to: 9, checked: true, box: 7 }, list_depth: 2, content: 10 });
    expect(line_prefix('\t12) item')).toMatchObject({ list: { from: 1, to: 4, label: '12.' }, list_depth: 2 });
    expect(line_prefix('- > quoted item')).toMatchObject({ list: { label: '•' }, quote_depth: 1, hidden: [[2, 4]] });
    expect(line_prefix('plain', 2).quote_depth).toBe(2);
  });
});

const none = { references: new Map<string, string>(), footnotes: new Set<string>() };
function summary(items: Inline[], text: string): string[] {
  return items
    .map((item) =>
      item.kind === 'hide'
        ? `hide ${text.slice(item.from, item.to)}`
        : item.kind === 'mark'
          ? `${item.cls} ${text.slice(item.from, item.to)}${item.href !== undefined ? ` -> ${item.href}` : ''}`
          : `${item.widget.type} ${JSON.stringify(item.widget)}`,
    )
    .sort();
}

describe('inline_rules', () => {
  it.each([
    ['escape', '\\*not\\*', ['hide \\', 'hide \\']],
    ['code span hides its ticks and shields its text', '`a $x$ b`', ['cm-md-inline-code a $x$ b', 'hide `', 'hide `']],
    ['strike and highlight', '~~s~~ ==h==', ['cm-md-highlight h', 'cm-md-strikethrough s', 'hide ==', 'hide ==', 'hide ~~', 'hide ~~']],
    ['two prices stay text', 'costs $5 and $10 today', []],
    ['inline formula', 'so $x^2$ here', ['math {"type":"math","source":"x^2"}']],
    ['display formula in one line', '$$a+b$$', ['math {"type":"math","source":"a+b"}']],
    ['link', 'see [docs](./a.md) now', ['cm-md-link docs -> ./a.md', 'hide [', 'hide ](./a.md)']],
    ['angle autolink', '<https://x.test/a>', ['cm-md-link https://x.test/a -> https://x.test/a', 'hide <', 'hide >']],
    ['bare address without trailing punctuation', 'go https://x.test/a).', ['cm-md-link https://x.test/a -> https://x.test/a']],
    ['address after "=" stays text', 'href=https://x.test', []],
    ['sub and sup', 'H<sub>2</sub>O', ['cm-md-sub 2', 'hide </sub>', 'hide <sub>']],
    ['other tags are hidden', '<span class="x">t</span>', ['hide </span>', 'hide <span class="x">']],
    ['entities', '&amp; &#65; &#x42; &bogus;', ['text {"type":"text","text":"&"}', 'text {"type":"text","text":"A"}', 'text {"type":"text","text":"B"}']],
    ['emoji', ':Rocket: :nope:', ['text {"type":"text","text":"🚀","cls":"cm-md-emoji"}']],
  ])('%s', (_name, text, expected) => expect(summary(inline_rules(text, 0, none), text)).toEqual(expected));

  it('reads images through the Markdown lexer and img tags by their src', () => {
    const text = '![cat](a.png "t") <img src=x onerror="alert(1)">';
    const items = inline_rules(text, 0, none).filter((item) => item.kind === 'widget');
    expect(items.map((item) => item.kind === 'widget' && item.widget)).toEqual([
      { type: 'image', src: 'a.png', alt: 'cat', title: 't' },
      { type: 'image', src: 'x', alt: '图片', title: '' },
    ]);
  });

  it('links references and footnotes only when they are defined', () => {
    const context = { references: new Map([['docs', 'https://d.test']]), footnotes: new Set(['1']) };
    const text = '[Docs] [x][missing] [^1] [^2]';
    expect(summary(inline_rules(text, 0, context), text)).toEqual([
      'cm-md-link Docs -> https://d.test',
      'footnote {"type":"footnote","label":"1"}',
      'hide [',
      'hide ]',
    ]);
  });

  it('leaves the text before the start alone', () => {
    expect(inline_rules('`a` `b`', 4, none).every((item) => item.from >= 4)).toBe(true);
  });
});

describe('rescan', () => {
  // Lines that start, end or extend blocks, so random edits move block edges around.
  const PIECES = ['', 'text', '```', '```js', '$$', '> [!NOTE] t', '> body', '::: tip', ':::', 'a | b', '--- | ---', '===', '---', '    code', '# H', '[r]: https://x', '[^f]: note', '| x |'];
  const plain = (scan: ReturnType<typeof scan_blocks>) => ({
    blocks: scan.blocks,
    swallowed: scan.swallowed,
    references: [...scan.references],
    footnotes: [...scan.footnotes],
    headings: scan.headings,
  });

  it('agrees with a whole scan after every one of many random edits', () => {
    let seed = 7;
    const random = (n: number) => ((seed = (seed * 1103515245 + 12345) % 2147483648) % n);
    for (let round = 0; round < 600; round += 1) {
      const lines = Array.from({ length: 5 + random(40) }, () => PIECES[random(PIECES.length)]);
      const old = scan_blocks(lines);
      const from = 1 + random(lines.length);
      const removed = random(4);
      const added = Array.from({ length: random(4) }, () => PIECES[random(PIECES.length)]);
      const next = [...lines.slice(0, from - 1), ...added, ...lines.slice(from - 1 + removed)];
      if (!next.length) continue;
      const new_to = Math.min(next.length, Math.max(from, from + added.length - 1));
      const again = rescan(old, (n) => next[n - 1], next.length, Math.min(from, next.length), new_to);
      expect(plain(again), JSON.stringify({ lines, from, removed, added })).toEqual(plain(scan_blocks(next)));
    }
  });
});
