// @vitest-environment jsdom
// The cell inspector beside the grid: what it shows, wraps and copies.
import { EditorView } from '@codemirror/view';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { normalize_query_result, type QueryResult } from '../../ipc';
import { ResultArea } from './ResultArea';

const t = (key: string, ...args: unknown[]) => key.replace(/\{(\d+)\}/g, (_, i) => String(args[Number(i)]));

beforeAll(() => {
  // CodeMirror measures text; jsdom has no layout.
  Range.prototype.getClientRects = () => [] as unknown as DOMRectList;
  Range.prototype.getBoundingClientRect = () => new DOMRect();
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

const text = (value: string, truncated = false) => ({ kind: 'text', value, size_bytes: new TextEncoder().encode(value).length, truncated });

function mount(result: QueryResult) {
  return render(<ResultArea result={result} error="" durationMs={3} t={t} locale="en-US" canExport onExport={() => {}} onEdit={null} />);
}

// A click without a pointer (detail 0) selects at once.
const open = (row: number, col: number) => fireEvent.click(document.querySelector(`[data-cell="${row}:${col}"]`) as HTMLElement);
const view = () => EditorView.findFromDOM(document.querySelector('.db-inspector-value .cm-editor') as HTMLElement) as EditorView;
const button = (name: string) => screen.getByRole('button', { name });

function clipboard(write: (text: string) => Promise<void>) {
  const spy = vi.fn(write);
  Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: spy } });
  return spy;
}

describe('cell inspector', () => {
  const long = 'é'.repeat(999) + '😀';
  const result = normalize_query_result({
    columns: ['body', 'doc', 'cut'],
    rows: [
      [text(long), text(' {"a":[1,"x"]}'), text('preview', true)],
      [text('{not json'), { kind: 'blob', value: 'AP8=', size_bytes: 2, truncated: false }, { kind: 'null' }],
    ],
  });

  it('holds the whole value of a cell the grid cuts, and copies all of it', async () => {
    mount(result);
    expect(document.querySelector('[data-cell="0:0"]')?.textContent).toBe('é'.repeat(240) + '…');
    open(0, 0);
    expect(screen.getByRole('complementary', { name: 'body 的单元格值' })).toBeTruthy();
    expect(view().state.doc.toString()).toBe(long);
    expect(screen.getByText('1,000 字符 · 2,002 字节')).toBeTruthy();
    const write = clipboard(async () => {});
    await act(async () => fireEvent.click(button('复制完整值')));
    expect(write).toHaveBeenCalledWith(long);
    expect(screen.getByRole('status').textContent).toBe('已复制');
  });

  it('wraps at first and switches wrapping in the same view', () => {
    mount(result);
    open(0, 0);
    const first = view();
    expect(first.contentDOM.classList.contains('cm-lineWrapping')).toBe(true);
    fireEvent.click(button('关闭自动换行'));
    expect(view()).toBe(first);
    expect(first.contentDOM.classList.contains('cm-lineWrapping')).toBe(false);
    fireEvent.click(button('开启自动换行'));
    expect(first.contentDOM.classList.contains('cm-lineWrapping')).toBe(true);
  });

  it('offers the JSON view for JSON texts only, and starts again from the raw text on another cell', async () => {
    mount(result);
    open(0, 1);
    const modes = screen.getByRole('group', { name: '值的显示方式' });
    expect(view().state.doc.toString()).toBe(' {"a":[1,"x"]}');
    fireEvent.click(button('JSON'));
    expect(view().state.doc.toString()).toBe('{\n  "a": [\n    1,\n    "x"\n  ]\n}');
    expect(modes.querySelector('[aria-pressed="true"]')?.textContent).toBe('JSON');
    clipboard(async () => Promise.reject(new Error('denied')));
    await act(async () => fireEvent.click(button('复制完整值')));
    expect(screen.getByRole('status').textContent).toBe('复制失败');

    open(1, 0);
    expect(screen.queryByRole('group', { name: '值的显示方式' })).toBeNull();
    expect(screen.queryByRole('status')).toBeNull();
    expect(view().state.doc.toString()).toBe('{not json');
    open(0, 1);
    expect(screen.getByRole('group', { name: '值的显示方式' }).querySelector('[aria-pressed="true"]')?.textContent).toBe('原文');
    expect(view().state.doc.toString()).toBe(' {"a":[1,"x"]}');
  });

  it.each([
    // cell, description, copy label, copy tooltip, shown value
    [[0, 2], '7 字符 · 7 字节 · 预览已截断', '复制当前预览', '当前值已截断，只复制预览', 'preview'],
    [[1, 1], 'BLOB · 2 字节 · Base64', '复制 Base64', '复制 Base64', 'AP8='],
    [[1, 2], 'SQL NULL', '复制完整值', '复制完整值', 'NULL'],
  ])('describes cell %j as %j', (at, description, label, title, value) => {
    mount(result);
    open(at[0], at[1]);
    expect(screen.getByText(description)).toBeTruthy();
    expect(button(label).getAttribute('title')).toBe(title);
    expect(view().state.doc.toString()).toBe(value);
  });

  it('closes on Escape inside the text, clearing the selection', () => {
    mount(result);
    open(1, 0);
    fireEvent.keyDown(view().contentDOM, { key: 'Escape' });
    expect(document.querySelector('.db-inspector')).toBeNull();
    expect(document.querySelector('[aria-selected="true"]')).toBeNull();
  });
});
