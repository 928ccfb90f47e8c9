// The Markdown editor: one CodeMirror view with a hybrid (rendered) and a source view.
// Decorations are built for the visible lines only, the block scan runs once per text change, and
// the syntax tree covers a window around the viewport, so a keystroke in a large document costs
// the scan plus one screen of decorations and of parsing.
import { defaultKeymap, history, historyKeymap, indentWithTab } from '@codemirror/commands';
import { syntaxHighlighting, syntaxTree } from '@codemirror/language';
import { openSearchPanel, search, searchKeymap } from '@codemirror/search';
import { Compartment, EditorSelection, EditorState, StateEffect, StateField, Transaction, type Extension, type Range as CmRange, type Text } from '@codemirror/state';
import { Decoration, EditorView, highlightActiveLine, keymap, ViewPlugin, type DecorationSet, type ViewUpdate, type KeyBinding } from '@codemirror/view';
import { tagHighlighter, tags } from '@lezer/highlight';
import { t } from '../../i18n/translate';
import { EDITOR_PHRASES_ZH } from '../../lib/editor-phrases';
import { block_at, inline_rules, line_prefix, outline_of, rescan, scan_text, update_outline, type Block, type Heading, type Inline, type Scan } from './blocks';
import { windowed_markdown } from './syntax';
import {
  CalloutWidget,
  CodeLanguageWidget,
  DiagramWidget,
  FootnoteRefWidget,
  ImageWidget,
  ListMarkerWidget,
  MathWidget,
  TableWidget,
  TaskCheckboxWidget,
  TextWidget,
  TocWidget,
} from './widgets';

export type ViewMode = 'hybrid' | 'source';

export const view_mode_effect = StateEffect.define<ViewMode>();
const view_mode = StateField.define<ViewMode>({
  create: () => 'hybrid',
  update: (value, tr) => tr.effects.reduce((mode, effect) => (effect.is(view_mode_effect) ? effect.value : mode), value),
});

const path_effect = StateEffect.define<string | null>();
const document_path = StateField.define<string | null>({
  create: () => null,
  update: (value, tr) => tr.effects.reduce((path, effect) => (effect.is(path_effect) ? effect.value : path), value),
});

const line_reader = (doc: Text) => (n: number) => doc.line(n).text;

// A change walks the blocks again only from the step before it until the walk is back in step.
export const block_scan = StateField.define<Scan>({
  create: (state) => scan_text(line_reader(state.doc), state.doc.lines),
  update: (value, tr) => {
    if (!tr.docChanged) return value;
    const { from, new_to } = changed_lines(tr);
    return rescan(value, line_reader(tr.state.doc), tr.state.doc.lines, from, new_to);
  },
});

/** The lines of the first and last change, in the old and the new text. */
function changed_lines(tr: Transaction): { from: number; old_to: number; new_to: number } {
  let from = Infinity;
  let old_to = 0;
  let new_to = 0;
  tr.changes.iterChangedRanges((from_a, to_a, _from_b, to_b) => {
    from = Math.min(from, from_a);
    old_to = Math.max(old_to, to_a);
    new_to = Math.max(new_to, to_b);
  });
  return { from: tr.startState.doc.lineAt(from).number, old_to: tr.startState.doc.lineAt(old_to).number, new_to: tr.state.doc.lineAt(new_to).number };
}

// Kept up to date with each change, so that reading it after a pause costs nothing.
const outline_field = StateField.define<Heading[]>({
  create: (state) => outline_of(state.doc.toJSON()),
  update: (value, tr) => {
    if (!tr.docChanged) return value;
    const { from, old_to, new_to } = changed_lines(tr);
    return update_outline(value, line_reader(tr.state.doc), from, old_to, new_to);
  },
});

