// A pasted cURL command line becomes an edited request, and a request becomes a command line
// that a POSIX shell reads back as the same words.
import {
  is_json_text,
  new_form_row,
  new_row,
  type ApiRequestInput,
  type BodyType,
  type EditedRequest,
  type FormRow,
  type KeyValueRow,
} from './model';

/** The error of a failed conversion: a Chinese text, with its placeholder value when it has one. */
export class CurlError extends Error {
  constructor(
    readonly text: string,
    readonly args: readonly string[] = [],
  ) {
    super(text);
    this.name = 'CurlError';
  }
}

const DOUBLE_QUOTE_ESCAPES = new Set(['"', '\\', '$', '`']);

export function split_command_words(input: string): string[] {
  const text = input.replace(/[\\^]\r?\n/g, ' ').trim();
  const words: string[] = [];
  let word = '';
  let quote: '"' | "'" | null = null;
  for (let i = 0; i < text.length; i += 1) {
    const c = text[i];
    if (quote) {
      if (c === quote) quote = null;
      else if (quote === '"' && c === '\\' && i + 1 < text.length && DOUBLE_QUOTE_ESCAPES.has(text[i + 1])) {
        word += text[i + 1];
        i += 1;
      } else word += c;
      continue;
    }
    if (c === '"' || c === "'") {
      quote = c;
    } else if (/\s/.test(c)) {
      // An empty quoted part makes no word: words are made of characters only.
      if (word !== '') words.push(word);
      word = '';
    } else if (c === '\\' && i + 1 < text.length && /[\s"'\\]/.test(text[i + 1])) {
      word += text[i + 1];
      i += 1;
    } else word += c;
  }
  if (quote) throw new CurlError('cURL 命令存在未闭合的引号');
  if (word !== '') words.push(word);
  return words;
}

/** application/x-www-form-urlencoded pieces as rows: "+" is a space, empty pieces are skipped. */
export function parse_urlencoded(text: string): KeyValueRow[] {
  const decode = (part: string) => {
    const spaced = part.replace(/\+/g, ' ');
    try {
      return decodeURIComponent(spaced);
    } catch {
      return spaced;
    }
  };
  return text
    .split('&')
    .filter((piece) => piece !== '')
    .map((piece) => {
      const eq = piece.indexOf('=');
      return eq < 0 ? new_row(decode(piece), '') : new_row(decode(piece.slice(0, eq)), decode(piece.slice(eq + 1)));
    });
}

/** The URL without its query (the fragment kept), and the query's rows. */
export function split_url_query(url: string): { url: string; query: KeyValueRow[] } {
  const q = url.indexOf('?');
  // A "?" inside the fragment starts no query.
  const first_hash = url.indexOf('#');
  if (q < 0 || (first_hash >= 0 && first_hash < q)) return { url, query: [] };
  const hash = url.indexOf('#', q);
  const query = hash < 0 ? url.slice(q + 1) : url.slice(q + 1, hash);
  return { url: url.slice(0, q) + (hash < 0 ? '' : url.slice(hash)), query: parse_urlencoded(query) };
}

const SKIPPED_WITH_VALUE = new Set([
  '--connect-timeout', '--max-time', '--proxy', '-x', '--cert', '--key', '--cacert', '-A', '--user-agent', '-e', '--referer', '-o', '--output',
]);
const DATA_OPTIONS = ['-d', '--data', '--data-raw', '--data-binary', '--data-urlencode'];

export function parse_curl_command(text: string): EditedRequest {
  const words = split_command_words(text);
  if (words.length === 0 || !/^curl(\.exe)?$/i.test(words[0])) throw new CurlError('请输入以 curl 开头的命令');
  let method = 'GET';
  let method_given = false;
  let url: string | null = null;
  let get_mode = false;
  const headers: KeyValueRow[] = [];
  const data: string[] = [];
  const parts: FormRow[] = [];
  let auth: { type: 'none' | 'bearer' | 'basic'; token: string; user: string; password: string } = { type: 'none', token: '', user: '', password: '' };

  const add_header = (line: string) => {
    const colon = line.indexOf(':');
    if (colon > 0) headers.push(new_row(line.slice(0, colon).trim(), line.slice(colon + 1).trim()));
  };
  const add_part = (spec: string) => {
    const eq = spec.indexOf('=');
    if (eq <= 0) return;
    const value = spec.slice(eq + 1);
    parts.push(value.startsWith('@') ? new_form_row(spec.slice(0, eq), value.slice(1), 'file') : new_form_row(spec.slice(0, eq), value));
  };

  for (let i = 1; i < words.length; i += 1) {
    const word = words[i];
    const next = () => {
      if (i + 1 >= words.length) throw new CurlError('{0} 缺少参数', [word]);
      i += 1;
      return words[i];
    };
    const rest_after = (prefix: string) => (word.startsWith(prefix) ? word.slice(prefix.length) : null);
    let inline: string | null;
    if (word === '-X' || word === '--request') {
      method = next().toUpperCase();
      method_given = true;
    } else if ((inline = rest_after('--request=')) !== null || (word.startsWith('-X') && (inline = word.slice(2)) !== '')) {
      method = inline.toUpperCase();
      method_given = true;
    } else if (word === '-H' || word === '--header') add_header(next());
    else if ((inline = rest_after('--header=')) !== null) add_header(inline);
    else if (DATA_OPTIONS.includes(word)) data.push(next());
    else if (DATA_OPTIONS.some((option) => option.startsWith('--') && word.startsWith(`${option}=`))) data.push(word.slice(word.indexOf('=') + 1));
    else if (word === '-F' || word === '--form') add_part(next());
    else if ((inline = rest_after('--form=')) !== null) add_part(inline);
    else if (word === '-u' || word === '--user') {
      const value = next();
      const colon = value.indexOf(':');
      auth = { type: 'basic', token: '', user: colon < 0 ? value : value.slice(0, colon), password: colon < 0 ? '' : value.slice(colon + 1) };
    } else if (word === '-b' || word === '--cookie') headers.push(new_row('Cookie', next()));
    else if (word === '--url') url = next();
    else if ((inline = rest_after('--url=')) !== null) url = inline;
    else if (word === '-G' || word === '--get') get_mode = true;
    else if (SKIPPED_WITH_VALUE.has(word)) next();
    else if (!word.startsWith('-') && url === null) url = word;
  }
  if (url === null) throw new CurlError('cURL 命令中没有请求地址');

  const authorization = headers.findIndex((row) => row.key.toLowerCase() === 'authorization');
  if (authorization >= 0 && /^bearer /i.test(headers[authorization].value)) {
    auth = { type: 'bearer', token: headers[authorization].value.slice(7).trim(), user: '', password: '' };
    headers.splice(authorization, 1);
  }

  const split = split_url_query(url);
  const query = split.query;
  let body_type: BodyType = 'none';
  let body = '';
  let form: FormRow[] = [];
  if (parts.length > 0) {
    body_type = 'multipart';
    form = parts;
  } else if (data.length > 0 && get_mode) {
    query.push(...parse_urlencoded(data.join('&')));
  } else if (data.length > 0) {
    body = data.join('&');
    const content_type = headers.find((row) => row.key.toLowerCase() === 'content-type')?.value.toLowerCase() ?? '';
    if (is_json_text(body) || content_type.includes('json')) body_type = 'json';
    else if (content_type.includes('x-www-form-urlencoded') || body.split('&').every((piece) => piece.includes('='))) {
      body_type = 'form';
      form = parse_urlencoded(body).map((row) => ({ ...row, value_type: 'text' as const }));
    } else body_type = 'text';
  }
  if (!method_given && (body_type !== 'none' || data.length > 0) && !get_mode) method = 'POST';

  return {
    method,
    url: split.url,
    params: query.length ? query : [new_row()],
    headers: headers.length ? headers : [new_row('Accept', 'application/json')],
    cookies: [new_row()],
    proxyMode: 'none',
    proxyUrl: '',
    authType: auth.type,
    authToken: auth.token,
    authUsername: auth.user,
    authPassword: auth.password,
    bodyType: body_type,
    body,
    form: form.length ? form : [new_form_row()],
  };
}

/** One POSIX shell word: single quotes, each inner quote written as '\''. */
export function shell_quote(text: string): string {
  return `'${text.replace(/'/g, "'\\''")}'`;
}

const enabled_named = <T extends { key: string; enabled: boolean }>(rows: T[]) => rows.filter((row) => row.enabled && row.key !== '');

export function export_curl_command(input: ApiRequestInput): string {
  const query = enabled_named(input.query)
    .map((row) => `${encodeURIComponent(row.key)}=${encodeURIComponent(row.value)}`)
    .join('&');
  // The query goes before a fragment: after it, it would be part of the fragment.
  const hash = input.url.indexOf('#');
  const [address, fragment] = hash < 0 ? [input.url, ''] : [input.url.slice(0, hash), input.url.slice(hash)];
  const url = query ? `${address}${address.includes('?') ? '&' : '?'}${query}${fragment}` : input.url;
  // The method is quoted like the URL: it is typed by the user and reaches a shell.
  const lines = [`curl -X ${shell_quote(input.method.toUpperCase())} ${shell_quote(url)}`];
  const headers = enabled_named(input.headers);
  for (const row of headers) {
    if (input.body_type === 'multipart' && row.key.toLowerCase() === 'content-type' && row.value.toLowerCase().startsWith('multipart/form-data')) continue;
    lines.push(`  -H ${shell_quote(`${row.key}: ${row.value}`)}`);
  }
  const cookies = enabled_named(input.cookies).map((row) => `${row.key}=${row.value}`);
  if (cookies.length) lines.push(`  -H ${shell_quote(`Cookie: ${cookies.join('; ')}`)}`);
  if (input.auth_type === 'bearer') lines.push(`  -H ${shell_quote(`Authorization: Bearer ${input.auth_token}`)}`);
  else if (input.auth_type === 'basic') lines.push(`  -u ${shell_quote(`${input.auth_username}:${input.auth_password}`)}`);
  const form = enabled_named(input.form);
  switch (input.body_type) {
    case 'json':
      if (!headers.some((row) => row.key.toLowerCase() === 'content-type')) lines.push(`  -H ${shell_quote('Content-Type: application/json')}`);
      lines.push(`  --data-raw ${shell_quote(input.body)}`);
      break;
    case 'text':
      lines.push(`  --data-raw ${shell_quote(input.body)}`);
      break;
    case 'form':
      for (const row of form) lines.push(`  --data-urlencode ${shell_quote(`${row.key}=${row.value}`)}`);
      break;
    case 'multipart':
      for (const row of form) lines.push(`  -F ${shell_quote(`${row.key}=${row.value_type === 'file' ? '@' : ''}${row.value}`)}`);
      break;
    default:
      break;
  }
  return lines.join(' \\\n');
}
