// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, Fails, install_fake_shell } from '../test-support/fake-shell';
import { LanguageProvider } from '../i18n/LanguageProvider';
import { AccountProvider } from '../account/AccountProvider';
import { MessageButton } from './MessageCentre';
import { badge_text, count_from_event, has_next_page, read_page, read_selection } from './messages';

const shell = install_fake_shell('main');

describe('message rules', () => {
  it.each([
    [0, ''],
    [5, '5'],
    [99, '99'],
    [100, '99+'],
    [150, '99+'],
  ])('an unread count of %i shows the badge %j', (count, text) => {
    expect(badge_text(count)).toBe(text);
  });

  it.each([
    [0, 50, true],
    [25, 50, false],
    [0, 25, false],
    [0, 26, true],
    [25, 0, false],
  ])('at offset %i of %i messages there is a next page: %s', (offset, total, next) => {
    expect(has_next_page(offset, total)).toBe(next);
  });

  it.each([
    [{ owner: 42, unread: 3 }, 3],
    [{ owner: 42, unread: 0 }, 0],
    [{ owner: 41, unread: 3 }, null],
    [{ owner: '42', unread: 3 }, null],
    [{ owner: 42, unread: -1 }, null],
    [{ owner: 42, unread: 2.5 }, null],
    [{ owner: 42, unread: null }, null],
    [42, null],
  ])('the count event %j gives owner 42 the count %j', (payload, count) => {
    expect(count_from_event(payload, 42)).toBe(count);
  });

  it('marks all up to the page that was shown, and 0 / null where the page has no marks', () => {
    const page = read_page({ items: [], total: 0, unread: 2, latest_id: 77, snapshot_at: '2026-12-15T08:00:00Z' });
    expect(read_selection(null, page)).toEqual({ messageId: null, throughId: 77, throughTime: '2026-12-15T08:00:00Z' });
    expect(read_selection(null, read_page({ items: [], total: 0, unread: 2 }))).toEqual({ messageId: null, throughId: 0, throughTime: null });
    const one = { id: 5, kind: 'announcement', title: '', body: '', published_at: '', read: false };
    expect(read_selection(one, page)).toEqual({ messageId: 5, throughId: null, throughTime: null });
  });
});

// A mailbox of the fake service: ids n..1, newest first; `unread` ids listed.
function mailbox(total: number, unread_ids: Set<number>) {
  return (args: Record<string, unknown>) => {
    const offset = Number(args.offset);
    const ids = Array.from({ length: total }, (_, i) => total - i).slice(offset, offset + 25);
    return {
      items: ids.map((id) => ({
        id,
        kind: 'announcement',
        title: `Title ${id}`,
        body: `Body ${id}`,
        published_at: '2026-12-01T10:00:00Z',
        read: !unread_ids.has(id),
      })),
      total,
      unread: unread_ids.size,
      latest_id: total,
      snapshot_at: '2026-12-15T08:00:00Z',
    };
  };
}

function account(user_id: number | null) {
  return { status: user_id === null ? 'guest' : 'authenticated', config: {}, pending: false, user_id, packaged: false };
}

function mount() {
  render(
    <LanguageProvider>
      <AccountProvider>
        <MessageButton />
      </AccountProvider>
    </LanguageProvider>,
  );
}

const settle = (ms = 30) => act(() => new Promise((ok) => setTimeout(ok, ms)));
const button = () => screen.getByRole('button', { name: '消息中心' });
const lists = () => shell.args_of('messages_list');
const dialog = () => screen.getByRole('dialog');
const entries = () => [...dialog().querySelectorAll('[data-message-id]')].map((node) => Number(node.getAttribute('data-message-id')));
const pager = (name: string) => within(dialog()).getByRole('button', { name }) as HTMLButtonElement;

async function open_dialog() {
  fireEvent.click(button());
  await settle();
}

