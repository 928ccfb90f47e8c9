// For tests: the tool mounted as its window shows it, and its editor.
import { EditorView } from '@codemirror/view';
import { act, render } from '@testing-library/react';
import { LanguageProvider } from '../../i18n/LanguageProvider';
import { ThemeProvider } from '../../theme/ThemeProvider';
import { JsonTool } from './JsonTool';

/** CodeMirror measures text; jsdom has no layout. The page's texts are the Chinese ones. */
export function stub_layout(): void {
  Range.prototype.getClientRects = () => [] as unknown as DOMRectList;
  Range.prototype.getBoundingClientRect = () => new DOMRect();
  localStorage.setItem('pelda.language', 'zh-CN');
}

export function mount() {
  render(
    <LanguageProvider>
      <ThemeProvider>
        <JsonTool />
      </ThemeProvider>
    </LanguageProvider>,
  );
  const view = () => EditorView.findFromDOM(document.querySelector('.cm-editor') as HTMLElement) as EditorView;
  const type_text = (text: string) => {
    // Replaces the document as a user edit (a paste over a full selection) would.
    act(() => view().dispatch({ changes: { from: 0, to: view().state.doc.length, insert: text }, userEvent: 'input.paste' }));
  };
  const doc = () => view().state.doc.toString();
  return { view, type_text, doc };
}
