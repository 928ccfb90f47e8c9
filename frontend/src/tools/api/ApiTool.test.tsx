// @vitest-environment jsdom
// The workspace's load and save rules on the page, against a fake back end.
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { Fails, install_fake_shell } from '../../test-support/fake-shell';
import { LanguageProvider } from '../../i18n/LanguageProvider';
import { ApiTool } from './ApiTool';
import { default_request, new_row, to_request_input } from './model';

const shell = install_fake_shell('tool-api');

const settle = (ms = 30) => act(() => new Promise((ok) => setTimeout(ok, ms)));
const AFTER_SAVE_DELAY = 600;

/** Waits (in steps) until `check` holds; the save runs 350 ms after the last change. */
async function until(check: () => boolean) {
  for (let i = 0; i < 60 && !check(); i += 1) await settle(50);
}

function mount() {
  return render(
    <LanguageProvider>
      <ApiTool />
    </LanguageProvider>,
  );
}

const stored_workspace = () => ({
  version: 1,
  collections: [
    {
      id: 'c1',
      name: 'Mine',
      folders: [],
      requests: [
        {
          id: 'r1',
          name: 'keyed',
          folderId: null,
          request: to_request_input({ ...default_request('https://h.test/x'), headers: [new_row('X-Api-Key', '')] }),
          secretHeaderIndexes: [0],
          secretCookieIndexes: [],
        },
      ],
    },
  ],
  environments: [{ id: 'e1', name: 'Env', variables: [{ id: 'v1', key: 'token', value: '', enabled: true, secret: true }] }],
  activeEnvironmentId: 'e1',
});

beforeEach(() => {
  localStorage.setItem('pelda.language', 'zh-CN');
  shell.calls.length = 0;
  for (const key of Object.keys(shell.answers)) delete shell.answers[key];
});
afterEach(cleanup);

describe('workspace load', () => {
  it('saves the defaults of a first start', async () => {
    shell.answers.load_api_workspace = () => null;
    mount();
    await until(() => shell.args_of('save_api_workspace').length > 0);
    await settle(AFTER_SAVE_DELAY);
    const saved = shell.args_of('save_api_workspace').map((args) => args.workspace as Record<string, unknown>);
    expect(saved).toHaveLength(1);
    expect(saved[0].version).toBe(1);
    expect(screen.getByText('我的集合')).toBeTruthy();
  });

  it.each([
    ['a failed load', () => new Fails('API 工作区文件已损坏：bad'), 'API 工作区文件已损坏：bad'],
    ['a later version', () => ({ version: 2, collections: [], environments: [] }), null],
  ])('never replaces the stored workspace after %s', async (_, answer, toast) => {
    shell.answers.load_api_workspace = answer;
    mount();
    await settle(50);
    if (toast) expect(screen.getByRole('status').textContent).toBe(toast);
    fireEvent.click(screen.getByLabelText('新建集合'));
    fireEvent.change(screen.getByLabelText('名称'), { target: { value: 'more' } });
    fireEvent.click(screen.getByText('创建'));
    await settle(AFTER_SAVE_DELAY);
    expect(shell.args_of('save_api_workspace')).toEqual([]);
  });
});

describe('secrets that could not be read', () => {
  it('leaves an unreadable environment secret alone until a value is typed', async () => {
    shell.answers.load_api_workspace = stored_workspace;
    shell.answers.get_api_secret = () => new Fails('无法读取受保护凭据：locked');
    mount();
    await until(() => shell.args_of('save_api_workspace').length > 0);
    const environment_writes = () =>
      [...shell.args_of('set_api_secret'), ...shell.args_of('delete_api_secret')].filter((args) => args.key === 'environment:e1');
    expect(shell.args_of('save_api_workspace').length).toBeGreaterThan(0);
    expect(environment_writes()).toEqual([]);

    fireEvent.click(screen.getByLabelText('管理环境变量'));
    fireEvent.change(screen.getByLabelText('变量值'), { target: { value: 'typed' } });
    await until(() => shell.args_of('set_api_secret').length > 0);
    expect(environment_writes()).toEqual([{ key: 'environment:e1', value: '{"v1":"typed"}' }]);
    const last = shell.args_of('save_api_workspace').at(-1)?.workspace;
    expect(JSON.stringify(last)).not.toContain('typed');
  });

  it('opens a request with empty values and does not delete its secret on the next save', async () => {
    shell.answers.load_api_workspace = stored_workspace;
    shell.answers.get_api_secret = (args) => (args.key === 'request:r1' ? new Fails('locked') : null);
    mount();
    await settle(50);
    fireEvent.click(screen.getByText('keyed'));
    await settle(50);
    expect(screen.getByRole('status').textContent).toBe('受保护凭据暂时无法读取，已用空值打开请求');
    fireEvent.change(screen.getByLabelText('请求地址'), { target: { value: 'https://h.test/y' } });
    fireEvent.keyDown(screen.getByLabelText('请求地址'), { key: 's', ctrlKey: true });
    await settle(AFTER_SAVE_DELAY);
    expect(screen.getByRole('status').textContent).toBe('请求已保存到本机集合');
    expect(shell.args_of('delete_api_secret').filter((args) => args.key === 'request:r1')).toEqual([]);
    const saved = shell.args_of('save_api_workspace').at(-1)?.workspace as ReturnType<typeof stored_workspace>;
    expect(saved.collections[0].requests[0].request.url).toBe('https://h.test/y');
    expect(saved.collections[0].requests[0].secretHeaderIndexes).toEqual([0]);
  });
});
