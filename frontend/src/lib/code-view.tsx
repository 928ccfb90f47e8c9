// A read-only code view of a text. The editor draws only what is on screen, long wrapped lines
// included, so a text of several hundred KiB opens at once where a plain <pre> would lay out all
// of it first.
import { defaultKeymap } from '@codemirror/commands';
import { Compartment, EditorState, type Extension } from '@codemirror/state';
import { EditorView, keymap } from '@codemirror/view';
import { useEffect, useMemo, useRef, type MutableRefObject } from 'react';
import { build_doc, editor_text } from './code-doc';

const NONE: Extension = [];

const named = (label: string) => EditorView.contentAttributes.of({ 'aria-label': label, spellcheck: 'false' });

export interface CodeViewProps {
  text: string;
  wrap: boolean;
  /** The accessible name of the text area. */
  label: string;
  /** Fixed for the life of one view: a new value makes a new view, so keep it memoised. */
  extensions?: Extension;
  /** Changed in place, without a new view (marks of a search, say). */
  decorations?: Extension;
  className?: string;
  /** Holds the view once it exists (large texts are built over several tasks), else null. */
  viewRef?: MutableRefObject<EditorView | null>;
}

export function CodeView({ text, wrap, label, extensions = NONE, decorations = NONE, className = '', viewRef }: CodeViewProps) {
  const host = useRef<HTMLDivElement>(null);
  const own_ref = useRef<EditorView | null>(null);
  const view_ref = viewRef ?? own_ref;
  const wrapping = useRef(new Compartment());
  const decorating = useRef(new Compartment());
  const naming = useRef(new Compartment());
  const shown = useMemo(() => editor_text(text), [text]);
  // The document of a large text is built over several tasks: the view starts with what is current then.
  const latest = useRef({ wrap, decorations, label });
  latest.current = { wrap, decorations, label };
  const made_with = useRef(latest.current);

  useEffect(() => {
    let view: EditorView | null = null;
    const stop = build_doc(shown, (doc) => {
      const now = latest.current;
      view = new EditorView({
        parent: host.current as HTMLDivElement,
        state: EditorState.create({
          doc,
          extensions: [
            EditorState.readOnly.of(true),
            extensions,
            keymap.of(defaultKeymap),
            naming.current.of(named(now.label)),
            wrapping.current.of(now.wrap ? EditorView.lineWrapping : []),
            decorating.current.of(now.decorations),
          ],
        }),
      });
      view_ref.current = view;
      made_with.current = now;
    });
    return () => {
      stop();
      view?.destroy();
      view_ref.current = null;
    };
  }, [shown, extensions, view_ref]);

  // Changes after the view was made are applied in place; the view started with the values then.
  useEffect(() => {
    const view = view_ref.current;
    if (!view) return;
    const was = made_with.current;
    const effects = [];
    if (was.wrap !== wrap) effects.push(wrapping.current.reconfigure(wrap ? EditorView.lineWrapping : []));
    if (was.decorations !== decorations) effects.push(decorating.current.reconfigure(decorations));
    if (was.label !== label) effects.push(naming.current.reconfigure(named(label)));
    made_with.current = { wrap, decorations, label };
    if (effects.length > 0) view.dispatch({ effects });
  }, [wrap, decorations, label, view_ref]);

  return <div className={className} ref={host} />;
}
