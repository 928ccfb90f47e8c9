import { describe, expect, it } from 'vitest';
import type { SshConnection } from '../../ipc';
import { new_ssh_connection, search_connections, timeout_ms, upsert_connection } from './connections';

const named = (id: string, name: string, extra: Partial<SshConnection> = {}): SshConnection => ({ ...new_ssh_connection(), id, name, ...extra });

describe('connections', () => {
  it('replaces in place, appends new ones and sorts then', () => {
    const list = [named('1', 'b'), named('2', 'a')];
    expect(upsert_connection(list, named('1', 'z')).map((c) => c.name)).toEqual(['z', 'a']);
    expect(upsert_connection(list, named('3', 'c'), 'en').map((c) => c.id)).toEqual(['2', '1', '3']);
  });

  it('searches name, host and user name together, lower-cased', () => {
    const list = [named('1', 'Prod', { host: 'db.example', username: 'root' }), named('2', 'dev', { host: 'x', username: 'Deploy' })];
    expect(search_connections(list, ' PROD ').map((c) => c.id)).toEqual(['1']);
    expect(search_connections(list, 'deploy').map((c) => c.id)).toEqual(['2']);
    expect(search_connections(list, 'prod db').map((c) => c.id)).toEqual(['1']);
    expect(search_connections(list, '')).toHaveLength(2);
  });

  it.each([
    ['', 1000],
    ['5', 5000],
    ['90', 60000],
    ['0.2', 1000],
  ])('timeout %j stores %i ms', (typed, ms) => {
    expect(timeout_ms(typed)).toBe(ms);
  });

  it('makes fresh records with the defaults', () => {
    const a = new_ssh_connection();
    expect(a).toMatchObject({ port: 22, auth: 'password', connect_timeout_ms: 15000, credential_saved: false, last_used_at: null });
    expect(a.id).toMatch(/^[0-9a-f-]{36}$/);
    expect(new_ssh_connection().id).not.toBe(a.id);
  });
});