beforeEach(() => {
  localStorage.setItem('pelda.language', 'zh-CN');
  shell.calls.length = 0;
  for (const key of Object.keys(shell.answers)) delete shell.answers[key];
  shell.answers.account_snapshot = () => account(42);
  window.history.replaceState(null, '', '/');
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('message centre', () => {
  it('shows 150 unread messages as 99+ with the full count in its label', async () => {
    shell.answers.messages_list = mailbox(150, new Set(Array.from({ length: 150 }, (_, i) => i + 1)));
    mount();
    await settle();
    expect(lists()).toEqual([{ owner: 42, offset: 0 }]);
    const badge = within(button()).getByText('99+');
    expect(badge.getAttribute('aria-label')).toBe('150 条未读消息');
    await open_dialog();
    expect(within(dialog()).getByText('150 条未读消息')).toBeTruthy();
  });

  it('pages by 25 and stops at the last page', async () => {
    shell.answers.messages_list = mailbox(50, new Set());
    mount();
    await settle();
    await open_dialog();
    expect(entries()).toHaveLength(25);
    expect(within(dialog()).getByText('共 50 条消息')).toBeTruthy();
    expect(pager('上一页消息').disabled).toBe(true);
    fireEvent.click(pager('下一页消息'));
    await settle();
    expect(lists().at(-1)).toEqual({ owner: 42, offset: 25 });
    expect(entries()[0]).toBe(25);
    expect(dialog().querySelector('.message-page-number')?.textContent).toBe('2');
    expect(pager('下一页消息').disabled).toBe(true);
    fireEvent.click(pager('上一页消息'));
    await settle();
    expect(lists().at(-1)).toEqual({ owner: 42, offset: 0 });
    expect(entries()[0]).toBe(50);
  });

  it('reopening on the first page during a running load of the second shows the first page', async () => {
    const fill = mailbox(50, new Set());
    shell.answers.messages_list = fill;
    mount();
    await settle();
    await open_dialog();
    fireEvent.click(pager('下一页消息'));
    await settle();
    fireEvent.keyDown(dialog(), { key: 'Escape' });
    const slow = deferred();
    shell.answers.messages_list = () => slow.promise;
    act(() => {
      window.dispatchEvent(new Event('focus'));
    });
    await settle(0);
    expect(lists().at(-1)).toEqual({ owner: 42, offset: 25 });
    shell.answers.messages_list = fill;
    await open_dialog();
    expect(lists().at(-1)).toEqual({ owner: 42, offset: 0 });
    slow.resolve(fill({ offset: 25 }));
    await settle();
    expect(entries()[0]).toBe(50);
    expect(dialog().querySelector('.message-page-number')?.textContent).toBe('1');
  });

  it('opening an unread message marks it alone; marking all uses the shown page', async () => {
    const unread = new Set([50, 49]);
    const list = mailbox(50, unread);
    shell.answers.messages_list = list;
    shell.answers.messages_read = (args) => {
      if (args.messageId !== null) unread.delete(Number(args.messageId));
      else unread.clear();
      return null;
    };
    mount();
    await settle();
    await open_dialog();
    fireEvent.click(within(dialog()).getByText('Title 48'));
    await settle();
    expect(shell.args_of('messages_read')).toEqual([]);
    fireEvent.click(within(dialog()).getByText('Title 50'));
    await settle();
    expect(shell.args_of('messages_read')).toEqual([{ owner: 42, messageId: 50, throughId: null, throughTime: null }]);
    expect(within(button()).getByText('1')).toBeTruthy();
    const before = lists().length;
    fireEvent.click(within(dialog()).getByRole('button', { name: '全部已读' }));
    await settle();
    expect(shell.args_of('messages_read')[1]).toEqual({ owner: 42, messageId: null, throughId: 50, throughTime: '2026-12-15T08:00:00Z' });
    expect(lists().length).toBe(before + 1);
    expect(within(button()).queryByText(/\d/)).toBeNull();
    expect((within(dialog()).getByRole('button', { name: '全部已读' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('shows an accepted marking at once, while the list is still being asked for again', async () => {
    const unread = new Set([3, 2, 1]);
    const list = mailbox(3, unread);
    shell.answers.messages_list = list;
    shell.answers.messages_read = (args) => {
      if (args.messageId !== null) unread.delete(Number(args.messageId));
      else unread.clear();
      // The back end's count event of the next list comes before that list's answer.
      shell.answers.messages_list = () => {
        shell.emit('messages-count', { owner: 42, unread: unread.size });
        return relist.promise;
      };
      return null;
    };
    let relist = deferred();
    const unread_entries = () => dialog().querySelectorAll('[data-message-id].is-unread').length;
    mount();
    await settle();
    await open_dialog();
    fireEvent.click(within(dialog()).getByText('Title 3'));
    await settle();
    expect(within(button()).getByText('2')).toBeTruthy();
    expect(unread_entries()).toBe(2);
    relist.resolve(list({ offset: 0 }));
    await settle();
    shell.answers.messages_list = list;
    relist = deferred();
    fireEvent.click(within(dialog()).getByRole('button', { name: '全部已读' }));
    await settle();
    expect(within(button()).queryByText(/\d/)).toBeNull();
    expect(unread_entries()).toBe(0);
  });

  it.each([
    ['list', '消息读取失败，请检查网络后重试。'],
    ['read', '已读状态保存失败，请重试。'],
  ])('a failed %s shows %s, and 重试 loads again', async (which, text) => {
    shell.answers.messages_list = which === 'list' ? () => new Fails('network') : mailbox(3, new Set([3]));
    shell.answers.messages_read = () => new Fails('401');
    mount();
    await settle();
    await open_dialog();
    if (which === 'read') fireEvent.click(within(dialog()).getByText('Title 3'));
    await settle();
    expect(within(dialog()).getByRole('alert').textContent).toContain(text);
    shell.answers.messages_list = mailbox(3, new Set());
    fireEvent.click(within(dialog()).getByRole('button', { name: '重试' }));
    await settle();
    expect(within(dialog()).queryByRole('alert')).toBeNull();
  });

  it('follows the count and update events of its own user only', async () => {
    const unread = new Set([1, 2]);
    shell.answers.messages_list = mailbox(2, unread);
    mount();
    await settle();
    act(() => shell.emit('messages-count', { owner: 42, unread: 7 }));
    expect(within(button()).getByText('7')).toBeTruthy();
    act(() => shell.emit('messages-count', { owner: 5, unread: 9 }));
    act(() => shell.emit('messages-count', { owner: 42, unread: -2 }));
    expect(within(button()).getByText('7')).toBeTruthy();
    const before = lists().length;
    act(() => shell.emit('messages-updated', 5));
    await settle();
    expect(lists().length).toBe(before);
    act(() => shell.emit('messages-updated', 42));
    await settle();
    expect(lists().length).toBe(before + 1);
    expect(within(button()).getByText('2')).toBeTruthy();
  });

  it('starts afresh when the signed-in user changes', async () => {
    shell.answers.messages_list = (args) => mailbox(3, args.owner === 42 ? new Set([1, 2, 3]) : new Set())(args);
    mount();
    await settle();
    await open_dialog();
    expect(within(button()).getByText('3')).toBeTruthy();
    act(() => shell.emit('account-updated', account(43)));
    await settle();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(lists().at(-1)).toEqual({ owner: 43, offset: 0 });
    expect(within(button()).queryByText(/\d/)).toBeNull();
  });

  it('asks a guest to sign in and never lists', async () => {
    shell.answers.account_snapshot = () => account(null);
    mount();
    await settle();
    fireEvent.click(button());
    expect(await screen.findByRole('heading', { name: '手机登录' })).toBeTruthy();
    expect(lists()).toEqual([]);
  });

  it('closes on Escape or a press on the backdrop and gives the focus back', async () => {
    shell.answers.messages_list = mailbox(1, new Set());
    mount();
    await settle();
    button().focus();
    await open_dialog();
    expect(document.activeElement).toBe(dialog());
    fireEvent.keyDown(dialog(), { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.activeElement).toBe(button());
    await open_dialog();
    fireEvent.mouseDown(dialog());
    expect(screen.queryByRole('dialog')).not.toBeNull();
    fireEvent.mouseDown(dialog().parentElement!);
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('polls a tool window only while it has the focus or the dialog is open', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    window.history.replaceState(null, '', '/?tool=json');
    const focused = vi.spyOn(document, 'hasFocus').mockReturnValue(false);
    shell.answers.messages_list = mailbox(1, new Set());
    mount();
    await settle();
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    await settle();
    expect(lists()).toHaveLength(1);
    focused.mockReturnValue(true);
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    await settle();
    expect(lists()).toHaveLength(2);
    focused.mockReturnValue(false);
    await open_dialog();
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    await settle();
    expect(lists()).toHaveLength(3);
  });
});
