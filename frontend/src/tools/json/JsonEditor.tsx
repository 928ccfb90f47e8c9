import { defaultKeymap, history, historyKeymap, indentWithTab, isolateHistory } from '@codemirror/commands';
import { json } from '@codemirror/lang-json';
import { yaml } from '@codemirror/lang-yaml';
import { bracketMatching, indentUnit, syntaxHighlighting } from '@codemirror/language';
import { Compartment, EditorState } from '@codemirror/state';
import { drawSelection, EditorView, keymap, lineNumbers } from '@codemirror/view';
import { tagHighlighter, tags } from '@lezer/highlight';
import { useEffect, useRef } from 'react';
import type { DataFormat } from './data';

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
  value: string;
  format: DataFormat;
  label: string;
  onChange: (text: string) => void;
}) {
  const host = useRef<HTMLDivElement>(null);
  const view_ref = useRef<EditorView | null>(null);
  const language = useRef(new Compartment());
  const attributes = useRef(new Compartment());
  const on_change = useRef(onChange);
  on_change.current = onChange;
  // The text the editor itself last reported, so an echo of it is not written back.
  const reported = useRef(value);

  useEffect(() => {
    const view = new EditorView({
      parent: host.current as HTMLDivElement,
      state: EditorState.create({
        doc: value,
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
          EditorView.updateListener.of((update) => {
            if (!update.docChanged) return;
            const text = update.state.doc.toString();
            reported.current = text;
            on_change.current(text);
          }),
        ],
      }),
    });
    view_ref.current = view;
    return () => {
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
    if (!view || value === reported.current) return;
    const current = view.state.doc.toString();
    if (value === current) return;
    const head = view.state.selection.main.head;
    // One transaction that is an undo step of its own, so Clear or Format can always be undone.
    view.dispatch({
      changes: { from: 0, to: current.length, insert: value },
      selection: { anchor: Math.min(head, value.length) },
      annotations: isolateHistory.of('full'),
    });
  }, [value]);

  return <div className="json-editor" ref={host} />;
}