const token_classes = tagHighlighter([
  { tag: [tags.processingInstruction, tags.meta, tags.contentSeparator], class: 'cm-md-token-marker' },
  { tag: tags.heading, class: 'cm-md-token-heading' },
  { tag: tags.strong, class: 'cm-md-token-strong' },
  { tag: tags.emphasis, class: 'cm-md-token-emphasis' },
  { tag: tags.strikethrough, class: 'cm-md-token-strike' },
  { tag: [tags.link, tags.url], class: 'cm-md-token-link' },
  { tag: tags.monospace, class: 'cm-md-token-code' },
  { tag: tags.keyword, class: 'cm-md-token-keyword' },
  { tag: [tags.bool, tags.null, tags.number, tags.atom, tags.literal, tags.escape], class: 'cm-md-token-number' },
  { tag: [tags.string, tags.regexp], class: 'cm-md-token-string' },
  { tag: [tags.typeName, tags.namespace, tags.className], class: 'cm-md-token-type' },
  { tag: [tags.variableName, tags.propertyName, tags.labelName], class: 'cm-md-token-identifier' },
  { tag: tags.comment, class: 'cm-md-token-comment' },
  { tag: tags.invalid, class: 'cm-md-token-invalid' },
]);

const hide = Decoration.replace({});
const line_class = (cls: string, style?: string) => Decoration.line({ class: cls, attributes: style ? { style } : undefined });

/** The line with the main cursor while the editor has focus, else 0. */
function active_line(view: EditorView): number {
  return view.hasFocus ? view.state.doc.lineAt(view.state.selection.main.head).number : 0;
}

/** A line of the text: where it starts and ends, and its text. */
interface LineSpan {
  from: number;
  to: number;
  length: number;
  text: string;
}

function block_decorations(line: LineSpan, block: Block, n: number, out: CmRange<Decoration>[]): boolean {
  const first = n === block.from;
  const replace_line = (widget?: Decoration) => {
    if (widget) out.push(widget.range(line.from, line.to));
    else {
      out.push(line_class('cm-md-hidden-line').range(line.from));
      if (line.length) out.push(hide.range(line.from, line.to));
    }
  };
  switch (block.kind) {
    case 'math':
    case 'mermaid':
    case 'callout': {
      if (!first) return (replace_line(), true);
      const widget =
        block.kind === 'math'
          ? new MathWidget(block.source ?? '', true)
          : block.kind === 'mermaid'
            ? new DiagramWidget(block.language ?? 'mermaid', block.source ?? '')
            : new CalloutWidget(block.variant ?? '', block.title ?? '', (block.body ?? []).join('\n'));
      replace_line(Decoration.replace({ widget }));
      return true;
    }
    case 'frontmatter':
      replace_line();
      return true;
    case 'setext':
      if (first) out.push(line_class(`cm-md-heading cm-md-h${block.level}`).range(line.from));
      else replace_line();
      return true;
    case 'indented': {
      const lead = /^(?: {4}|\t)/.exec(line.text);
      if (lead) out.push(hide.range(line.from, line.from + lead[0].length));
      return true;
    }
    case 'table':
      if (first) {
        out.push(line_class('cm-md-table-line').range(line.from));
        out.push(Decoration.replace({ widget: new TableWidget(block.rows ?? [], block.align ?? []) }).range(line.from, line.to));
      } else {
        out.push(line_class('cm-md-table-line cm-md-hidden-line').range(line.from));
        if (line.length) out.push(hide.range(line.from, line.to));
      }
      return true;
    case 'code':
      if (first) out.push(Decoration.replace({ widget: new CodeLanguageWidget(block.language ?? '') }).range(line.from, line.to));
      else if (n === block.to) replace_line();
      return true;
  }
}

