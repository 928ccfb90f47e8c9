import { markdownLanguage } from '@codemirror/lang-markdown';
import { Text } from '@codemirror/state';
import { TreeFragment, type Tree } from '@lezer/common';
import { describe, expect, it } from 'vitest';
import { scan_blocks } from './blocks';
import { parse_window, windowed_parser, type Span } from './syntax';

// Blocks of every kind the parser nests, each after a blank line; `n` of them.
function document_of(n: number): string {
  const parts: string[] = [];
  for (let i = 0; i < n; i += 1) {
    const k = i % 6;
    if (k === 0) parts.push(`## Section ${i}`);
    else if (k === 1) parts.push(`Some **bold ${i}** and *italic* with a [link](./d${i}.md)\nand a lazy second line`);
    else if (k === 2) parts.push(`- item ${i}\n  - nested *${i}*\n\n  still in the item`);
    else if (k === 3) parts.push(`> quote ${i}\n> > deeper **${i}**`);
    else if (k === 4) parts.push('```js\nconst a = 1;\n\n# not a heading\n```');
    else parts.push(`1. first ${i}\n2. second`);
  }
  return parts.join('\n\n');
}

const parse_in = (text: string, window: Span | null, fragments: readonly TreeFragment[] = []) =>
  windowed_parser(markdownLanguage.parser, () => ({ window, context: null })).parse(text, fragments);

function nodes(tree: Tree, from: number, to: number): string[] {
  const out: string[] = [];
  tree.iterate({
    from,
    to,
    enter: (node) => {
      if (node.from >= from && node.to <= to && node.name !== 'Document') out.push(`${node.name} ${node.from}-${node.to}`);
    },
  });
  return out;
}

describe('parse_window', () => {
  const text = document_of(600);
  const doc = Text.of(text.split('\n'));
  const scan = scan_blocks(text.split('\n'));
  const middle = { from: Math.floor(doc.length / 2), to: Math.floor(doc.length / 2) + 3000 };

  it('takes a small text whole', () => {
    expect(parse_window(Text.of(document_of(20).split('\n')), { from: 0, to: 500 }, null)).toBeNull();
  });

  it('starts at a heading or paragraph after a blank line, never inside a fence, and ends at a line end', () => {
    for (let shift = 0; shift < 40; shift += 1) {
      const window = parse_window(doc, { from: middle.from + shift * 97, to: middle.to + shift * 97 }, scan, 2000) as Span;
      const first = doc.lineAt(window.from);
      expect(first.from).toBe(window.from);
      expect(doc.line(first.number - 1).text).toBe('');
      expect(first.text).toMatch(/^(?:## |Some )/);
      expect(window.from).toBeLessThanOrEqual(middle.from + shift * 97 - 2000);
      expect(doc.lineAt(window.to).to).toBe(window.to);
      expect(window.to).toBeGreaterThanOrEqual(middle.to + shift * 97 + 2000);
    }
  });

  it('starts at the text start when no line before the view qualifies', () => {
    const code = ['```', ...Array.from({ length: 3000 }, (_, i) => (i % 2 ? '' : `word ${i}`)), '```', 'after'].join('\n');
    const code_doc = Text.of(code.split('\n'));
    const window = parse_window(code_doc, { from: code.length - 200, to: code.length }, scan_blocks(code.split('\n')), 1000);
    expect(window).toBeNull();
  });

  it('keeps the window bounded when the viewport spans everything after a paste', () => {
    const big = Text.of(document_of(16000).split('\n'));
    const window = parse_window(big, { from: 0, to: big.length }, null) as Span;
    expect(window.from).toBe(0);
    expect(window.to).toBeLessThan(big.length);
  });
});

describe('windowed_parser', () => {
  const text = document_of(300);
  const full = markdownLanguage.parser.parse(text);
  const doc = Text.of(text.split('\n'));
  const window = parse_window(doc, { from: Math.floor(text.length / 2), to: Math.floor(text.length / 2) + 2000 }, scan_blocks(text.split('\n')), 3000) as Span;
  // The last block of the window may be cut by its end.
  const inside = { from: window.from, to: window.to - 400 };

  it('gives the nodes of a full parse inside its window, at their places in the whole text', () => {
    const tree = parse_in(text, window);
    expect(tree.length).toBe(text.length);
    expect(nodes(tree, 0, window.from)).toEqual([]);
    expect(nodes(tree, inside.from, inside.to)).toEqual(nodes(full, inside.from, inside.to));
    expect(tree.resolveInner(window.from + 10, 1).name).toBe(full.resolveInner(window.from + 10, 1).name);
  });

  it('reuses its own tree after an edit and still agrees with a full parse', () => {
    const first = parse_in(text, window);
    const at = inside.from + Math.floor((inside.to - inside.from) / 2);
    const edited = `${text.slice(0, at)}*x* ${text.slice(at)}`;
    const fragments = TreeFragment.applyChanges(TreeFragment.addTree(first), [{ fromA: at, toA: at, fromB: at, toB: at + 4 }]);
    const again = parse_in(edited, { from: window.from, to: window.to + 4 }, fragments);
    const fresh = markdownLanguage.parser.parse(edited);
    expect(nodes(again, inside.from, inside.to + 4)).toEqual(nodes(fresh, inside.from, inside.to + 4));
  });

  it('covers the whole text when asked to stop past its window, and stops inside it', () => {
    const run = (stop: number) => {
      const parse = windowed_parser(markdownLanguage.parser, () => ({ window, context: null })).startParse(text);
      parse.stopAt(stop);
      for (;;) {
        const tree = parse.advance();
        if (tree) return { length: tree.length, stopped: parse.stoppedAt };
      }
    };
    expect(run(window.to + 5000)).toEqual({ length: text.length, stopped: null });
    const inside_stop = run(window.from + 100);
    expect(inside_stop.stopped).not.toBeNull();
    expect(inside_stop.length).toBeLessThan(window.to);
  });

  it('parses the whole text without a window', () => {
    expect(nodes(parse_in(text, null), 0, text.length)).toEqual(nodes(full, 0, text.length));
  });
});
