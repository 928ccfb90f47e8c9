import { autocompletion, completionKeymap, type CompletionContext, type CompletionResult } from '@codemirror/autocomplete';
import { defaultKeymap, history, historyKeymap, indentLess, indentMore } from '@codemirror/commands';
import { MySQL, PostgreSQL, SQLite, schemaCompletionSource, sql, type SQLNamespace } from '@codemirror/lang-sql';
import { syntaxHighlighting } from '@codemirror/language';
import { Compartment, EditorSelection, EditorState } from '@codemirror/state';
import { EditorView, keymap } from '@codemirror/view';
import { tagHighlighter, tags } from '@lezer/highlight';
import { forwardRef, useEffect, useImperativeHandle, useRef } from 'react';
import { EDITOR_PHRASES_ZH } from '../../lib/editor-phrases';
import type { Engine } from './sql';


const classes = tagHighlighter([
  { tag: tags.keyword, class: 'cm-sql-keyword' },
  { tag: tags.typeName, class: 'cm-sql-type' },
  { tag: tags.special(tags.string), class: 'cm-sql-identifier' },
  { tag: tags.string, class: 'cm-sql-string' },
  { tag: tags.number, class: 'cm-sql-number' },
  { tag: tags.comment, class: 'cm-sql-comment' },
  { tag: [tags.bool, tags.null], class: 'cm-sql-literal' },
]);

const dialect_of = (engine: Engine) => (engine === 'sqlite' ? SQLite : engine === 'postgres' ? PostgreSQL : MySQL);

const look = EditorView.theme({
  '&': { height: '100%', background: 'var(--db-panel)', color: 'var(--db-ink)', fontSize: '13px' },
  '&.cm-focused': { outline: 'none' },
  '.cm-scroller': { fontFamily: '"IBM Plex Mono", ui-monospace, SFMono-Regular, Menlo, Consolas, monospace', lineHeight: '1.8' },
  '.cm-content': { padding: '20px 22px', caretColor: 'var(--theme-accent)' },
  '.cm-cursor': { borderLeftColor: 'var(--theme-accent)' },
  '&.cm-focused .cm-selectionBackground, .cm-selectionBackground': { background: 'var(--theme-active, var(--app-soft))' },
});

/** Loads the column names of the tables the text names; null when the completion should offer nothing. */
export type ColumnLoader = (identifiers: string[]) => Promise<SQLNamespace | null>;

export interface SqlEditorHandle {
  cursor(): number;
  runnable(): string;
  select(from: number, to: number): void;
}

interface Props {
  text: string;
  engine: Engine;
  locale: string;
  label: string;
  onChange(text: string): void;
  onSelection(has: boolean): void;
  onRun(): void;
  onRunAtCursor(): void;
  onFormat(): void;
  loadColumns: ColumnLoader;
}

function identifiers_before(state: EditorState, pos: number): string[] {
  const text = state.sliceDoc(0, pos);
  const names: string[] = [];
  const pattern = /`((?:[^`]|``)*)`|"((?:[^"]|"")*)"|([A-Za-z_][\w$]*)/g;
  for (let m = pattern.exec(text); m; m = pattern.exec(text)) {
    if (m[1] !== undefined) names.push(m[1].replace(/``/g, '`'));
    else if (m[2] !== undefined) names.push(m[2].replace(/""/g, '"'));
    else names.push(m[3]);
  }
  return names;
}

