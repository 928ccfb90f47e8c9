// The hybrid view's widgets. Every text from the document reaches the page as text; only the
// math and diagram libraries write markup, each from its own safe rendering.
import { EditorView, WidgetType } from '@codemirror/view';
import { is_desktop, to_asset_url } from '../../ipc';
import { t } from '../../i18n/translate';
import type { Alignment, Heading } from './blocks';

function element<K extends keyof HTMLElementTagNameMap>(tag: K, cls?: string, text?: string): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  if (cls) node.className = cls;
  if (text !== undefined) node.textContent = text;
  return node;
}

const after_two_frames = (work: () => void) => requestAnimationFrame(() => requestAnimationFrame(work));

// ---- libraries, loaded on first use; a failed load is tried again next time ----------------------

type Katex = typeof import('katex').default;
let katex_loading: Promise<Katex> | null = null;
function load_katex(): Promise<Katex> {
  katex_loading ??= import('./math').then((m) => m.katex);
  katex_loading.catch(() => {
    katex_loading = null;
  });
  return katex_loading;
}

type Mermaid = typeof import('mermaid').default;
let mermaid_loading: Promise<Mermaid> | null = null;
function load_mermaid(): Promise<Mermaid> {
  mermaid_loading ??= import('mermaid').then(({ default: mermaid }) => {
    mermaid.initialize({
      startOnLoad: false,
      securityLevel: 'strict',
      theme: 'base',
      themeVariables: {
        primaryColor: '#edf5f0',
        primaryBorderColor: '#74a995',
        primaryTextColor: '#39564d',
        lineColor: '#8aa69b',
        fontFamily: 'IBM Plex Sans, sans-serif',
      },
    });
    return mermaid;
  });
  mermaid_loading.catch(() => {
    mermaid_loading = null;
  });
  return mermaid_loading;
}

// ---- widgets ----------------------------------------------------------------------------------

export class TextWidget extends WidgetType {
  constructor(readonly text: string, readonly cls = '') {
    super();
  }
  eq(other: TextWidget) {
    return other.text === this.text && other.cls === this.cls;
  }
  toDOM() {
    return element('span', this.cls || undefined, this.text);
  }
}

export class ListMarkerWidget extends WidgetType {
  constructor(readonly label: string) {
    super();
  }
  eq(other: ListMarkerWidget) {
    return other.label === this.label;
  }
  toDOM() {
    return element('span', 'cm-md-list-marker', this.label);
  }
}

export class TaskCheckboxWidget extends WidgetType {
  constructor(readonly checked: boolean) {
    super();
  }
  eq(other: TaskCheckboxWidget) {
    return other.checked === this.checked;
  }
  toDOM(view: EditorView) {
    const box = element('input', 'cm-md-task-checkbox');
    box.type = 'checkbox';
    box.checked = this.checked;
    box.setAttribute('aria-label', this.checked ? t('标记为未完成') : t('标记为已完成'));
    box.addEventListener('mousedown', (event) => event.preventDefault());
    box.addEventListener('change', () => {
      // The widget stands for "- [ ]"; the character between the brackets is two before its end.
      const from = view.posAtDOM(box);
      const line = view.state.doc.lineAt(from);
      const match = /^[-+*][ \t]+\[([ xX])\]/.exec(view.state.doc.sliceString(from, line.to));
      if (!match) return;
      const at = from + match[0].length - 2;
      view.dispatch({ changes: { from: at, to: at + 1, insert: box.checked ? 'x' : ' ' } });
    });
    return box;
  }
  ignoreEvent() {
    return true;
  }
}

export class MathWidget extends WidgetType {
  constructor(readonly source: string, readonly block: boolean) {
    super();
  }
  eq(other: MathWidget) {
    return other.source === this.source && other.block === this.block;
  }
  toDOM() {
    const box = this.block ? element('div', 'cm-md-math-block', this.source) : element('span', 'cm-md-math-inline', this.source);
    after_two_frames(() => {
      load_katex()
        .then((katex) => katex.render(this.source, box, { displayMode: this.block, throwOnError: false }))
        .catch(() => undefined);
    });
    return box;
  }
}

export class CodeLanguageWidget extends WidgetType {
  constructor(readonly language: string) {
    super();
  }
  eq(other: CodeLanguageWidget) {
    return other.language === this.language;
  }
  toDOM() {
    return element('span', 'cm-md-code-language', this.language || 'code');
  }
}

const SVG = 'http://www.w3.org/2000/svg';
function svg<K extends keyof SVGElementTagNameMap>(tag: K, attributes: Record<string, string | number>, text?: string) {
  const node = document.createElementNS(SVG, tag);
  for (const [key, value] of Object.entries(attributes)) node.setAttribute(key, String(value));
  if (text !== undefined) node.textContent = text;
  return node;
}

export interface Placed {
  name: string;
  x: number;
}

const SEQ_MESSAGE = /^\s*([^\s:-][^:-]*?)\s*-+>?\s*([^\s:][^:]*?)\s*:\s*(.*)$/;

