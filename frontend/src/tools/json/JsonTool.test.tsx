// @vitest-environment jsdom
import { act, cleanup, fireEvent, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { undo } from '@codemirror/commands';
import { BrokenWorker, InProcessWorker } from './checker.test-worker';
import { mount, stub_layout } from './JsonTool.test-mount';

beforeAll(stub_layout);
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

describe('JsonTool', () => {
  it('starts with the sample, valid, with its tree', () => {
    const { doc } = mount();
    expect(doc()).toBe('{\n  "name": "Pelda Trova",\n  "tools": ["markdown", "api"]\n}');
    expect(screen.getByText('格式有效')).toBeTruthy();
    expect([...document.querySelectorAll('.tree-value.is-string')].map((node) => node.textContent)).toEqual(['"Pelda Trova"', '"markdown"', '"api"']);
    expect(document.querySelector('.json-token-key')?.textContent).toBe('"name"');
  });

  it('keeps the text of a failed Format and shows the error until the text changes', () => {
    const { type_text, doc } = mount();
    type_text('{"a": [1, 2,]}');
    const live_error = screen.getByRole('alert').textContent;
    fireEvent.click(screen.getByRole('button', { name: '格式化' }));
    expect(doc()).toBe('{"a": [1, 2,]}');
    expect(screen.getByRole('status').textContent).toBe('内容格式不正确');
    expect(screen.getByRole('alert').textContent).toBe(live_error);
    expect(screen.getByText('等待有效内容')).toBeTruthy();
    type_text('{"a": [1, 2.50, 12345678901234567890]}');
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.getByRole('status').textContent).toBe('内容格式不正确');
    fireEvent.click(screen.getByRole('button', { name: '压缩' }));
    expect(doc()).toBe('{"a":[1,2.50,12345678901234567890]}');
    expect(screen.getByRole('status').textContent).toBe('已压缩');
  });

  it('treats an empty YAML text as no value without an error', () => {
    const { type_text } = mount();
    fireEvent.click(screen.getByRole('tab', { name: 'YAML' }));
    type_text('');
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.queryByText('格式有效')).toBeNull();
    expect(screen.getByText('修正格式后查看结构')).toBeTruthy();
    expect(screen.getByText('可展开查看字段')).toBeTruthy();
    fireEvent.click(screen.getByRole('tab', { name: 'JSON' }));
    expect(screen.getByRole('alert')).toBeTruthy();
  });

  it('clears the text as one undoable step and tells the browser preview to paste', () => {
    const { doc, view } = mount();
    fireEvent.click(screen.getByRole('button', { name: '清空内容' }));
    expect(doc()).toBe('');
    act(() => {
      undo(view());
    });
    expect(doc()).toContain('Pelda Trova');
    fireEvent.click(screen.getByRole('button', { name: '打开' }));
    expect(screen.getByRole('status').textContent).toBe('浏览器预览请直接粘贴内容');
  });

  it('shows a scalar document as a single leaf', () => {
    const { type_text } = mount();
    type_text('42');
    expect(screen.getByText('格式有效')).toBeTruthy();
    expect(document.querySelectorAll('.tree-leaf')).toHaveLength(1);
    expect(document.querySelector('.tree-leaf .tree-key')).toBeNull();
  });

  it('pastes a large text over the selection a piece at a time, as one undo step', async () => {
    const { view, doc } = mount();
    const sample = doc();
    // Few long lines: the editor in this test renders every line.
    const large = `[${Array.from({ length: 12 }, (_, i) => `"${String(i).repeat(100000)}"`).join(',\r\n')}]`;
    expect(large.length).toBeGreaterThan(1 << 20);
    act(() => view().dispatch({ selection: { anchor: 1, head: 3 } }));
    const paste = new Event('paste', { bubbles: true, cancelable: true });
    Object.defineProperty(paste, 'clipboardData', { value: { getData: (type: string) => (type === 'text/plain' ? large : '') } });
    act(() => {
      view().contentDOM.dispatchEvent(paste);
    });
    expect(paste.defaultPrevented).toBe(true);
    await waitFor(() => expect(doc()).toBe(`${sample.slice(0, 1)}${large.replace(/\r\n/g, '\n')}${sample.slice(3)}`));
    act(() => {
      undo(view());
    });
    expect(doc()).toBe(sample);
  });

  it.each([
    ['on the page', undefined],
    ['in a worker', InProcessWorker],
    ['on the page when the worker fails', BrokenWorker],
  ])('checks and formats a large document %s, with its progress, and the result is the same', async (_where, worker) => {
    if (worker) vi.stubGlobal('Worker', worker);
    const { type_text, doc } = mount();
    // Few values of long strings: the tree stays small, the text is large.
    const records = Array.from({ length: 11 }, (_, i) => `{"id":900719925474099${i},"v":1.0,"s":"${'x'.repeat(100000)}"${i === 1 ? ',"m":{"k":[true]}' : ''}}`);
    const large = `[${records.join(',')}]`;
    expect(large.length).toBeGreaterThan(1 << 20);
    type_text(large);
    expect(screen.getByText(/^正在检查格式… \d+%$/)).toBeTruthy();
    await waitFor(() => expect(screen.getByText('格式有效')).toBeTruthy(), { timeout: 10000 });
    // The tree's third level starts closed; opening it shows what the check read, wherever that lives.
    expect(screen.queryByText('k:')).toBeNull();
    fireEvent.click(screen.getByText('m:'));
    await waitFor(() => expect(screen.getByText('k:')).toBeTruthy());
    fireEvent.click(screen.getByRole('button', { name: '压缩' }));
    expect(screen.getByText(/^正在处理… \d+%$/)).toBeTruthy();
    await waitFor(() => expect(screen.getByText('已压缩')).toBeTruthy(), { timeout: 10000 });
    expect(doc()).toBe(large);
    fireEvent.click(screen.getByRole('tab', { name: 'YAML' }));
    await waitFor(() => expect(screen.getByText('格式有效')).toBeTruthy(), { timeout: 10000 });
    fireEvent.click(screen.getByRole('button', { name: '格式化' }));
    await waitFor(() => expect(screen.getByText('已格式化')).toBeTruthy(), { timeout: 10000 });
    // The editor takes the new text in an effect after the toast showed.
    await waitFor(() => expect(doc().startsWith(`- id: 9007199254740990\n  v: 1.0\n  s: ${'x'.repeat(100000)}\n- id: 9007199254740991\n`)).toBe(true));
    expect(doc()).toContain(`\n  m:\n    k:\n      - true\n- id: 9007199254740992\n`);
    fireEvent.click(screen.getByRole('tab', { name: 'JSON' }));
    type_text(`${large.slice(0, -1)},]`);
    await waitFor(() => expect(screen.getByRole('alert').textContent).toMatch(/^第 1 行第 \d+ 列：/), { timeout: 10000 });
    // Typing while a Format runs keeps what was typed: the late result is dropped.
    type_text(large);
    await waitFor(() => expect(screen.getByText('格式有效')).toBeTruthy(), { timeout: 10000 });
    fireEvent.click(screen.getByRole('button', { name: '格式化' }));
    type_text('{"kept": 1}');
    await act(() => new Promise((ok) => setTimeout(ok, 1500)));
    expect(doc()).toBe('{"kept": 1}');
    expect(screen.queryByText('已格式化')).toBeNull();
  }, 30000);
});
