// The document of a read-only code view, built from large texts without holding the page's thread for long.
import { Text } from '@codemirror/state';

/** The editor counts a line break as one character, so marks are placed on text with plain "\n" breaks. */
export function editor_text(text: string): string {
  return text.includes('\r') ? text.replace(/\r\n?/g, '\n') : text;
}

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

/**
 * Builds the editor's document of `text` a slice at a time, a task each, and hands it to `done`;
 * a text of one slice or less is built at once. Returns a function that stops it.
 */
export function build_doc(text: string, done: (doc: Text) => void, slice = 512 * 1024): () => void {
  const builder = new DocBuilder();
  let at = 0;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const step = () => {
    builder.add(text.slice(at, at + slice));
    at += slice;
    if (at < text.length) timer = setTimeout(step, 0);
    else done(builder.finish());
  };
  if (text.length <= slice) step();
  else timer = setTimeout(step, 0);
  return () => clearTimeout(timer);
}
