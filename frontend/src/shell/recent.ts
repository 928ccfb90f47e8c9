import { read_setting, write_setting } from '../lib/storage';

export const RECENT_KEY = 'pelda.recent-tools';
const RECENT_LIMIT = 6;

export function parse_recent(text: string | null): string[] {
  if (text === null) return [];
  try {
    const value: unknown = JSON.parse(text);
    if (!Array.isArray(value)) return [];
    return value.filter((item): item is string => typeof item === 'string').slice(0, RECENT_LIMIT);
  } catch {
    return [];
  }
}

export function push_recent(list: readonly string[], id: string): string[] {
  return [id, ...list.filter((item) => item !== id)].slice(0, RECENT_LIMIT);
}

export function read_recent(): string[] {
  return parse_recent(read_setting(RECENT_KEY));
}

export function store_recent(list: readonly string[]): void {
  write_setting(RECENT_KEY, JSON.stringify(list));
}