/** Participants of a sequence diagram and where they stand. */
export function seq_layout(lines: string[]): { participants: Placed[]; messages: { from: string; to: string; text: string }[] } {
  const names: string[] = [];
  const messages: { from: string; to: string; text: string }[] = [];
  for (const line of lines) {
    const match = SEQ_MESSAGE.exec(line);
    if (!match) continue;
    for (const name of [match[1], match[2]]) if (!names.includes(name)) names.push(name);
    messages.push({ from: match[1], to: match[2], text: match[3] });
  }
  const step = Math.max(150, 500 / Math.max(1, names.length - 1));
  return { participants: names.map((name, i) => ({ name, x: 110 + i * step })), messages };
}

const FLOW_NODE = /^\s*([\w-]+)\s*=>\s*[\w-]+\s*:\s*(.*)$/;
const FLOW_CHAIN = /^\s*[\w-]+(?:\([^)]*\))?(?:\s*-->?\s*[\w-]+(?:\([^)]*\))?)+\s*$/;
const FLOW_EDGE = /^\s*([\w-]+)\s*(?:\[([^\]]*)\]|\(([^)]*)\))?\s*-+>?\s*([\w-]+)\s*(?:\[([^\]]*)\]|\(([^)]*)\))?\s*$/;

export function flow_layout(lines: string[]): { nodes: { id: string; label: string; x: number }[]; edges: [string, string][] } {
  const labels = new Map<string, string>();
  const order: string[] = [];
  const edges: [string, string][] = [];
  const node = (id: string, label?: string) => {
    if (!order.includes(id)) order.push(id);
    if (label !== undefined || !labels.has(id)) labels.set(id, label ?? labels.get(id) ?? id);
  };
  for (const line of lines) {
    const defined = FLOW_NODE.exec(line);
    if (defined) {
      node(defined[1], defined[2].trim());
      continue;
    }
    if (FLOW_CHAIN.test(line) && line.includes('->')) {
      const ids = line.split(/-->?/).map((part) => part.trim().replace(/\(.*\)$/, ''));
      ids.forEach((id) => node(id));
      for (let i = 1; i < ids.length; i += 1) edges.push([ids[i - 1], ids[i]]);
      continue;
    }
    const edge = FLOW_EDGE.exec(line);
    if (edge) {
      node(edge[1], edge[2] ?? edge[3]);
      node(edge[4], edge[5] ?? edge[6]);
      edges.push([edge[1], edge[4]]);
    }
  }
  return { nodes: order.map((id, i) => ({ id, label: labels.get(id) ?? id, x: 110 + 170 * i })), edges };
}

function draw_small_diagram(kind: 'flow' | 'seq', source: string): SVGSVGElement {
  const lines = source.split('\n');
  const filled = lines.filter((line) => line.trim() !== '');
  const height = Math.max(92, Math.min(260, 54 + 34 * filled.length));
  const root = svg('svg', { viewBox: `0 0 720 ${height}`, role: 'img', 'aria-label': t('Mermaid 图表') });
  let drawn = false;
  if (kind === 'seq') {
    const { participants, messages } = seq_layout(lines);
    const x_of = new Map(participants.map((p) => [p.name, p.x]));
    for (const p of participants) {
      root.append(svg('rect', { x: p.x - 48, y: 8, width: 96, height: 26, rx: 6, class: 'cm-md-diagram-box' }));
      root.append(svg('text', { x: p.x, y: 26, 'text-anchor': 'middle' }, p.name));
    }
    messages.forEach((message, k) => {
      const y = 58 + 30 * k;
      const x1 = x_of.get(message.from) ?? 0;
      const x2 = x_of.get(message.to) ?? 0;
      root.append(svg('line', { x1, y1: y, x2, y2: y, class: 'cm-md-diagram-line' }));
      root.append(svg('text', { x: (x1 + x2) / 2, y: y - 5, 'text-anchor': 'middle' }, message.text));
    });
    drawn = participants.length > 0;
  } else {
    const { nodes, edges } = flow_layout(lines);
    const x_of = new Map(nodes.map((n) => [n.id, n.x]));
    const y = 54;
    for (const [a, b] of edges) {
      const xa = x_of.get(a) ?? 0;
      const xb = x_of.get(b) ?? 0;
      root.append(svg('line', { x1: xa + 48, y1: y + 17, x2: xb - 48, y2: y + 17, class: 'cm-md-diagram-line' }));
    }
    for (const n of nodes) {
      root.append(svg('rect', { x: n.x - 48, y, width: 96, height: 34, rx: 8, class: 'cm-md-diagram-box' }));
      root.append(svg('text', { x: n.x, y: y + 22, 'text-anchor': 'middle' }, n.label));
    }
    drawn = nodes.length > 0;
  }
  if (!drawn) root.append(svg('text', { x: 20, y: 40 }, lines.join(' ')));
  return root;
}

