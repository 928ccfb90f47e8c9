// The read-only view of a response body, with the search text's matches marked: the formatted JSON
// with folds, or the raw text as received.
import { json } from '@codemirror/lang-json';
import { bracketMatching, foldGutter, syntaxHighlighting, unfoldAll } from '@codemirror/language';
import type { Extension } from '@codemirror/state';
import { Decoration, EditorView, lineNumbers } from '@codemirror/view';
import { tagHighlighter, tags } from '@lezer/highlight';
import { useEffect, useMemo, useRef } from 'react';
import { editor_text } from '../../lib/code-doc';
import { CodeView } from '../../lib/code-view';
import { match_ranges } from './model';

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

const PRETTY: Extension = [lineNumbers(), foldGutter(), bracketMatching(), json(), syntaxHighlighting(token_classes)];
const RAW: Extension = [];

export function ResponseCode({ text, search, wrap, label, raw = false, className = '' }: { text: string; search: string; wrap: boolean; label: string; raw?: boolean; className?: string }) {
  const view = useRef<EditorView | null>(null);
  // Marks are placed on the text as the view holds it.
  const shown = useMemo(() => editor_text(text), [text]);
  const marks = useMemo(() => marks_of(shown, search), [shown, search]);

  useEffect(() => {
    // Matches inside folded parts must be visible.
    if (view.current && search.trim() !== '') unfoldAll(view.current);
  }, [search, shown]);

  return (
    <CodeView
      text={shown}
      wrap={wrap}
      label={label}
      extensions={raw ? RAW : PRETTY}
      decorations={marks}
      className={`api-code${className ? ` ${className}` : ''}`}
      viewRef={view}
    />
  );
}
