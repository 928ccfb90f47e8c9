// An OpenAPI 3 or Swagger 2 document (JSON or YAML) becomes the requests of a new collection.
import { parse as parse_yaml } from 'yaml';
import type { ApiEntry, ApiFormEntry, ApiRequestInput } from './model';

type Json = Record<string, unknown>;

export interface ImportedRequest {
  name: string;
  folder: string | null;
  request: ApiRequestInput;
}

export interface ImportedCollection {
  name: string;
  folders: string[];
  requests: ImportedRequest[];
}

const METHODS = ['get', 'post', 'put', 'patch', 'delete', 'head', 'options', 'trace'];

const is_object = (value: unknown): value is Json => !!value && typeof value === 'object' && !Array.isArray(value);
const non_empty_text = (value: unknown): value is string => typeof value === 'string' && value !== '';
const strip_slash = (text: string) => (text.endsWith('/') ? text.slice(0, -1) : text);

/** JSON first, then YAML; null when neither reads it. */
export function parse_openapi_text(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    // not JSON: YAML below
  }
  try {
    return parse_yaml(text);
  } catch {
    return null;
  }
}

export function value_text(value: unknown): string {
  if (typeof value === 'string') return value;
  if (typeof value === 'number') return String(value);
  if (typeof value === 'boolean') return value ? 'true' : 'false';
  if (value === null) return 'null';
  if (Array.isArray(value)) return value.map((item) => (item === null || item === undefined ? '' : value_text(item))).join(',');
  if (typeof value === 'object') return '[object Object]';
  return '';
}

export function openapi_example_value(schema: unknown): unknown {
  if (!is_object(schema)) return '';
  if ('example' in schema) return schema.example;
  if ('default' in schema) return schema.default;
  if (schema.type === 'object' || is_object(schema.properties)) {
    const properties = is_object(schema.properties) ? schema.properties : {};
    return Object.fromEntries(Object.entries(properties).map(([name, property]) => [name, openapi_example_value(property)]));
  }
  if (schema.type === 'array') return [openapi_example_value(schema.items)];
  if (schema.type === 'integer' || schema.type === 'number') return 0;
  if (schema.type === 'boolean') return false;
  return '';
}

export function openapi_parameters(operation: Json, item: Json, location: string): ApiEntry[] {
  const entries = [item.parameters, operation.parameters].flatMap((list) => (Array.isArray(list) ? list : []));
  const taken = new Set<string>();
  const rows: ApiEntry[] = [];
  for (const entry of entries) {
    if (!is_object(entry) || entry.in !== location || !non_empty_text(entry.name) || taken.has(entry.name)) continue;
    taken.add(entry.name);
    const value = 'example' in entry ? value_text(entry.example) : is_object(entry.schema) ? value_text(openapi_example_value(entry.schema)) : '';
    rows.push({ key: entry.name, value, enabled: true });
  }
  return rows;
}

export function openapi_request_body(operation: Json): { body_type: string; body: string; form: ApiFormEntry[] } {
  const none = { body_type: 'none', body: '', form: [] };
  if (!is_object(operation.requestBody)) return none;
  const content = is_object(operation.requestBody.content) ? operation.requestBody.content : {};
  const json = content['application/json'];
  if (is_object(json)) {
    const value = 'example' in json ? json.example : openapi_example_value(json.schema);
    return { body_type: 'json', body: JSON.stringify(value ?? {}, null, 2), form: [] };
  }
  const urlencoded = content['application/x-www-form-urlencoded'];
  if (is_object(urlencoded) && is_object(urlencoded.schema)) {
    const properties = is_object(urlencoded.schema.properties) ? urlencoded.schema.properties : {};
    const form = Object.entries(properties).map(([name, property]) => ({
      key: name,
      value: value_text(openapi_example_value(property)),
      enabled: true,
      value_type: 'text',
    }));
    return { body_type: 'form', body: '', form };
  }
  const text_type = Object.keys(content).find((type) => type.startsWith('text/'));
  if (text_type !== undefined && is_object(content[text_type])) {
    const media = content[text_type] as Json;
    const value = 'example' in media ? media.example : openapi_example_value(media.schema);
    return { body_type: 'text', body: typeof value === 'string' ? value : '', form: [] };
  }
  return none;
}

function base_address(document: Json): string {
  if (Array.isArray(document.servers) && is_object(document.servers[0])) {
    const url = document.servers[0].url;
    return strip_slash(typeof url === 'string' ? url : '');
  }
  const scheme = Array.isArray(document.schemes) && non_empty_text(document.schemes[0]) ? document.schemes[0] : 'https';
  const host = typeof document.host === 'string' ? document.host : 'localhost';
  const base_path = typeof document.basePath === 'string' ? document.basePath : '';
  return strip_slash(`${scheme}://${host}${base_path}`);
}

/** `fallback_name` names a collection whose document has no title or name. */
export function import_openapi_document(document: unknown, fallback_name = 'OpenAPI 接口'): ImportedCollection | null {
  if (!is_object(document) || !is_object(document.paths)) return null;
  const base = base_address(document);
  const folders: string[] = [];
  const requests: ImportedRequest[] = [];
  for (const [path, item] of Object.entries(document.paths)) {
    if (!is_object(item)) continue;
    for (const [method, operation] of Object.entries(item)) {
      if (!METHODS.includes(method) || !is_object(operation)) continue;
      const folder = Array.isArray(operation.tags) ? (operation.tags.find((tag) => typeof tag === 'string') as string | undefined) ?? null : null;
      if (folder !== null && !folders.includes(folder)) folders.push(folder);
      const name = non_empty_text(operation.summary)
        ? operation.summary
        : non_empty_text(operation.operationId)
          ? operation.operationId
          : `${method.toUpperCase()} ${path}`;
      const body = openapi_request_body(operation);
      requests.push({
        name,
        folder,
        request: {
          method: method.toUpperCase(),
          url: base + path,
          query: openapi_parameters(operation, item, 'query'),
          headers: openapi_parameters(operation, item, 'header'),
          cookies: [],
          auth_type: 'none',
          auth_token: '',
          auth_username: '',
          auth_password: '',
          body_type: body.body_type,
          body: body.body,
          form: body.form,
          timeout_seconds: 30,
          proxy_mode: 'none',
          proxy_url: '',
        },
      });
    }
  }
  const info = is_object(document.info) ? document.info : {};
  const name = non_empty_text(info.title) ? info.title : non_empty_text(info.name) ? info.name : fallback_name;
  return { name, folders, requests };
}
