// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from 'vitest';
import {
  delete_markdown_draft,
  get_api_secret,
  invoke,
  is_desktop,
  list_markdown_drafts,
  load_api_workspace,
  load_database_connections,
  open_tool_window,
  PreviewModeError,
  save_api_workspace,
  save_markdown_draft,
  set_api_secret,
  set_database_password,
  get_database_password,
  format_shortcut_label,
  to_asset_url,
  open_dialog,
} from './index';
import { PREVIEW_DRAFTS_KEY, PREVIEW_WORKSPACE_KEY } from './preview';

beforeEach(() => localStorage.clear());

describe('preview mode', () => {
  it('has no desktop and rejects commands without a preview behaviour', async () => {
    expect(is_desktop()).toBe(false);
    await expect(open_tool_window('json')).rejects.toBeInstanceOf(PreviewModeError);
    await expect(invoke('ssh_connect', {})).rejects.toBeInstanceOf(PreviewModeError);
    await expect(open_dialog({})).rejects.toBeInstanceOf(PreviewModeError);
  });

  it('stores a draft without id first with a 32-hex id, and saving it again moves it to the front once', async () => {
    await save_markdown_draft('aaaa', 'old', 'x');
    const id = await save_markdown_draft(null, 'Title', 'Body');
    expect(id).toMatch(/^[0-9a-f]{32}$/);
    let drafts = (await list_markdown_drafts()) as Array<{ record_id: string; data: { title: string } }>;
    expect(drafts.map((d) => d.record_id)).toEqual([id, 'aaaa']);
    await save_markdown_draft('aaaa', 'new', 'y');
    await save_markdown_draft(id, 'Title 2', 'Body');
    drafts = (await list_markdown_drafts()) as typeof drafts;
    expect(drafts.map((d) => [d.record_id, d.data.title])).toEqual([
      [id, 'Title 2'],
      ['aaaa', 'new'],
    ]);
    await delete_markdown_draft('aaaa');
    expect(((await list_markdown_drafts()) as unknown[]).length).toBe(1);
  });

  it('rejects a draft list that is not JSON, and reads a missing one as empty', async () => {
    expect(await list_markdown_drafts()).toEqual([]);
    localStorage.setItem(PREVIEW_DRAFTS_KEY, '{broken');
    await expect(list_markdown_drafts()).rejects.toBeInstanceOf(SyntaxError);
  });

  it('keeps the workspace in storage and reads damaged content as no workspace', async () => {
    expect(await load_api_workspace()).toBeNull();
    await save_api_workspace({ collections: [1] });
    expect(await load_api_workspace()).toEqual({ collections: [1] });
    localStorage.setItem(PREVIEW_WORKSPACE_KEY, 'not json');
    expect(await load_api_workspace()).toBeNull();
  });

  it('keeps API secrets in page memory only', async () => {
    await set_api_secret('request:1', 's3cret');
    expect(await get_api_secret('request:1')).toBe('s3cret');
    expect(JSON.stringify({ ...localStorage })).not.toContain('s3cret');
    expect(await get_api_secret('missing')).toBeNull();
  });

  it('answers the database lists with nothing and stores no password', async () => {
    expect(await load_database_connections()).toBeNull();
    await set_database_password('c1', 'pw');
    expect(await get_database_password('c1')).toBeNull();
  });
});

describe('labels', () => {
  it.each([
    ['Ctrl/Cmd + S', 'Ctrl + S'],
    ['保存 (Ctrl/Cmd + S) · Ctrl/Cmd+Enter', '保存 (Ctrl + S) · Ctrl+Enter'],
    ['Alt + F4', 'Alt + F4'],
  ])('format_shortcut_label(%j)', (text, label) => {
    expect(format_shortcut_label(text)).toBe(label);
  });

  it('turns a local path into an address of the file scheme', () => {
    expect(to_asset_url('/home/u/My Docs/a#1.png')).toBe('asset://localhost/%2Fhome%2Fu%2FMy%20Docs%2Fa%231.png');
    expect(to_asset_url('/tmp/x.png', 'pelda-asset')).toBe('pelda-asset://localhost/%2Ftmp%2Fx.png');
  });
});
