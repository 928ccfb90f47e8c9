// Names, paths and image links of the Markdown page's documents. Pure, apart from the lexer.
import { Lexer, type Token } from 'marked';

const MARKDOWN_EXTENSION = /\.(md|markdown|mdown)$/i;
const IMAGE_EXTENSION = /\.(avif|bmp|gif|jpe?g|png|svg|webp)$/i;

export const is_markdown_name = (path: string) => MARKDOWN_EXTENSION.test(path);
export const is_image_name = (path: string) => IMAGE_EXTENSION.test(path);

export function last_segment(path: string): string {
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1];
}

/** The name without ".md", ".markdown" or ".mdown"; `fallback` when nothing is left. */
export function title_from_path(path: string, fallback: string): string {
  return last_segment(path).replace(MARKDOWN_EXTENSION, '') || fallback;
}

/** Titles of the files listed at start-up keep ".markdown" until the file is opened again. */
export function listed_title(path: string, fallback: string): string {
  return last_segment(path).replace(/\.(md|mdown)$/i, '') || fallback;
}

export function safe_file_name(title: string): string {
  return (title || '无标题').replace(/[\\/:*?"<>|]/g, '-');
}

/** The text before the last separator, keeping it at position 0 or after a drive ("C:\"). */
export function folder_of(path: string): string {
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  if (cut < 0) return '';
  if (cut === 0 || (cut === 2 && /^[A-Za-z]:/.test(path))) return path.slice(0, cut + 1);
  return path.slice(0, cut);
}

export function html_export_path(path: string | null, title: string): string {
  return path && MARKDOWN_EXTENSION.test(path) ? path.replace(MARKDOWN_EXTENSION, '.html') : `${safe_file_name(title)}.html`;
}

const IMAGE_TYPES: Readonly<Record<string, string>> = {
  avif: 'image/avif',
  bmp: 'image/bmp',
  gif: 'image/gif',
  jpeg: 'image/jpeg',
  jpg: 'image/jpeg',
  png: 'image/png',
  svg: 'image/svg+xml',
  webp: 'image/webp',
};

export function image_type_of(path: string): string {
  const extension = /\.([^./\\]+)$/.exec(path)?.[1].toLowerCase() ?? '';
  return IMAGE_TYPES[extension] ?? 'application/octet-stream';
}

/** Alt text of an inserted image: the file name without its last extension. */
export function image_alt(file_name: string): string {
  return file_name.replace(/\.[^.]*$/, '') || '图片';
}

function each_token(tokens: Token[], visit: (token: Token) => void): void {
  for (const token of tokens) {
    visit(token);
    const nested = token as { tokens?: Token[]; items?: Token[]; rows?: { tokens: Token[] }[][]; header?: { tokens: Token[] }[] };
    if (nested.tokens) each_token(nested.tokens, visit);
    if (nested.items) each_token(nested.items, visit);
    if (nested.header) for (const cell of nested.header) each_token(cell.tokens, visit);
    if (nested.rows) for (const row of nested.rows) for (const cell of row) each_token(cell.tokens, visit);
  }
}

/** The distinct hrefs of the text's images, in document order. */
export function collect_image_hrefs(text: string): string[] {
  const seen = new Set<string>();
  each_token(Lexer.lex(text, { gfm: true }), (token) => {
    if (token.type === 'image') seen.add((token as { href: string }).href);
  });
  return [...seen];
}

export interface PathPair {
  source: string;
  target: string;
}

export function rewrite_image_hrefs(text: string, pairs: readonly PathPair[]): string {
  if (!pairs.length) return text;
  const targets = new Map(pairs.map((pair) => [pair.source, pair.target]));
  return text.replace(/!\[([^\]\n]*)\]\(([^)]*)\)/g, (whole, alt: string, href: string) => {
    const target = targets.get(href);
    return target === undefined ? whole : `![${alt}](${target})`;
  });
}

/** A draft id made in the page: a random UUID without its hyphens. */
export function new_draft_id(): string {
  return globalThis.crypto.randomUUID().replace(/-/g, '');
}

// The sample images of the welcome text, on a public photo service.
const WELCOME_PHOTOS = [
  'https://images.unsplash.com/photo-1499951360447-b19be8fe80f5?w=960',
  'https://images.unsplash.com/photo-1517694712202-14dd9538aa97?w=960',
];

const WELCOME_CODE = ['```ts', 'function greet(name: string) {', '  return `Hello, ${name}`;', '}', '```'];

export function welcome_document(locale: string): string {
  const [a, b] = WELCOME_PHOTOS;
  if (locale === 'en-US')
    return [
      '# Welcome to Markdown',
      '',
      'Write in plain text; the reading view shows the result as you type.',
      '',
      '## 1. Headings',
      '',
      'Start a line with one to six `#` signs and a space.',
      '',
      '## 2. Text',
      '',
      '**Bold**, *italic*, ~~strikethrough~~ and `inline code`.',
      '',
      '## 3. Lists',
      '',
      '- [x] A finished task',
      '- [ ] An open task',
      '',
      '## 4. Code',
      '',
      ...WELCOME_CODE,
      '',
      '## 5. Images',
      '',
      `![Desk](${a})`,
      '',
      `![Code on a screen](${b} "Code")`,
      '',
      'Photos: Unsplash.',
      '',
      '---',
      '',
      'Use New to start a draft and Save to keep it as a file.',
    ].join('\n');
  return [
    '# 欢迎使用 Markdown',
    '',
    '用纯文本书写，阅读视图会在输入时显示效果。',
    '',
    '## 1. 标题',
    '',
    '在行首写一到六个 `#` 和一个空格。',
    '',
    '## 2. 文本',
    '',
    '**粗体**、*斜体*、~~删除线~~ 和 `行内代码`。',
    '',
    '## 3. 列表',
    '',
    '- [x] 已完成的任务',
    '- [ ] 未完成的任务',
    '',
    '## 4. 代码',
    '',
    ...WELCOME_CODE,
    '',
    '## 5. 图片',
    '',
    `![书桌](${a})`,
    '',
    `![屏幕上的代码](${b} "代码")`,
    '',
    '图片来源：Unsplash。',
    '',
    '---',
    '',
    '点击“新建”开始草稿，点击“保存”保存为文件。',
  ].join('\n');
}
