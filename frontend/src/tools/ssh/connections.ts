// The saved-connection list of the SSH page: fresh records, upserts, search and row texts.
import { random_uuid, type SshConnection } from '../../ipc';

export const CONNECTION_LIMIT = 200;

export function new_ssh_connection(): SshConnection {
  return {
    id: random_uuid(),
    name: '',
    host: '',
    port: 22,
    username: '',
    auth: 'password',
    private_key_path: null,
    credential_saved: false,
    initial_remote_path: null,
    connect_timeout_ms: 15000,
    last_used_at: null,
  };
}

/** Replaces the entry with the same id; a new one is appended and the list sorted by name. */
export function upsert_connection(list: readonly SshConnection[], saved: SshConnection, locale?: string): SshConnection[] {
  if (list.some((c) => c.id === saved.id)) return list.map((c) => (c.id === saved.id ? saved : c));
  const names = new Intl.Collator(locale);
  return [...list, saved].sort((a, b) => names.compare(a.name, b.name));
}

export function search_connections(list: readonly SshConnection[], search: string): SshConnection[] {
  const needle = search.trim().toLowerCase();
  return list.filter((c) => `${c.name} ${c.host} ${c.username}`.toLowerCase().includes(needle));
}

/** A typed timeout in seconds as stored milliseconds. */
export function timeout_ms(typed: string): number {
  const seconds = Number(typed);
  const ms = Number.isFinite(seconds) ? seconds * 1000 : 0;
  return Math.min(60000, Math.max(1000, ms));
}
