// The read-only view of a response body, with the search text's matches marked: the formatted JSON
// with folds, or the raw text as received. The editor draws only what is on screen, so a body of
// several MiB stays responsive where a plain <pre> would lay out all of it at once.
import { defaultKeymap } from '@codemirror/commands';
import { json } from '@codemirror/lang-json';
import { bracketMatching, foldGutter, syntaxHighlighting, unfoldAll } from '@codemirror/language';
import { Compartment, EditorState, type Extension } from '@codemirror/state';
import { Decoration, EditorView, keymap, lineNumbers } from '@codemirror/view';
import { tagHighlighter, tags } from '@lezer/highlight';
import { useEffect, useMemo, useRef } from 'react';
import { match_ranges } from './model';
import { build_doc, editor_text } from './response_text';

const token_classes = tagHighlighter([
  { tag: tags.propertyName, class: 'api-token-key' },
  { tag: tags.string, class: 'api-token-string' },
  { tag: tags.number, class: 'api-token-number' },
  { tag: [tags.bool, tags.null, tags.keyword], class: 'api-token-literal' },
]);

const match_mark = Decoration.mark({ class: 'api-match' });

function marks_of(text: string, search: string): Extension {
  const ranges = match_ranges(text, search).map(([from, to]) => match_mark.range(from, to));
  return EditorView.decorations.of(Decoration.set(ranges));
}

export function ResponseCode({ text, search, wrap, label, raw = false, className = '' }: { text: string; search: string; wrap: boolean; label: string; raw?: boolean; className?: string }) {
  const host = useRef<HTMLDivElement>(null);
  const view_ref = useRef<EditorView | null>(null);
  const wrapping = useRef(new Compartment());
  const marks = useRef(new Compartment());
  const shown = useMemo(() => editor_text(text), [text]);
  // The document of a large body is built over several tasks: the view starts with what is current then.
  const latest = useRef({ search, wrap });
  latest.current = { search, wrap };

  useEffect(() => {
    let view: EditorView | null = null;
    const stop = build_doc(shown, (doc) => {
      const { search: now_search, wrap: now_wrap } = latest.current;
      view = new EditorView({
        parent: host.current as HTMLDivElement,
        state: EditorState.create({
          doc,
          extensions: [
            EditorState.readOnly.of(true),
            raw ? [] : [lineNumbers(), foldGutter(), bracketMatching(), json(), syntaxHighlighting(token_classes)],
            keymap.of(defaultKeymap),
            EditorView.contentAttributes.of({ 'aria-label': label, spellcheck: 'false' }),
            wrapping.current.of(now_wrap ? EditorView.lineWrapping : []),
            marks.current.of(marks_of(shown, now_search)),
          ],
        }),
      });
      view_ref.current = view;
    });
    return () => {
      stop();
      view?.destroy();
      view_ref.current = null;
    };
    // One editor per body text and kind: the parent keys this view by the text.
  }, [shown, raw]);

  useEffect(() => {
    view_ref.current?.dispatch({ effects: wrapping.current.reconfigure(wrap ? EditorView.lineWrapping : []) });
  }, [wrap]);

  useEffect(() => {
    const view = view_ref.current;
    if (!view) return;
    view.dispatch({ effects: marks.current.reconfigure(marks_of(shown, search)) });
    // Matches inside folded parts must be visible.
    if (search.trim() !== '') unfoldAll(view);
  }, [search, shown]);

  return <div className={`api-code${className ? ` ${className}` : ''}`} ref={host} />;
}