function inline_decoration(item: Inline, base: number, path: string | null): CmRange<Decoration> | null {
  const from = base + item.from;
  const to = base + item.to;
  if (item.kind === 'hide') return to > from ? hide.range(from, to) : null;
  if (item.kind === 'mark') {
    if (to <= from) return null;
    const attributes: Record<string, string> = {};
    if (item.href !== undefined) {
      attributes['data-md-href'] = item.href;
      attributes.title = item.href;
    }
    return Decoration.mark({ class: item.cls, attributes }).range(from, to);
  }
  const widget = item.widget;
  const made =
    widget.type === 'math'
      ? new MathWidget(widget.source, false)
      : widget.type === 'image'
        ? new ImageWidget(widget.src, widget.alt, widget.title, path)
        : widget.type === 'footnote'
          ? new FootnoteRefWidget(widget.label)
          : new TextWidget(widget.text, widget.cls);
  return Decoration.replace({ widget: made }).range(from, to);
}

function quote_depth_in_tree(view: EditorView, pos: number): number {
  let depth = 0;
  for (let node: ReturnType<ReturnType<typeof syntaxTree>['resolveInner']> | null = syntaxTree(view.state).resolveInner(pos, 1); node; node = node.parent)
    if (node.name === 'Blockquote') depth += 1;
  return depth;
}

function emphasis_decorations(view: EditorView, from: number, to: number, out: CmRange<Decoration>[]): void {
  syntaxTree(view.state).iterate({
    from,
    to,
    enter: (node) => {
      if (node.to <= from || node.from >= to) return;
      const a = Math.max(node.from, from);
      const b = Math.min(node.to, to);
      if (node.name === 'StrongEmphasis') out.push(Decoration.mark({ class: 'cm-md-strong' }).range(a, b));
      else if (node.name === 'Emphasis') out.push(Decoration.mark({ class: 'cm-md-emphasis' }).range(a, b));
      else if (node.name === 'EmphasisMark' && b > a) out.push(hide.range(a, b));
    },
  });
}

function build_decorations(view: EditorView): DecorationSet {
  const state = view.state;
  const mode = state.field(view_mode);
  const scan = state.field(block_scan);
  const path = state.field(document_path);
  const active = active_line(view);
  const out: CmRange<Decoration>[] = [];
  for (const { from, to } of view.visibleRanges) {
    const start = state.doc.lineAt(from);
    let n = start.number - 1;
    let next = start.from;
    // The lines in a row: looking each one up by number descends the text's tree every time.
    for (const line_text of state.doc.iterLines(start.number, state.doc.lineAt(to).number + 1)) {
      n += 1;
      const line: LineSpan = { from: next, to: next + line_text.length, length: line_text.length, text: line_text };
      next = line.to + 1;
      const block = block_at(scan, n);
      if (block && (block.kind === 'code' || block.kind === 'indented')) {
        const fence = block.kind === 'code' && (n === block.from || n === block.to);
        out.push(line_class(fence ? 'cm-md-code-line cm-md-code-fence' : 'cm-md-code-line').range(line.from));
      }
      if (mode === 'source' || line.length === 0) continue;
      if (block) {
        if (active < block.from || active > block.to) block_decorations(line, block, n, out);
        continue;
      }
      const is_active = n === active;
      const text = line.text;
      const prefix = line_prefix(text, text.includes('>') ? quote_depth_in_tree(view, line.from) : 0);
      const hide_range = (a: number, b: number) => {
        if (!is_active && b > a) out.push(hide.range(line.from + a, line.from + b));
      };
      if (prefix.stop === 'toc') {
        if (!is_active) out.push(Decoration.replace({ widget: new TocWidget(scan.headings) }).range(line.from, line.to));
        continue;
      }
      const styles: string[] = [];
      if (prefix.quote_depth > 0) styles.push(`--md-quote-depth: ${prefix.quote_depth}`);
      if (prefix.list || prefix.task) styles.push(`--md-list-depth: ${prefix.list_depth}`);
      if (prefix.classes.length) out.push(line_class(prefix.classes.join(' '), styles.join('; ') || undefined).range(line.from));
      if (prefix.stop) {
        hide_range(0, text.length);
        continue;
      }
      for (const [a, b] of prefix.hidden) hide_range(a, b);
      if (is_active) continue;
      if (prefix.task)
        out.push(Decoration.replace({ widget: new TaskCheckboxWidget(prefix.task.checked) }).range(line.from + prefix.task.from, line.from + prefix.task.to));
      else if (prefix.list)
        out.push(Decoration.replace({ widget: new ListMarkerWidget(prefix.list.label) }).range(line.from + prefix.list.from, line.from + prefix.list.to));
      emphasis_decorations(view, line.from + prefix.content, line.to, out);
      let images = false;
      for (const item of inline_rules(text, prefix.content, scan)) {
        const made = inline_decoration(item, line.from, path);
        if (!made) continue;
        if (item.kind === 'widget' && item.widget.type === 'image') images = true;
        out.push(made);
      }
      if (images) out.push(line_class('cm-md-image-line').range(line.from));
    }
  }
  return Decoration.set(out, true);
}