export const SqlEditor = forwardRef<SqlEditorHandle, Props>(function SqlEditor(props, ref) {
  const host = useRef<HTMLDivElement>(null);
  const view_ref = useRef<EditorView | null>(null);
  const language = useRef(new Compartment());
  const phrases = useRef(new Compartment());
  const latest = useRef(props);
  latest.current = props;
  const reported = useRef(props.text);
  // Set while the page replaces the text, so its own change is not reported back as typing.
  const outside = useRef(false);

  useImperativeHandle(ref, () => ({
    cursor: () => view_ref.current?.state.selection.main.from ?? latest.current.text.length,
    runnable: () => {
      const view = view_ref.current;
      if (!view) return latest.current.text;
      const { from, to } = view.state.selection.main;
      const picked = view.state.sliceDoc(from, to);
      return picked.trim() ? picked : view.state.doc.toString();
    },
    select: (from, to) => {
      const view = view_ref.current;
      if (!view) return;
      view.focus();
      view.dispatch({ selection: EditorSelection.range(from, to), scrollIntoView: true });
    },
  }));

  const column_source = async (context: CompletionContext): Promise<CompletionResult | null> => {
    const before = context.state.sliceDoc(Math.max(0, context.pos - 80), context.pos);
    if (!/\.[\w"`]*$/.test(before)) return null;
    const schema = await latest.current.loadColumns(identifiers_before(context.state, context.pos));
    if (!schema) return null;
    return schemaCompletionSource({ dialect: dialect_of(latest.current.engine), schema })(context);
  };

  const language_of = (engine: Engine) => {
    const support = sql({ dialect: dialect_of(engine), upperCaseKeywords: true });
    return [support, support.language.data.of({ autocomplete: column_source })];
  };

  useEffect(() => {
    const run = (action: () => void) => () => {
      action();
      return true;
    };
    const bindings = keymap.of([
      { key: 'Mod-Enter', run: run(() => latest.current.onRun()) },
      { key: 'Ctrl-Enter', run: run(() => latest.current.onRun()) },
      { key: 'Mod-Shift-Enter', run: run(() => latest.current.onRunAtCursor()) },
      { key: 'Ctrl-Shift-Enter', run: run(() => latest.current.onRunAtCursor()) },
      { key: 'Mod-Shift-f', run: run(() => latest.current.onFormat()) },
      { key: 'Ctrl-Shift-f', run: run(() => latest.current.onFormat()) },
      { key: 'Escape', run: (view) => (view.contentDOM.blur(), true) },
      { key: 'Tab', run: indentMore, shift: indentLess },
    ]);
    const view = new EditorView({
      parent: host.current as HTMLDivElement,
      state: EditorState.create({
        doc: props.text,
        extensions: [
          history(),
          bindings,
          keymap.of([...completionKeymap, ...defaultKeymap, ...historyKeymap]),
          autocompletion({ maxRenderedOptions: 12 }),
          EditorView.lineWrapping,
          language.current.of(language_of(props.engine)),
          syntaxHighlighting(classes),
          EditorState.tabSize.of(2),
          look,
          EditorView.contentAttributes.of({ 'aria-label': props.label, spellcheck: 'false' }),
          phrases.current.of(EditorState.phrases.of(props.locale === 'zh-CN' ? EDITOR_PHRASES_ZH : {})),
          EditorView.updateListener.of((update) => {
            if (update.docChanged && !outside.current) {
              const text = update.state.doc.toString();
              reported.current = text;
              latest.current.onChange(text);
            }
            if (update.docChanged || update.selectionSet) {
              const { from, to } = update.state.selection.main;
              latest.current.onSelection(from !== to && update.state.sliceDoc(from, to).trim() !== '');
            }
          }),
        ],
      }),
    });
    view_ref.current = view;
    return () => {
      view.destroy();
      view_ref.current = null;
    };
    // The editor is made once; later prop changes reach it through the effects below.
  }, []);

  useEffect(() => {
    const view = view_ref.current;
    if (!view || props.text === reported.current) return;
    reported.current = props.text;
    outside.current = true;
    try {
      view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: props.text }, selection: EditorSelection.cursor(props.text.length) });
    } finally {
      outside.current = false;
    }
  }, [props.text]);

  useEffect(() => {
    view_ref.current?.dispatch({ effects: language.current.reconfigure(language_of(props.engine)) });
  }, [props.engine]);

  useEffect(() => {
    view_ref.current?.dispatch({ effects: phrases.current.reconfigure(EditorState.phrases.of(props.locale === 'zh-CN' ? EDITOR_PHRASES_ZH : {})) });
  }, [props.locale]);

  return <div className="db-editor" ref={host} />;
});
