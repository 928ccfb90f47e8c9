import type { MessageItem, MessagePage, ReadSelection } from '../ipc';

export const PAGE_SIZE = 25;
export const MESSAGE_POLL_MS = 60_000;

function is_object(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function is_count(value: unknown): value is number {
  return typeof value === 'number' && Number.isInteger(value) && value >= 0;
}

/** A list answer as the page uses it; `unread` is null when the answer carries no usable count. */
export type HeldPage = Omit<MessagePage, 'unread'> & { unread: number | null };

/** Reads a list answer; null when it is not a page at all. Items without an id are left out. */
export function read_page(value: unknown): HeldPage | null {
  if (!is_object(value)) return null;
  const items: MessageItem[] = (Array.isArray(value.items) ? value.items : []).filter(is_object).flatMap((item) =>
    typeof item.id === 'number'
      ? [
          {
            id: item.id,
            kind: typeof item.kind === 'string' ? item.kind : '',
            title: typeof item.title === 'string' ? item.title : '',
            body: typeof item.body === 'string' ? item.body : '',
            published_at: typeof item.published_at === 'string' ? item.published_at : '',
            read: item.read === true,
          },
        ]
      : [],
  );
  return {
    items,
    total: is_count(value.total) ? value.total : items.length,
    unread: is_count(value.unread) ? value.unread : null,
    latest_id: typeof value.latest_id === 'number' ? value.latest_id : null,
    snapshot_at: typeof value.snapshot_at === 'string' ? value.snapshot_at : null,
  };
}

/** The badge text: nothing for 0, "99+" above 99. */
export function badge_text(count: number): string {
  if (count <= 0) return '';
  return count > 99 ? '99+' : String(count);
}

export function previous_offset(offset: number): number {
  return Math.max(0, offset - PAGE_SIZE);
}

export function has_next_page(offset: number, total: number): boolean {
  return offset + PAGE_SIZE < total;
}

export function page_number(offset: number): number {
  return Math.floor(offset / PAGE_SIZE) + 1;
}

/**
 * One message by its id, or, without one, everything up to the newest message of the page that
 * was shown, so that messages which arrived after it stay unread.
 */
export function read_selection(message: MessageItem | null, page: HeldPage | null): ReadSelection {
  if (message) return { messageId: message.id, throughId: null, throughTime: null };
  return { messageId: null, throughId: page?.latest_id ?? 0, throughTime: page?.snapshot_at ?? null };
}

/**
 * The held page once the service accepted a marking: the messages it covers are read. The list is
 * asked for again after a marking, but the count events of that request can arrive before its
 * answer, and the badge must never say less than the list shows.
 */
export function mark_held(page: HeldPage, selection: ReadSelection): HeldPage {
  const covered = (item: MessageItem) =>
    selection.messageId !== null ? item.id === selection.messageId : item.id <= (selection.throughId ?? 0);
  return { ...page, items: page.items.map((item) => (!item.read && covered(item) ? { ...item, read: true } : item)) };
}

/** The unread count a `messages-count` event gives the current owner, or null when it is not for them or not a count. */
export function count_from_event(payload: unknown, owner: number | null): number | null {
  if (owner === null || !is_object(payload) || payload.owner !== owner) return null;
  return is_count(payload.unread) ? payload.unread : null;
}

/** The publication time in the locale's date and time format; a text that is no time is shown as it is. */
export function format_published(published_at: string, locale: string): string {
  const time = new Date(published_at);
  if (!published_at || Number.isNaN(time.getTime())) return published_at;
  return time.toLocaleString(locale, { dateStyle: 'medium', timeStyle: 'short' });
}