const hybrid = ViewPlugin.fromClass(
  class {
    decorations: DecorationSet;
    constructor(view: EditorView) {
      this.decorations = build_decorations(view);
    }
    update(update: ViewUpdate) {
      const switched = update.startState.field(view_mode) !== update.state.field(view_mode);
      const moved = update.startState.field(document_path) !== update.state.field(document_path);
      // Emphasis and quote depth come from the tree, which the parser may deliver after the change.
      const parsed = syntaxTree(update.startState) !== syntaxTree(update.state);
      if (update.docChanged || update.selectionSet || update.viewportChanged || update.focusChanged || switched || moved || parsed)
        this.decorations = build_decorations(update.view);
    }
  },
  { decorations: (plugin) => plugin.decorations },
);

// ---- editing commands --------------------------------------------------------------------------

export function wrap_selection(view: EditorView, prefix: string, suffix: string, placeholder = t('文本')): boolean {
  const changes = view.state.changeByRange((range) => {
    const inner = view.state.sliceDoc(range.from, range.to) || placeholder;
    const insert = prefix + inner + suffix;
    const start = range.from + prefix.length;
    return { changes: { from: range.from, to: range.to, insert }, range: EditorSelection.range(start, start + inner.length) };
  });
  view.dispatch(changes, { scrollIntoView: true, userEvent: 'input' });
  view.focus();
  return true;
}

export function insert_before_selection(view: EditorView, prefix: string): boolean {
  const changes = view.state.changeByRange((range) => ({
    changes: { from: range.from, insert: prefix },
    range: EditorSelection.range(range.anchor + prefix.length, range.head + prefix.length),
  }));
  view.dispatch(changes, { userEvent: 'input' });
  view.focus();
  return true;
}

function fenced(view: EditorView, fence: string, placeholder: string): boolean {
  return wrap_selection(view, `${fence}\n`, `\n${fence}`, placeholder);
}

