import { Text } from '@codemirror/state';

// Splitting a text of many megabytes into the editor's lines holds the window for most of a
// second: a large text becomes a document a piece at a time instead, each piece a short task.

const LINE_BREAK = /\r\n?|\n/;

/** Builds an editor document from a text that arrives in pieces cut anywhere, even inside "\r\n". */
export class DocBuilder {
  private doc: Text | null = null;
  private tail = '';

  add(piece: string): void {
    let text = this.tail + piece;
    // A "\r" at the end may be the first half of a "\r\n".
    const held = text.endsWith('\r') ? '\r' : '';
    if (held) text = text.slice(0, -1);
    const lines = text.includes('\r') ? text.split(LINE_BREAK) : text.split('\n');
    this.tail = (lines.pop() as string) + held;
    if (lines.length === 0) return;
    // Lines after a document are joined to it by a break: the leading empty line makes that break.
    this.doc = this.doc ? this.doc.append(Text.of(['', ...lines])) : Text.of(lines);
  }

  finish(): Text {
    const last = this.tail.endsWith('\r') ? [this.tail.slice(0, -1), ''] : [this.tail];
    return this.doc ? this.doc.append(Text.of(['', ...last])) : Text.of(last);
  }
}

// A piece of this size is split into lines and joined in a few milliseconds.
const PIECE = 128 * 1024;

/** Builds the document of `text` a piece per task and hands it to `done`; returns a function that stops it. */
export function build_doc_in_slices(text: string, done: (doc: Text) => void): () => void {
  const builder = new DocBuilder();
  let at = 0;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const step = () => {
    builder.add(text.slice(at, at + PIECE));
    at += PIECE;
    if (at < text.length) timer = setTimeout(step, 0);
    else done(builder.finish());
  };
  timer = setTimeout(step, 0);
  return () => clearTimeout(timer);
}