export class DiagramWidget extends WidgetType {
  constructor(readonly language: string, readonly source: string) {
    super();
  }
  eq(other: DiagramWidget) {
    return other.language === this.language && other.source === this.source;
  }
  toDOM() {
    const box = element('div', 'cm-md-mermaid');
    box.title = this.language === 'seq' ? t('时序图') : t('流程图');
    if (this.language === 'flow' || this.language === 'seq') {
      box.append(draw_small_diagram(this.language, this.source));
      return box;
    }
    box.textContent = this.source;
    after_two_frames(() => {
      const id = `pelda-mermaid-${Math.random().toString(36).slice(2)}`;
      load_mermaid()
        .then((mermaid) => mermaid.render(id, this.source))
        .then(({ svg: markup }) => {
          // Strict mode: the library sanitises its own output.
          box.innerHTML = markup;
        })
        .catch(() => {
          document.getElementById(id)?.remove();
          document.getElementById(`d${id}`)?.remove();
          box.textContent = this.source;
          box.classList.add('cm-md-mermaid-error');
        });
    });
    return box;
  }
}

export class CalloutWidget extends WidgetType {
  constructor(readonly variant: string, readonly title: string, readonly body: string) {
    super();
  }
  eq(other: CalloutWidget) {
    return other.variant === this.variant && other.title === this.title && other.body === this.body;
  }
  toDOM() {
    const box = element('aside', `cm-md-callout cm-md-callout-${this.variant.toLowerCase()}`);
    const name = this.variant.charAt(0) + this.variant.slice(1).toLowerCase();
    box.append(element('div', 'cm-md-callout-title', this.title ? `${name} · ${this.title}` : name));
    box.append(element('div', 'cm-md-callout-body', this.body));
    return box;
  }
}

/** Where an image's source points: local files go through the shell's asset address. */
export function image_address(src: string, document_path: string | null, desktop: boolean): string {
  const drive = /^[A-Za-z]:[\\/]/.test(src);
  if (!desktop || src.startsWith('//') || (!drive && /^[A-Za-z][A-Za-z0-9+.-]*:/.test(src))) return src;
  const absolute = drive || src.startsWith('\\\\') || src.startsWith('/');
  if (absolute) return to_asset_url(src.replace(/\\/g, '/'));
  if (!document_path) return src;
  const folder = document_path.replace(/[\\/][^\\/]*$/, '');
  return to_asset_url(`${folder}/${src}`.replace(/\\/g, '/'));
}

export class ImageWidget extends WidgetType {
  constructor(readonly src: string, readonly alt: string, readonly title: string, readonly document_path: string | null) {
    super();
  }
  eq(other: ImageWidget) {
    return other.src === this.src && other.alt === this.alt && other.title === this.title && other.document_path === this.document_path;
  }
  toDOM() {
    const box = element('span', 'cm-md-image');
    const image = element('img');
    image.loading = 'lazy';
    image.draggable = false;
    image.alt = this.alt;
    if (this.title) image.title = this.title;
    image.addEventListener('error', () => {
      image.hidden = true;
      const note = element('span', 'cm-md-image-error', t('图片无法读取：{0}', this.alt || this.src));
      note.title = this.src;
      box.append(note);
    });
    image.src = image_address(this.src, this.document_path, is_desktop());
    box.append(image);
    return box;
  }
}

export class TableWidget extends WidgetType {
  constructor(readonly rows: string[][], readonly align: Alignment[]) {
    super();
  }
  eq(other: TableWidget) {
    return JSON.stringify(other.rows) === JSON.stringify(this.rows) && other.align.join() === this.align.join();
  }
  toDOM() {
    const table = element('table', 'cm-md-table');
    const [header, ...body] = this.rows;
    const row_of = (cells: string[], tag: 'th' | 'td') => {
      const row = element('tr');
      cells.forEach((cell, i) => {
        const node = element(tag, undefined, cell);
        node.style.textAlign = this.align[i] ?? 'left';
        row.append(node);
      });
      return row;
    };
    const head = element('thead');
    head.append(row_of(header ?? [], 'th'));
    const rows = element('tbody');
    for (const cells of body) rows.append(row_of(cells, 'td'));
    table.append(head, rows);
    return table;
  }
}

export class FootnoteRefWidget extends WidgetType {
  constructor(readonly label: string) {
    super();
  }
  eq(other: FootnoteRefWidget) {
    return other.label === this.label;
  }
  toDOM() {
    const node = element('sup', 'cm-md-footnote-ref', this.label);
    node.title = t('脚注 {0}', this.label);
    return node;
  }
}

export class TocWidget extends WidgetType {
  constructor(readonly headings: readonly Heading[]) {
    super();
  }
  eq(other: TocWidget) {
    return other.headings.length === this.headings.length && other.headings.every((h, i) => h.text === this.headings[i].text && h.level === this.headings[i].level);
  }
  toDOM() {
    const nav = element('nav', 'cm-md-toc');
    nav.append(element('div', 'cm-md-toc-title', t('目录')));
    const list = element('ul');
    for (const heading of this.headings) {
      const item = element('li', undefined, heading.text);
      item.style.paddingLeft = `${1.1 * (heading.level - 1)}em`;
      list.append(item);
    }
    nav.append(list);
    return nav;
  }
}
