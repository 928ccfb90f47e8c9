// The API workspace as the page keeps it: collections, environments, the active environment,
// and the split of sensitive values into the credential store so the workspace file never
// holds them.
import { random_uuid } from '../../ipc/preview';
import type { ApiRequestInput } from './model';

export interface ApiFolder {
  id: string;
  name: string;
}

export interface StoredApiRequest {
  id: string;
  name: string;
  folderId: string | null;
  request: ApiRequestInput;
  secretHeaderIndexes: number[];
  secretCookieIndexes?: number[];
}

export interface ApiCollection {
  id: string;
  name: string;
  folders: ApiFolder[];
  requests: StoredApiRequest[];
}

export interface ApiVariable {
  id: string;
  key: string;
  value: string;
  enabled: boolean;
  secret: boolean;
}

export interface ApiEnvironment {
  id: string;
  name: string;
  variables: ApiVariable[];
}

export interface ApiWorkspace {
  version: 1;
  collections: ApiCollection[];
  environments: ApiEnvironment[];
  activeEnvironmentId: string | null;
}

export interface ProtectedRequestValues {
  headers: Record<string, string>;
  cookies: Record<string, string>;
  authToken?: string;
  authPassword?: string;
  proxyUrl?: string;
}

export const request_secret_key = (id: string) => `request:${id}`;
export const environment_secret_key = (id: string) => `environment:${id}`;

type Json = Record<string, unknown>;
const is_object = (value: unknown): value is Json => !!value && typeof value === 'object' && !Array.isArray(value);
const is_text = (value: unknown): value is string => typeof value === 'string';
const list_of = (value: unknown): unknown[] => (Array.isArray(value) ? value : []);

/** A stored file of a later version than this page writes: shown as defaults, never replaced. */
export function is_unknown_version(value: unknown): boolean {
  return is_object(value) && typeof value.version === 'number' && value.version !== 1;
}

export function is_valid_stored_request(entry: unknown): entry is StoredApiRequest {
  if (!is_object(entry) || !is_text(entry.id) || !is_text(entry.name) || !Array.isArray(entry.secretHeaderIndexes)) return false;
  const request = entry.request;
  if (!is_object(request)) return false;
  const texts = ['method', 'url', 'auth_type', 'auth_token', 'auth_username', 'auth_password', 'body_type', 'body'];
  return (
    texts.every((name) => is_text(request[name])) &&
    ['query', 'headers', 'form'].every((name) => Array.isArray(request[name])) &&
    typeof request.timeout_seconds === 'number'
  );
}

export function validate_workspace(value: unknown): ApiWorkspace | null {
  if (!is_object(value) || value.version !== 1 || !Array.isArray(value.collections) || !Array.isArray(value.environments)) return null;
  const named = (item: unknown): item is Json & { id: string; name: string } => is_object(item) && is_text(item.id) && is_text(item.name);
  const collections = value.collections.filter(named).map((collection): ApiCollection => {
    const folders = list_of(collection.folders)
      .filter(named)
      .map((folder) => ({ id: folder.id, name: folder.name }));
    const folder_ids = new Set(folders.map((folder) => folder.id));
    const requests = list_of(collection.requests)
      .filter(is_valid_stored_request)
      .map((request) => ({
        ...request,
        folderId: is_text(request.folderId) && folder_ids.has(request.folderId) ? request.folderId : null,
      }));
    return { id: collection.id, name: collection.name, folders, requests };
  });
  const environments = value.environments
    .filter((item): item is Json & { id: string; name: string; variables: unknown[] } => named(item) && Array.isArray(item.variables))
    .map((environment): ApiEnvironment => ({
      id: environment.id,
      name: environment.name,
      variables: environment.variables
        .filter((v): v is Json => is_object(v) && is_text(v.id) && is_text(v.key) && is_text(v.value) && typeof v.enabled === 'boolean')
        .map((v) => ({ id: v.id as string, key: v.key as string, value: v.value as string, enabled: v.enabled as boolean, secret: v.secret === true })),
    }));
  return {
    version: 1,
    collections,
    environments,
    activeEnvironmentId: is_text(value.activeEnvironmentId) ? value.activeEnvironmentId : null,
  };
}

export function new_variable(key = '', value = ''): ApiVariable {
  return { id: random_uuid(), key, value, enabled: true, secret: false };
}

export function default_workspace(collection_name: string, environment_name: string, base_url: string): ApiWorkspace {
  const environment: ApiEnvironment = { id: random_uuid(), name: environment_name, variables: [new_variable('baseUrl', base_url)] };
  return {
    version: 1,
    collections: [{ id: random_uuid(), name: collection_name, folders: [], requests: [] }],
    environments: [environment],
    activeEnvironmentId: environment.id,
  };
}

/** The stored environment id when it still names one, else the first environment, else none. */
export function choose_active_environment(environments: ApiEnvironment[], stored: string | null): string | null {
  if (stored !== null && environments.some((environment) => environment.id === stored)) return stored;
  return environments[0]?.id ?? null;
}

