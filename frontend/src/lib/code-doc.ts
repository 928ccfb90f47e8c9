// The document of a read-only code view, built from large texts without holding the page's thread for long.
import { Text } from '@codemirror/state';

/** The editor counts a line break as one character, so marks are placed on text with plain "\n" breaks. */
export function editor_text(text: string): string {
  return text.includes('\r') ? text.replace(/\r\n?/g, '\n') : text;
}

/**
 * Builds the editor's document of `text` (line breaks "\n" only) a slice of lines at a time, a task
 * each, and hands it to `done`. Returns a function that stops it.
 */
export function build_doc(text: string, done: (doc: Text) => void, slice = 512 * 1024): () => void {
  let doc: Text | null = null;
  let at = 0;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const step = () => {
    // Slices end at a line break, so that no line is cut in two.
    const cut = at + slice >= text.length ? -1 : text.indexOf('\n', at + slice);
    const end = cut < 0 ? text.length : cut;
    const lines = text.slice(at, end).split('\n');
    if (doc) lines.unshift('');
    const piece = Text.of(lines);
    doc = doc ? doc.append(piece) : piece;
    if (cut < 0) {
      done(doc);
      return;
    }
    at = cut + 1;
    timer = setTimeout(step, 0);
  };
  if (text.length <= slice) step();
  else timer = setTimeout(step, 0);
  return () => clearTimeout(timer);
}
