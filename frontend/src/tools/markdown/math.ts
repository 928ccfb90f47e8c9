// KaTeX with its style sheet, as one chunk that the editor loads when it first shows a formula.
import katex from 'katex';
import 'katex/dist/katex.min.css';

export { katex };