/** The variables that placeholders take: enabled, with a key. */
export function active_variables(environment: ApiEnvironment | undefined): Map<string, string> {
  const map = new Map<string, string>();
  for (const variable of environment?.variables ?? []) if (variable.enabled && variable.key !== '') map.set(variable.key, variable.value);
  return map;
}

/** The saved form: every secret variable's value emptied. */
export function workspace_for_save(workspace: ApiWorkspace): ApiWorkspace {
  return {
    version: 1,
    collections: workspace.collections,
    environments: workspace.environments.map((environment) => ({
      ...environment,
      variables: environment.variables.map((variable) => (variable.secret ? { ...variable, value: '' } : variable)),
    })),
    activeEnvironmentId: workspace.activeEnvironmentId,
  };
}

/** Variable id to value of the secret variables that hold a value. */
export function environment_secrets(environment: ApiEnvironment): Record<string, string> {
  const values: Record<string, string> = {};
  for (const variable of environment.variables) if (variable.secret && variable.value !== '') values[variable.id] = variable.value;
  return values;
}

export function with_environment_secrets(environment: ApiEnvironment, values: Record<string, unknown>): ApiEnvironment {
  return {
    ...environment,
    variables: environment.variables.map((variable) =>
      variable.secret ? { ...variable, value: typeof values[variable.id] === 'string' ? (values[variable.id] as string) : '' } : variable,
    ),
  };
}

/** A secret's stored JSON text as an object; null (no secret) is an empty object, anything unreadable throws. */
export function parse_secret_object(text: string | null): Record<string, unknown> {
  if (text === null) return {};
  const value: unknown = JSON.parse(text);
  if (!is_object(value)) throw new Error('not an object');
  return value;
}

const PROTECTED_HEADERS = new Set(['authorization', 'proxy-authorization', 'x-api-key', 'api-key', 'x-auth-token', 'cookie']);

// Header names are matched trimmed: the back end sends the trimmed name, so " Authorization" is
// the same header and must not land in the workspace file.
export const is_protected_header = (key: string) => PROTECTED_HEADERS.has(key.trim().toLowerCase());

export interface SplitRequest {
  request: ApiRequestInput;
  secretHeaderIndexes: number[];
  secretCookieIndexes: number[];
  values: ProtectedRequestValues;
  /** True when any value went into `values`. */
  protected: boolean;
}

export function split_protected_values(input: ApiRequestInput): SplitRequest {
  const values: ProtectedRequestValues = { headers: {}, cookies: {} };
  const secretHeaderIndexes: number[] = [];
  const secretCookieIndexes: number[] = [];
  const headers = input.headers.map((row, index) => {
    if (!is_protected_header(row.key) || row.value === '') return row;
    values.headers[String(index)] = row.value;
    secretHeaderIndexes.push(index);
    return { ...row, value: '' };
  });
  const cookies = input.cookies.map((row, index) => {
    if (row.value === '') return row;
    values.cookies[String(index)] = row.value;
    secretCookieIndexes.push(index);
    return { ...row, value: '' };
  });
  if (input.auth_token !== '') values.authToken = input.auth_token;
  if (input.auth_password !== '') values.authPassword = input.auth_password;
  if (input.proxy_url !== '') values.proxyUrl = input.proxy_url;
  const request: ApiRequestInput = {
    ...input,
    headers,
    cookies,
    auth_token: '',
    auth_password: '',
    proxy_url: '',
  };
  const any = secretHeaderIndexes.length > 0 || secretCookieIndexes.length > 0 || values.authToken !== undefined || values.authPassword !== undefined || values.proxyUrl !== undefined;
  return { request, secretHeaderIndexes, secretCookieIndexes, values, protected: any };
}

/** The stored request with its protected values put back from the secret's object. */
export function restore_protected_values(stored: StoredApiRequest, values: Record<string, unknown>): ApiRequestInput {
  const text = (value: unknown) => (typeof value === 'string' ? value : '');
  const headers = is_object(values.headers) ? values.headers : {};
  const cookies = is_object(values.cookies) ? values.cookies : {};
  const header_slots = new Set(stored.secretHeaderIndexes);
  const cookie_slots = new Set(stored.secretCookieIndexes ?? []);
  const request = stored.request;
  return {
    ...request,
    headers: request.headers.map((row, index) => (header_slots.has(index) ? { ...row, value: text(headers[String(index)]) } : row)),
    cookies: list_of(request.cookies).map((row, index) =>
      cookie_slots.has(index) ? { ...(row as ApiRequestInput['cookies'][number]), value: text(cookies[String(index)]) } : row,
    ) as ApiRequestInput['cookies'],
    auth_token: text(values.authToken),
    auth_password: text(values.authPassword),
    proxy_url: text(values.proxyUrl),
  };
}
