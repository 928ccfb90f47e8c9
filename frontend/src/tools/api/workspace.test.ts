import { describe, expect, it } from 'vitest';
import { default_request, new_row, to_request_input } from './model';
import {
  default_workspace,
  is_unknown_version,
  restore_protected_values,
  split_protected_values,
  validate_workspace,
  with_environment_secrets,
  workspace_for_save,
  type StoredApiRequest,
} from './workspace';

const stored_request = (request: Record<string, unknown> = {}, extra: Record<string, unknown> = {}) => ({
  id: 'r1',
  name: 'one',
  folderId: 'f1',
  secretHeaderIndexes: [],
  request: { ...to_request_input(default_request('https://h')), ...request },
  ...extra,
});

describe('validate_workspace', () => {
  it.each([[null], [[]], [{ version: 2, collections: [], environments: [] }], [{ version: 1, collections: {}, environments: [] }], [{ version: '1', collections: [], environments: [] }]])(
    'refuses %j',
    (value) => {
      expect(validate_workspace(value)).toBeNull();
    },
  );

  it('keeps what is well formed and drops or mends the rest', () => {
    const workspace = validate_workspace({
      version: 1,
      collections: [
        {
          id: 'c1',
          name: 'C',
          folders: [{ id: 'f1', name: 'F' }, { id: 2, name: 'bad' }],
          requests: [
            stored_request(),
            stored_request({}, { id: 'r2', folderId: 'gone' }),
            stored_request({ timeout_seconds: '30' }, { id: 'r3' }),
            stored_request({ query: null }, { id: 'r4' }),
            { ...stored_request(), secretHeaderIndexes: undefined, id: 'r5' },
          ],
        },
        { id: 'c2', name: 'no lists', folders: 'x', requests: 'y' },
        { id: 'c3' },
      ],
      environments: [
        { id: 'e1', name: 'E', variables: [{ id: 'v1', key: 'k', value: 'v', enabled: true, secret: 'yes' }, { id: 'v2', key: 'k', value: 1, enabled: true }] },
        { id: 'e2', name: 'no variables' },
      ],
      activeEnvironmentId: 7,
    });
    expect(workspace?.collections.map((c) => [c.id, c.folders.map((f) => f.id), c.requests.map((r) => [r.id, r.folderId])])).toEqual([
      ['c1', ['f1'], [['r1', 'f1'], ['r2', null]]],
      ['c2', [], []],
    ]);
    expect(workspace?.environments).toEqual([{ id: 'e1', name: 'E', variables: [{ id: 'v1', key: 'k', value: 'v', enabled: true, secret: false }] }]);
    expect(workspace?.activeEnvironmentId).toBeNull();
  });

  it('tells a later version apart from a damaged file', () => {
    expect([is_unknown_version({ version: 2 }), is_unknown_version({ version: 1 }), is_unknown_version({ version: '2' }), is_unknown_version(null)]).toEqual([true, false, false, false]);
  });
});

describe('protected values', () => {
  it('splits tokens, passwords, proxies, sensitive headers and every cookie value out of the request', () => {
    const input = to_request_input({
      ...default_request('https://h'),
      headers: [new_row('Accept', 'application/json'), new_row('X-Api-Key', 'k1'), new_row(' authorization ', 'b'), new_row('Authorization', ''), new_row('X-Other', 'o')],
      cookies: [new_row('s', '1'), new_row('e', '')],
      authType: 'basic',
      authUsername: 'me',
      authPassword: 'pw',
      proxyUrl: 'http://u:p@127.0.0.1:7890',
    });
    const split = split_protected_values(input);
    expect(split.request.headers.map((h) => h.value)).toEqual(['application/json', '', '', '', 'o']);
    expect(split.secretHeaderIndexes).toEqual([1, 2]);
    expect(split.secretCookieIndexes).toEqual([0]);
    expect(JSON.stringify(split.values)).toBe('{"headers":{"1":"k1","2":"b"},"cookies":{"0":"1"},"authPassword":"pw","proxyUrl":"http://u:p@127.0.0.1:7890"}');
    expect([split.request.auth_username, split.request.auth_password, split.request.proxy_url, split.protected]).toEqual(['me', '', '', true]);
    expect(JSON.stringify(split.request)).not.toMatch(/k1|"pw"|u:p@/);

    const stored: StoredApiRequest = { id: 'r', name: 'n', folderId: null, request: split.request, secretHeaderIndexes: split.secretHeaderIndexes, secretCookieIndexes: split.secretCookieIndexes };
    expect(restore_protected_values(stored, JSON.parse(JSON.stringify(split.values)))).toEqual(input);
  });

  it('reports nothing protected for a plain request and restores empty values from a missing secret', () => {
    const input = to_request_input(default_request('https://h'));
    expect(split_protected_values(input).protected).toBe(false);
    const stored: StoredApiRequest = { id: 'r', name: 'n', folderId: null, request: { ...input, headers: [{ key: 'X-Api-Key', value: '', enabled: true }] }, secretHeaderIndexes: [0] };
    expect(restore_protected_values(stored, {}).headers[0].value).toBe('');
  });
});

describe('environments', () => {
  it('saves secret variables empty and takes them back from their secret', () => {
    const workspace = default_workspace('C', 'E', 'https://b');
    const environment = workspace.environments[0];
    environment.variables.push({ id: 'v2', key: 'token', value: 's3cret', enabled: true, secret: true });
    expect(JSON.stringify(workspace_for_save(workspace))).not.toContain('s3cret');
    expect(workspace_for_save(workspace).environments[0].variables.map((v) => v.value)).toEqual(['https://b', '']);
    expect(with_environment_secrets({ ...environment, variables: environment.variables.map((v) => ({ ...v, value: '' })) }, { v2: 'back' }).variables.map((v) => v.value)).toEqual(['', 'back']);
  });
});
