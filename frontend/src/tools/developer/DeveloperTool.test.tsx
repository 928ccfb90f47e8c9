// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeAll, describe, expect, it } from 'vitest';
import { deferred, install_fake_shell } from '../../test-support/fake-shell';
import { LanguageProvider } from '../../i18n/LanguageProvider';
import { DeveloperTool } from './DeveloperTool';

// Inside the desktop shell: its web view does not follow download links.
const shell = install_fake_shell('tool-developer');
beforeAll(() => localStorage.setItem('pelda.language', 'zh-CN'));
afterEach(cleanup);

const settle = () => act(() => new Promise((ok) => setTimeout(ok, 20)));
const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVQI12P4z8DAwMDAxMDAwMDAAAANHQEDasKb6QAAAABJRU5ErkJggg==';

function mount() {
  render(
    <LanguageProvider>
      <DeveloperTool />
    </LanguageProvider>,
  );
}

describe('DeveloperTool', () => {
  it('saves the decoded image through the save dialog and writes its bytes', async () => {
    shell.answers['plugin:dialog|save'] = () => '/home/u/dot.png';
    mount();
    fireEvent.click(screen.getByRole('button', { name: '编解码' }));
    fireEvent.click(screen.getByRole('button', { name: '图片 Base64' }));
    fireEvent.click(screen.getByRole('button', { name: 'Base64 解码' }));
    fireEvent.change(screen.getByLabelText('图片 Base64 输入'), { target: { value: `data:image/png;base64,${PNG}` } });
    fireEvent.click(screen.getByRole('button', { name: '解码并预览' }));
    fireEvent.click(screen.getByRole('link', { name: '下载图片' }));
    await settle();
    expect(shell.args_of('plugin:dialog|save')).toEqual([
      { options: { title: '下载图片', defaultPath: 'image.png', filters: [{ name: '图片', extensions: ['png'] }] } },
    ]);
    expect(shell.args_of('plugin:fs|write_file')).toEqual([{ path: '/home/u/dot.png', data: PNG }]);
    expect(screen.getByRole('status').textContent).toBe('图片已保存');
  });

  it('drops the digest when the algorithm or the input changes, a late one included', async () => {
    mount();
    fireEvent.click(screen.getByRole('button', { name: 'Hash' }));
    const output = () => (screen.getByLabelText('Hash 结果') as HTMLInputElement).value;
    fireEvent.change(screen.getByLabelText('Hash 输入'), { target: { value: 'abc' } });
    fireEvent.click(screen.getByRole('button', { name: '计算 Hash' }));
    await settle();
    expect(output()).toBe('ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad');
    fireEvent.click(screen.getByRole('button', { name: 'SHA-1' }));
    expect(output()).toBe('');
    fireEvent.click(screen.getByRole('button', { name: '计算 Hash' }));
    await settle();
    expect(output()).toBe('a9993e364706816aba3e25717850c26c9cd0d89d');
    const slow = deferred<ArrayBuffer>();
    const digest = crypto.subtle.digest.bind(crypto.subtle);
    crypto.subtle.digest = () => slow.promise;
    fireEvent.click(screen.getByRole('button', { name: '计算 Hash' }));
    fireEvent.change(screen.getByLabelText('Hash 输入'), { target: { value: 'abcd' } });
    slow.resolve(new Uint8Array([1]).buffer);
    await settle();
    crypto.subtle.digest = digest;
    expect(output()).toBe('');
  });

  it('shows neither values nor an error for an empty timestamp', () => {
    mount();
    fireEvent.click(screen.getByRole('button', { name: '时间戳' }));
    fireEvent.change(screen.getByLabelText('时间戳输入'), { target: { value: '' } });
    expect(document.querySelector('[data-value="seconds"]')).toBeNull();
    expect(screen.queryByRole('alert')).toBeNull();
  });
});
