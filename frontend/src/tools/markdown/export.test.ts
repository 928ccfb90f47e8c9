// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { markdownHtmlDocument, markdownPrintSurface, render_markdown_html } from './export';

describe('render_markdown_html', () => {
  it('renders formulas in place and leaves prices alone', () => {
    const html = render_markdown_html('Inline $a^2$ here.\n\n$$\n\\frac{1}{2}\n$$\n\nA $x$ and `$y$`');
    expect(html).toContain('<span class="math-inline"><span class="katex"><math');
    expect(html).toMatch(/<span class="math-block"><span class="katex"><math[^>]*display="block"/);
    expect(html).not.toMatch(/math-(inline|block)">\d+</);
  });

  it.each([
    ['a code span', 'Run `echo $HOME:$PATH` now', '<code>echo $HOME:$PATH</code>', 0],
    ['a fenced block', '```sh\necho "$A" \'$B\'\n```', '<code class="language-sh">echo &quot;$A&quot; &#39;$B&#39;\n</code>', 0],
    ['a fenced block with double dollars', '```\nkill $$ && wait $$\n```', '<code>kill $$ &amp;&amp; wait $$\n</code>', 0],
    ['placeholder-like text of the writer', '`<span class="math-inline">0</span>` and $x$', '<code>&lt;span class=&quot;math-inline&quot;&gt;0&lt;/span&gt;</code>', 1],
  ])('keeps dollars in %s as written', (_case, markdown, expected, formulas) => {
    const html = render_markdown_html(markdown);
    expect(html).toContain(expected);
    expect(html.split('<span class="math-').length - 1).toBe(formulas);
  });

  it('renders a formula written twice in both places', () => {
    const html = render_markdown_html('$a+b$ and $a+b$\n\n$$a+b$$\n\n$$a+b$$');
    expect(html.match(/<span class="math-inline"><span class="katex"><math/g)).toHaveLength(2);
    expect(html.match(/<span class="math-block"><span class="katex"><math[^>]*display="block"/g)).toHaveLength(2);
  });

  it('shows a broken formula as the library error text instead of failing', () => {
    expect(render_markdown_html('$\\frac{$')).toContain('katex-error');
  });

  it('exports diagram fences as code', () => {
    expect(render_markdown_html('```mermaid\ngraph TD\n```')).toContain('<code class="language-mermaid">graph TD');
  });
});

describe('markdownHtmlDocument', () => {
  it('escapes the title and sanitises scripts, styles and handlers away', () => {
    const html = markdownHtmlDocument('<b>"A" & \'B\'</b>', [
      '# Hi',
      '<script>alert(1)</script>',
      '<style>body{display:none}</style>',
      '<img src=x onerror="alert(2)">',
      '[x](javascript:alert(3))',
      '$x$',
    ].join('\n\n'));
    expect(html.startsWith('<!doctype html><html lang="zh-CN"><head><meta charset="utf-8">')).toBe(true);
    expect(html).toContain('<title>&lt;b&gt;&quot;A&quot; &amp; &#39;B&#39;&lt;/b&gt;</title>');
    const body = html.slice(html.indexOf('<body>'));
    expect(body).not.toMatch(/<script|<style|onerror|javascript:/i);
    expect(body).toContain('<h1>Hi</h1>');
    expect(body).toContain('<math');
  });
});

describe('markdownPrintSurface', () => {
  it('moves the body into a marked article with its print style', () => {
    const article = markdownPrintSurface(markdownHtmlDocument('T', '# Title\n\ntext'));
    expect(article.tagName).toBe('ARTICLE');
    expect(article.hasAttribute('data-markdown-print')).toBe(true);
    expect(article.querySelector('style')?.textContent).toContain('html[data-markdown-printing]');
    expect(article.querySelector('h1')?.textContent).toBe('Title');
  });
});
