import { defaultKeymap, history, historyKeymap, indentWithTab, isolateHistory } from '@codemirror/commands';
import { json } from '@codemirror/lang-json';
import { yaml } from '@codemirror/lang-yaml';
import { bracketMatching, indentUnit, syntaxHighlighting } from '@codemirror/language';
import { Compartment, EditorState, Text } from '@codemirror/state';
import { drawSelection, EditorView, keymap, lineNumbers } from '@codemirror/view';
import { tagHighlighter, tags } from '@lezer/highlight';
import { useEffect, useRef } from 'react';
import { LARGE_TEXT, type DataFormat } from './data';
import { build_doc } from '../../lib/code-doc';

// A piece of this size is split into lines and joined in a few milliseconds.
const PIECE = 128 * 1024;

/**
 * The document as the tool holds it: a string, or above LARGE_TEXT characters the editor's own
 * immutable text, which is turned into a string only when something needs one (a keystroke in a
 * 10 MB document must not copy 10 MB).
 */
export type DocText = string | Text;

const strings = new WeakMap<Text, string>();
const STRING_SLICE = 1 << 18;
/** The same text, built a few thousand lines at a time, for work that runs in slices. */
export function* doc_string_steps(doc: DocText): Generator<number, string> {
  if (typeof doc === 'string') return doc;
  const cached = strings.get(doc);
  if (cached !== undefined) return cached;
  // Large slices, joined as the engine's own rope: copying line by line and joining a million
  // parts at the end held the window for hundreds of milliseconds.
  let text = '';
  for (let from = 0; from < doc.length; from += STRING_SLICE) {
    text += doc.sliceString(from, Math.min(doc.length, from + STRING_SLICE));
    yield 0;
  }
  strings.set(doc, text);
  return text;
}

export function doc_string(doc: DocText): string {
  if (typeof doc === 'string') return doc;
  let text = strings.get(doc);
  if (text === undefined) {
    text = doc.toString();
    strings.set(doc, text);
  }
  return text;
}

const token_classes = tagHighlighter([
  { tag: tags.propertyName, class: 'json-token-key' },
  { tag: tags.string, class: 'json-token-string' },
  { tag: tags.number, class: 'json-token-number' },
  { tag: tags.content, class: 'json-token-string' },
  { tag: [tags.bool, tags.null, tags.keyword], class: 'json-token-literal' },
  { tag: tags.comment, class: 'json-token-comment' },
]);

const language_of = (format: DataFormat) => (format === 'yaml' ? yaml() : json());
const attributes_of = (label: string) => EditorView.contentAttributes.of({ 'aria-label': label, spellcheck: 'false' });

export function JsonEditor({
  value,
  format,
  label,
  onChange,
}: {
  value: DocText;
  format: DataFormat;
  label: string;
  onChange: (text: DocText) => void;
}) {
  const host = useRef<HTMLDivElement>(null);
  const view_ref = useRef<EditorView | null>(null);
  const language = useRef(new Compartment());
  const attributes = useRef(new Compartment());
  const on_change = useRef(onChange);
  on_change.current = onChange;
  // The texts the editor itself reported since the page last caught up, so that no echo of them is
  // written back: a render of an older report can come after a newer edit (a paste that ends in a
  // timer, then Ctrl+Z before the page rendered it), and must not undo that edit.
  const reported = useRef(new Set<DocText>([value]));
  const latest = useRef<DocText>(value);
  // While the tool's own text is put in, the text to report for it: the same value, not a copy.
  const applying = useRef<DocText | null>(null);
  // Stops a large paste that is still being turned into lines.
  const stop_paste = useRef<(() => void) | null>(null);

  useEffect(() => {
    const view = new EditorView({
      parent: host.current as HTMLDivElement,
      state: EditorState.create({
        doc: doc_string(value),
        extensions: [
          history(),
          lineNumbers(),
          drawSelection(),
          bracketMatching(),
          indentUnit.of('  '),
          keymap.of([...defaultKeymap, ...historyKeymap, indentWithTab]),
          EditorView.lineWrapping,
          language.current.of(language_of(format)),
          syntaxHighlighting(token_classes),
          attributes.current.of(attributes_of(label)),
          // Splitting a pasted text of many megabytes into lines held the window for most of a
          // second: such a paste becomes the document a piece at a time.
          EditorView.domEventHandlers({
            paste(event, view) {
              const pasted = event.clipboardData?.getData('text/plain') ?? '';
              if (pasted.length <= LARGE_TEXT || view.state.readOnly) return false;
              event.preventDefault();
              stop_paste.current?.();
              stop_paste.current = build_doc(
                pasted,
                (doc) => {
                  stop_paste.current = null;
                  view.dispatch(view.state.replaceSelection(doc), { userEvent: 'input.paste', scrollIntoView: true });
                },
                PIECE,
              );
              return true;
            },
          }),
          EditorView.updateListener.of((update) => {
            if (!update.docChanged) return;
            const doc = update.state.doc;
            const text = applying.current ?? (doc.length > LARGE_TEXT ? doc : doc.toString());
            reported.current.add(text);
            latest.current = text;
            on_change.current(text);
          }),
        ],
      }),
    });
    view_ref.current = view;
    return () => {
      stop_paste.current?.();
      view.destroy();
      view_ref.current = null;
    };
    // The editor is created once; later changes arrive through the effects below.
  }, []);

  useEffect(() => {
    view_ref.current?.dispatch({ effects: language.current.reconfigure(language_of(format)) });
  }, [format]);

  useEffect(() => {
    view_ref.current?.dispatch({ effects: attributes.current.reconfigure(attributes_of(label)) });
  }, [label]);

  useEffect(() => {
    const view = view_ref.current;
    if (!view) return;
    if (value === latest.current) {
      reported.current = new Set([value]);
      return;
    }
    if (reported.current.has(value) || value === view.state.doc) return;
    const current = view.state.doc;
    if (value.length === current.length && (typeof value === 'string' ? value === doc_string(current) : value.eq(current))) return;
    const apply = (doc: Text) => {
      const head = view.state.selection.main.head;
      // The document holds the text's lines; with "\r\n" breaks it is shorter than the text.
      applying.current = typeof value === 'string' && value.includes('\r') ? null : value;
      try {
        // One transaction that is an undo step of its own, so Clear or Format can always be undone.
        view.dispatch({
          changes: { from: 0, to: view.state.doc.length, insert: doc },
          selection: { anchor: Math.min(head, doc.length) },
          annotations: isolateHistory.of('full'),
        });
      } finally {
        applying.current = null;
      }
    };
    if (typeof value !== 'string') return apply(value);
    if (value.length <= LARGE_TEXT) return apply(view.state.toText(value));
    // A large text (Open) becomes the document a piece at a time.
    return build_doc(value, apply, PIECE);
  }, [value]);

  return <div className="json-editor" ref={host} />;
}
