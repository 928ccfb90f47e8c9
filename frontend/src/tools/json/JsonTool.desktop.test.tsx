// @vitest-environment jsdom
import { act, cleanup, fireEvent, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeAll, describe, expect, it } from 'vitest';
import { install_fake_shell } from '../../test-support/fake-shell';
import { mount, stub_layout } from './JsonTool.test-mount';

const shell = install_fake_shell('tool-json');
beforeAll(stub_layout);
afterEach(cleanup);

describe('JsonTool in the desktop window', () => {
  it('opens a file with "\\r\\n" breaks while the cursor sits past the end of its lines', async () => {
    const view = mount().view();
    // The file has as many characters as the document, but fewer once its breaks count one each.
    const file = `{\r\n"a": [\r\n1\r\n]\r\n}`.padEnd(view.state.doc.length, ' ');
    act(() => view.dispatch({ selection: { anchor: view.state.doc.length } }));
    shell.answers['plugin:dialog|open'] = () => '/tmp/data.YML';
    shell.answers['plugin:fs|read_text_file'] = () => file;
    fireEvent.click(screen.getByRole('button', { name: '打开' }));
    await waitFor(() => expect(screen.getByRole('status').textContent).toBe('文件已打开'));
    expect(view.state.doc.toString()).toBe(file.replace(/\r\n/g, '\n'));
    expect(view.state.selection.main.head).toBe(view.state.doc.length);
    expect(screen.getByRole('tab', { name: 'YAML' }).getAttribute('aria-selected')).toBe('true');
  });
});