const LINE_PREFIX = /^(?:#{1,6}[ \t]+|>[ \t]?|[-+*][ \t]+|\d+[.)][ \t]+)/;

/** Sets each selected line's prefix, replacing a heading, quote, bullet or number prefix. */
export function set_line_prefix(view: EditorView, prefix: string): boolean {
  const seen = new Set<number>();
  const changes = [];
  for (const range of view.state.selection.ranges) {
    for (let n = view.state.doc.lineAt(range.from).number; n <= view.state.doc.lineAt(range.to).number; n += 1) {
      if (seen.has(n)) continue;
      seen.add(n);
      const line = view.state.doc.line(n);
      const old = LINE_PREFIX.exec(line.text)?.[0] ?? '';
      changes.push({ from: line.from, to: line.from + old.length, insert: prefix });
    }
  }
  view.dispatch({ changes, userEvent: 'input' });
  return true;
}

function editor_keys(on_save: () => void): KeyBinding[] {
  const heading = (level: number): KeyBinding => ({ key: `Mod-${level}`, run: (v) => set_line_prefix(v, level ? `${'#'.repeat(level)} ` : '') });
  return [
    { key: 'Mod-b', run: (v) => wrap_selection(v, '**', '**') },
    { key: 'Mod-i', run: (v) => wrap_selection(v, '*', '*') },
    { key: 'Mod-k', run: (v) => wrap_selection(v, '[', '](https://)') },
    { key: 'Mod-Shift-k', run: (v) => fenced(v, '```', t('内容')) },
    { key: 'Mod-Shift-m', run: (v) => fenced(v, '$$', t('内容')) },
    { key: 'Mod-Shift-q', run: (v) => set_line_prefix(v, '> ') },
    { key: 'Mod-Shift-[', run: (v) => set_line_prefix(v, '1. ') },
    { key: 'Mod-Shift-]', run: (v) => set_line_prefix(v, '- ') },
    ...[0, 1, 2, 3, 4, 5, 6].map(heading),
    {
      key: 'Mod-s',
      run: () => {
        on_save();
        return true;
      },
    },
  ];
}

const look = EditorView.theme({
  '&': { backgroundColor: 'transparent', color: 'var(--theme-ink)', fontSize: '15px', height: '100%' },
  '&.cm-focused': { outline: 'none' },
  '.cm-scroller': { fontFamily: '"IBM Plex Sans", sans-serif', lineHeight: '1.8' },
  '.cm-content': { padding: '4px 48px 56px', caretColor: 'var(--theme-accent)' },
  '.cm-cursor, .cm-dropCursor': { borderLeftColor: 'var(--theme-accent)' },
  '.cm-activeLine': { backgroundColor: 'color-mix(in srgb, var(--theme-accent) 4%, transparent)' },
});
const source_look = EditorView.theme({ '.cm-scroller': { fontFamily: '"IBM Plex Mono", monospace' } });

export interface EditorCallbacks {
  on_change: (doc: Text) => void;
  on_line: (line: number) => void;
  on_save: () => void;
  on_link: (href: string) => void;
  on_paste_image?: (files: File[], at: number | null) => boolean;
}

export interface MarkdownEditor {
  view: EditorView;
  load: (text: string, path: string | null) => void;
  replace_text: (text: string) => void;
  set_path: (path: string | null) => void;
  set_editable: (editable: boolean) => void;
  set_mode: (mode: ViewMode) => void;
  set_typewriter: (on: boolean) => void;
  set_locale: (locale: string) => void;
  goto_line: (line: number) => void;
  outline: () => Heading[];
  insert_at: (text: string, at: number | null) => void;
  open_search: () => void;
  destroy: () => void;
}

export function create_markdown_editor(parent: HTMLElement, callbacks: EditorCallbacks, locale: string): MarkdownEditor {
  const editable = new Compartment();
  const phrases = new Compartment();
  const typewriter = new Compartment();
  const mode_look = new Compartment();
  let settings = { editable: true, locale, typewriter: false, mode: 'hybrid' as ViewMode };

  const phrases_of = (value: string) => EditorState.phrases.of(value === 'en-US' ? {} : EDITOR_PHRASES_ZH);
  const typewriter_of = (on: boolean): Extension =>
    on
      ? [
          EditorState.transactionExtender.of((tr) =>
            tr.selection ? { effects: EditorView.scrollIntoView(tr.selection.main.head, { y: 'center' }) } : null,
          ),
          EditorView.editorAttributes.of({ class: 'cm-md-typewriter' }),
        ]
      : [];

  const extensions = (path: string | null = null): Extension[] => [
    view_mode.init(() => settings.mode),
    document_path.init(() => path),
    block_scan,
    outline_field,
    editable.of(EditorView.editable.of(settings.editable)),
    phrases.of(phrases_of(settings.locale)),
    typewriter.of(typewriter_of(settings.typewriter)),
    mode_look.of(settings.mode === 'source' ? source_look : []),
    EditorView.lineWrapping,
    highlightActiveLine(),
    history(),
    windowed_markdown((context) => context.state.field(block_scan, false) ?? null),
    syntaxHighlighting(token_classes),
    search({ top: true }),
    keymap.of([...editor_keys(() => callbacks.on_save()), ...defaultKeymap, ...historyKeymap, ...searchKeymap, indentWithTab]),
    look,
    hybrid,
    EditorView.contentAttributes.of({ spellcheck: 'false', 'aria-label': 'Markdown' }),
    EditorView.updateListener.of((update) => {
      if (update.docChanged) callbacks.on_change(update.state.doc);
      if (update.docChanged || update.selectionSet) callbacks.on_line(update.state.doc.lineAt(update.state.selection.main.head).number);
    }),
    EditorView.domEventHandlers({
      mousedown: (event) => {
        const target = (event.target as HTMLElement | null)?.closest?.('[data-md-href]');
        if (!target || event.button !== 0) return false;
        event.preventDefault();
        callbacks.on_link(target.getAttribute('data-md-href') ?? '');
        return true;
      },
      paste: (event) => {
        const files = [...(event.clipboardData?.files ?? [])];
        if (!files.length || !callbacks.on_paste_image) return false;
        if (callbacks.on_paste_image(files, null)) {
          event.preventDefault();
          return true;
        }
        return false;
      },
      drop: (event, v) => {
        const files = [...(event.dataTransfer?.files ?? [])];
        if (!files.length || !callbacks.on_paste_image) return false;
        const at = v.posAtCoords({ x: event.clientX, y: event.clientY });
        if (callbacks.on_paste_image(files, at)) {
          event.preventDefault();
          return true;
        }
        return false;
      },
    }),
  ];

  const view = new EditorView({ parent, state: EditorState.create({ doc: '', extensions: extensions() }) });

  const set_path_attribute = (path: string | null) => {
    if (path) view.dom.dataset.documentPath = path;
    else delete view.dom.dataset.documentPath;
  };

  return {
    view,
    load(text, path) {
      // A fresh state: opening a document is no undo step, and nothing of the last one can be undone.
      view.setState(EditorState.create({ doc: text, extensions: extensions(path) }));
      set_path_attribute(path);
      callbacks.on_line(1);
    },
    replace_text(text) {
      view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: text }, annotations: Transaction.addToHistory.of(false) });
    },
    set_path(path) {
      view.dispatch({ effects: path_effect.of(path) });
      set_path_attribute(path);
    },
    set_editable(on) {
      settings = { ...settings, editable: on };
      view.dispatch({ effects: editable.reconfigure(EditorView.editable.of(on)) });
    },
    set_mode(mode) {
      settings = { ...settings, mode };
      view.dispatch({ effects: [view_mode_effect.of(mode), mode_look.reconfigure(mode === 'source' ? source_look : [])] });
    },
    set_typewriter(on) {
      settings = { ...settings, typewriter: on };
      view.dispatch({ effects: typewriter.reconfigure(typewriter_of(on)) });
    },
    set_locale(value) {
      settings = { ...settings, locale: value };
      view.dispatch({ effects: phrases.reconfigure(phrases_of(value)) });
    },
    goto_line(n) {
      const line = view.state.doc.line(Math.max(1, Math.min(n, view.state.doc.lines)));
      view.dispatch({ selection: { anchor: line.from }, effects: EditorView.scrollIntoView(line.from, { y: 'center' }) });
      view.focus();
    },
    outline() {
      return view.state.field(outline_field);
    },
    insert_at(text, at) {
      const range = view.state.selection.main;
      const from = at ?? range.from;
      const to = at ?? range.to;
      view.dispatch({ changes: { from, to, insert: text }, selection: { anchor: from + text.length }, userEvent: 'input' });
      view.focus();
    },
    open_search() {
      openSearchPanel(view);
    },
    destroy() {
      view.destroy();
    },
  };
}
