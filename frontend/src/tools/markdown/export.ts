// The standalone HTML of a document and its print surface. Loaded on first use.
// Formulas are exported as MathML (KaTeX's MathML output, let through the sanitiser), which
// browsers lay out without KaTeX's style sheet, so the file needs nothing beside it.
import DOMPurify from 'dompurify';
import katex from 'katex';
import { Marked } from 'marked';

const marked = new Marked({ gfm: true, breaks: false, async: false });

function formula(source: string, display: boolean): string {
  return katex.renderToString(source.trim(), { displayMode: display, throwOnError: false, output: 'mathml' });
}

// One pass puts every formula back: the placeholders as the reader left them, and the ones it
// escaped inside code, which get the formula's own text back (code shows what was written; the
// blank lines around a block placeholder go with it).
const PLACEHOLDERS =
  /<span class="math-(block|inline)">(\d+)<\/span>|(\n\n)?&lt;span class=&quot;math-(block|inline)&quot;&gt;(\d+)&lt;\/span&gt;(\n\n)?/g;

type Formula = { html: string; written: string };

/** Placeholders keep formulas away from the Markdown reader; they go back after it. */
export function render_markdown_html(markdown: string): string {
  // A formula written more than once is rendered once.
  const rendered = new Map<string, string>();
  const render = (source: string, display: boolean) => {
    const key = `${display ? 'block' : 'inline'}\n${source}`;
    let html = rendered.get(key);
    if (html === undefined) rendered.set(key, (html = formula(source, display)));
    return html;
  };
  const found: Record<string, Formula[]> = { block: [], inline: [] };
  // The editor's text arrives as a rope of its lines: the first look flattens it, which is far
  // cheaper than a replace on the rope, and a text without dollars needs no formula pass at all.
  let text = markdown;
  if (text.includes('$')) {
    text = text
      .replace(/\$\$([\s\S]+?)\$\$/g, (written: string, source: string) => {
        found.block.push({ html: render(source, true), written });
        return `\n\n<span class="math-block">${found.block.length - 1}</span>\n\n`;
      })
      .replace(/\$([^$\n]+?)\$/g, (written: string, source: string) => {
        found.inline.push({ html: render(source, false), written });
        return `<span class="math-inline">${found.inline.length - 1}</span>`;
      });
  }
  // Placeholder-like text the writer put in code cannot be told from ours: code keeps it then.
  const escaped_are_ours = !markdown.includes('class="math-');
  const html = marked.parse(text) as string;
  // With no formula there is nothing to put back: a text without any skips a pass over the HTML.
  if (found.block.length + found.inline.length === 0 || !html.includes('math-')) return html;
  return html.replace(PLACEHOLDERS, (whole, kind?: string, n?: string, before?: string, code_kind?: string, code_n?: string, after?: string) => {
    if (kind !== undefined) {
      const item = found[kind][Number(n)];
      return item === undefined ? whole : `<span class="math-${kind}">${item.html}</span>`;
    }
    const item = escaped_are_ours ? found[code_kind!][Number(code_n)] : undefined;
    if (item === undefined) return whole;
    if (code_kind === 'block' && before && after) return escape_html(item.written);
    return `${before ?? ''}${escape_html(item.written)}${after ?? ''}`;
  });
}

export function escape_html(text: string): string {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;').replace(/'/g, '&#39;');
}

export function sanitize_html(html: string): string {
  return DOMPurify.sanitize(html, { USE_PROFILES: { html: true, mathMl: true }, FORBID_TAGS: ['style'] }) as string;
}

function export_style(scope: string): string {
  return `@page { margin: 18mm; }
${scope} { max-width: 760px; margin: 0 auto; padding: 32px; color: #202b2e; font: 16px/1.7 system-ui, -apple-system, "Segoe UI", sans-serif; overflow-wrap: anywhere; }
${scope} h1, ${scope} h2, ${scope} h3, ${scope} h4 { line-height: 1.3; break-after: avoid; }
${scope} pre { overflow: auto; padding: 14px; background: #f3f5f5; border-radius: 4px; }
${scope} code { font-family: ui-monospace, "IBM Plex Mono", monospace; font-size: 0.9em; line-height: 1.5; }
${scope} blockquote { margin-left: 0; padding-left: 16px; border-left: 3px solid #91aaa1; color: #4d6061; }
${scope} table { border-collapse: collapse; max-width: 100%; }
${scope} th, ${scope} td { border: 1px solid #ced8d7; padding: 6px 10px; }
${scope} img, ${scope} svg { max-width: 100%; height: auto; }
${scope} .math-block { display: block; text-align: center; overflow-x: auto; }
@media print {
  ${scope} { max-width: none; padding: 0; }
  ${scope} pre, ${scope} blockquote, ${scope} table, ${scope} img { break-inside: avoid; }
}`;
}

export function markdownHtmlDocument(title: string, markdown: string): string {
  const body = sanitize_html(render_markdown_html(markdown));
  return `<!doctype html><html lang="zh-CN"><head><meta charset="utf-8"><title>${escape_html(title)}</title><style>${export_style('body')}</style></head><body>${body}</body></html>`;
}

const PRINT_STYLE = `article[data-markdown-print] { display: none; }
@media print {
  html[data-markdown-printing], html[data-markdown-printing] body { display: block; height: auto; margin: 0; padding: 0; background: #fff; color-scheme: light; overflow: visible; }
  html[data-markdown-printing] body > :not(article[data-markdown-print]) { display: none !important; }
  html[data-markdown-printing] article[data-markdown-print] { display: block; }
  article[data-markdown-print] h1, article[data-markdown-print] h2, article[data-markdown-print] h3,
  article[data-markdown-print] h4, article[data-markdown-print] h5, article[data-markdown-print] h6 { font-weight: bold; margin: 1em 0 0.5em; }
  article[data-markdown-print] h1 { font-size: 2em; }
  article[data-markdown-print] h2 { font-size: 1.5em; }
  article[data-markdown-print] h3 { font-size: 1.17em; }
  article[data-markdown-print] p, article[data-markdown-print] pre, article[data-markdown-print] blockquote, article[data-markdown-print] table { margin: 1em 0; }
  article[data-markdown-print] ul, article[data-markdown-print] ol { padding-left: 2em; }
  article[data-markdown-print] ul { list-style: disc; }
  article[data-markdown-print] ol { list-style: decimal; }
  article[data-markdown-print] pre { white-space: pre-wrap; }
  article[data-markdown-print] img { display: inline-block; }
  article[data-markdown-print] a { color: inherit; text-decoration: underline; }
}`;

export function markdownPrintSurface(html: string): HTMLElement {
  const parsed = new DOMParser().parseFromString(html, 'text/html');
  const article = document.createElement('article');
  article.setAttribute('data-markdown-print', '');
  const style = document.createElement('style');
  style.textContent = `${PRINT_STYLE}\n@media print { ${export_style('article[data-markdown-print]')} }`;
  article.append(style, ...Array.from(parsed.body.childNodes));
  return article;
}
