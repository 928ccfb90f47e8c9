// The Markdown syntax tree, built for a window around the viewport. A full parse of a large
// document, even an incremental one, walks every block of it after each keystroke; the tree only
// serves what is on screen (token classes, emphasis and quote depth of visible lines, the Enter
// and Backspace commands at the cursor), so the parse covers the viewport with a margin and
// tells the editor to parse again when the view reaches a part it skipped.
import { markdown, markdownLanguage } from '@codemirror/lang-markdown';
import { Language, LanguageSupport, ParseContext } from '@codemirror/language';
import { languages } from '@codemirror/language-data';
import type { Text } from '@codemirror/state';
import { Parser, Tree, type Input, type PartialParse, type TreeFragment } from '@lezer/common';
import { block_at, type Scan } from './blocks';

export interface Span {
  from: number;
  to: number;
}

/** Text parsed beyond each side of the viewport. */
export const WINDOW_MARGIN = 20_000;
/** How far back the window's start looks for a line that starts a top-level block. */
const START_LOOKBACK_LINES = 400;
/** Right after a paste over everything the viewport spans the whole text: the window takes this much of it. */
const WINDOW_MAX = 400_000;

const BLOCK_START = /^(?:#{1,6}[ \t]|[\p{L}\p{N}])/u;

/**
 * A line where the parser's block state is empty: a heading or a paragraph start after a blank
 * line, outside every fence and block the hybrid view's scan knows.
 */
function starts_top_level_block(doc: Text, n: number, scan: Scan | null): boolean {
  if (doc.line(n - 1).text.trim() !== '' || !BLOCK_START.test(doc.line(n).text)) return false;
  return !scan || (n < scan.swallowed && block_at(scan, n) === null);
}

/** The part of the text to parse for this viewport, or null for the whole text. */
export function parse_window(doc: Text, viewport: Span, scan: Scan | null, margin = WINDOW_MARGIN): Span | null {
  const view_from = Math.min(viewport.from, doc.length);
  let from = 0;
  if (view_from - margin > 0) {
    const target = doc.lineAt(view_from - margin).number;
    for (let n = target; n > 1 && n > target - START_LOOKBACK_LINES; n -= 1) {
      if (starts_top_level_block(doc, n, scan)) {
        from = doc.line(n).from;
        break;
      }
    }
  }
  const view_to = Math.min(Math.max(viewport.to, view_from), view_from + WINDOW_MAX);
  const to_target = view_to + margin;
  const to = to_target >= doc.length ? doc.length : doc.lineAt(to_target).to;
  return from === 0 && to === doc.length ? null : { from, to };
}

/** `tree` (parsed from `offset` on) as a tree of the whole text of `length`. */
function placed(tree: Tree, offset: number, length: number): Tree {
  return new Tree(tree.type, tree.children, tree.positions.map((p) => p + offset), length);
}

// The context keeps its skipped spans across changes (and drops those the view reaches); a span
// inside one it holds is not added again, so that typing does not grow the list.
const already_skipped = (cx: ParseContext, from: number, to: number) =>
  ((cx as unknown as { skipped?: Span[] }).skipped ?? []).some((span) => span.from <= from && span.to >= to);

function skip(cx: ParseContext, from: number, to: number): void {
  if (from < to && !already_skipped(cx, from, to)) cx.skipUntilInView(from, to);
}

export type WindowOf = (input: Input) => { window: Span | null; context: ParseContext | null };

class WindowedParser extends Parser {
  constructor(
    private readonly inner: Parser,
    private readonly window_of: WindowOf,
  ) {
    super();
  }

  createParse(input: Input, fragments: readonly TreeFragment[], ranges: readonly Span[]): PartialParse {
    const whole = ranges.length === 1 && ranges[0].from === 0 && ranges[0].to === input.length;
    const { window, context } = whole ? this.window_of(input) : { window: null, context: null };
    if (!window) return this.inner.startParse(input, fragments, ranges);
    if (context) {
      skip(context, 0, window.from);
      skip(context, window.to, input.length);
    }
    const parse = this.inner.startParse(input, fragments, [window]);
    return {
      get parsedPos() {
        return parse.parsedPos;
      },
      get stoppedAt() {
        return parse.stoppedAt;
      },
      // The window ends before the text does: a stop at or after its end changes nothing, and
      // passing it on would leave the tree short of the text and the editor parsing on.
      stopAt: (pos: number) => {
        if (pos < window.to) parse.stopAt(pos);
      },
      advance: () => {
        const tree = parse.advance();
        if (!tree) return null;
        return placed(tree, window.from, parse.stoppedAt === null ? input.length : window.from + tree.length);
      },
    };
  }
}

/** The window of the editor parse running now, from its viewport and the hybrid view's block scan. */
function window_of_editor(scan_of: (context: ParseContext) => Scan | null): WindowOf {
  return () => {
    const context = ParseContext.get();
    if (!context) return { window: null, context: null };
    return { window: parse_window(context.state.doc, context.viewport, scan_of(context)), context };
  };
}

export function windowed_parser(inner: Parser, window_of: WindowOf): Parser {
  return new WindowedParser(inner, window_of);
}

/** GFM Markdown with fenced code highlighted by the language data list, parsed around the viewport. */
export function windowed_markdown(scan_of: (context: ParseContext) => Scan | null): LanguageSupport {
  const support = markdown({ base: markdownLanguage, codeLanguages: languages });
  const language = new Language(support.language.data, windowed_parser(support.language.parser, window_of_editor(scan_of)), [], 'markdown');
  return new LanguageSupport(language, support.support);
}
