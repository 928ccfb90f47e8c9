import { execFileSync } from 'node:child_process';
import { describe, expect, it } from 'vitest';
import { CurlError, export_curl_command, parse_curl_command, split_command_words, split_url_query } from './curl';
import { default_request, new_form_row, new_row, to_request_input } from './model';

const rows = (list: { key: string; value: string }[]) => list.map(({ key, value }) => [key, value]);

function failure(text: string): [string, readonly string[]] {
  try {
    parse_curl_command(text);
  } catch (error) {
    if (error instanceof CurlError) return [error.text, error.args];
    throw error;
  }
  throw new Error('parsed');
}

describe('split_command_words', () => {
  it.each([
    ['curl -H "a: \\"b\\"" x', ['curl', '-H', 'a: "b"', 'x']],
    ["curl 'it'\\''s' x", ['curl', "it's", 'x']],
    ['curl a\\ b "" c', ['curl', 'a b', 'c']],
    ['curl \\\n  -X POST ^\r\n  x', ['curl', '-X', 'POST', 'x']],
    ["curl 'a\\nb' \"$\\$x\"", ['curl', 'a\\nb', '$$x']],
  ])('%j', (text, words) => {
    expect(split_command_words(text)).toEqual(words);
  });

  it('refuses an open quote', () => {
    expect(() => split_command_words("curl 'x")).toThrow('cURL 命令存在未闭合的引号');
  });
});

describe('split_url_query', () => {
  it.each([
    ['https://h/p?x=1&y=2#top', 'https://h/p#top', [['x', '1'], ['y', '2']]],
    ['https://h/p?a&&b=%E4%B8%AD+1&c=%zz', 'https://h/p', [['a', ''], ['b', '中 1'], ['c', '%zz']]],
    ['https://h/p#frag?not=query', 'https://h/p#frag?not=query', []],
    ['https://h/p?', 'https://h/p', []],
  ])('%s', (url, rest, query) => {
    const split = split_url_query(url);
    expect([split.url, rows(split.query)]).toEqual([rest, query]);
  });
});

describe('parse_curl_command', () => {
  it('splits the query off the URL and keeps the fragment', () => {
    const request = parse_curl_command("curl 'https://h/p?x=1&y=a+b%21#top'");
    expect(request.url).toBe('https://h/p#top');
    expect(rows(request.params)).toEqual([['x', '1'], ['y', 'a b!']]);
    expect(request.method).toBe('GET');
    expect(rows(request.headers)).toEqual([['Accept', 'application/json']]);
  });

  it.each([
    ["curl https://h -d '{\"a\":1}'", 'POST', 'json', '{"a":1}'],
    ['curl https://h -d a=1&b=2', 'POST', 'form', 'a=1&b=2'],
    ['curl https://h -d hello', 'POST', 'text', 'hello'],
    ['curl https://h -H "Content-Type: application/json" --data=x', 'POST', 'json', 'x'],
    ['curl -X put https://h --data-raw a -d b', 'PUT', 'text', 'a&b'],
    ['curl https://h?q=1 -G -d a=1 -d b', 'GET', 'none', ''],
  ])('%s', (text, method, body_type, body) => {
    const request = parse_curl_command(text);
    expect([request.method, request.bodyType, request.body]).toEqual([method, body_type, body]);
  });

  it('puts -G data into the query and form bodies into rows', () => {
    expect(rows(parse_curl_command('curl https://h?q=1 -G -d a=1 -d b').params)).toEqual([['q', '1'], ['a', '1'], ['b', '']]);
    expect(rows(parse_curl_command('curl https://h -d a=1&b=2').form)).toEqual([['a', '1'], ['b', '2']]);
  });

  it('reads bearer, basic, cookies, multipart files and skipped options', () => {
    const request = parse_curl_command(
      'curl.EXE --url=https://h -H "authorization: Basic x" -b s=1 -u me:p:w -A agent -F file=@C:\\data\\a.png -F note=hi -d dropped',
    );
    expect(request.url).toBe('https://h');
    expect([request.authType, request.authUsername, request.authPassword]).toEqual(['basic', 'me', 'p:w']);
    expect(rows(request.headers)).toEqual([['authorization', 'Basic x'], ['Cookie', 's=1']]);
    expect(request.bodyType).toBe('multipart');
    expect(request.form.map((row) => [row.key, row.value, row.value_type])).toEqual([
      ['file', 'C:\\data\\a.png', 'file'],
      ['note', 'hi', 'text'],
    ]);
    expect(request.method).toBe('POST');
    const bearer = parse_curl_command("curl https://h -u a:b -H 'authorization: bearer  abc ' -XDELETE");
    expect([bearer.authType, bearer.authToken, bearer.method, bearer.headers.map((r) => r.key)]).toEqual(['bearer', 'abc', 'DELETE', ['Accept']]);
  });

  it.each([
    ['curl', 'cURL 命令中没有请求地址', []],
    ['wget https://h', '请输入以 curl 开头的命令', []],
    ['curl https://h -H', '{0} 缺少参数', ['-H']],
    ['   ', '请输入以 curl 开头的命令', []],
  ])('%j fails', (text, message, args) => {
    expect(failure(text)).toEqual([message, args]);
  });
});

function sh_words(command: string): string[] {
  // The shell itself reads the exported line back.
  const out = execFileSync('sh', ['-c', `printf '%s\\0' ${command.replace(/^curl /, '')}`]).toString();
  return out.split('\0').slice(0, -1);
}

describe('export_curl_command', () => {
  const request = () => ({ ...default_request('https://h/p?a=1'), headers: [new_row('Accept', 'application/json'), new_row('', 'x')] });

  it('writes query, headers, cookies, auth and a JSON body as lines', () => {
    const input = to_request_input({
      ...request(),
      method: 'post',
      params: [new_row('q', 'a b&c'), { ...new_row('off', '1'), enabled: false }],
      cookies: [new_row('s', '1'), new_row('t', '2')],
      authType: 'bearer',
      authToken: 'tok',
      bodyType: 'json',
      body: '{"it\'s":1}',
    });
    expect(export_curl_command(input)).toBe(
      [
        "curl -X 'POST' 'https://h/p?a=1&q=a%20b%26c'",
        "  -H 'Accept: application/json'",
        "  -H 'Cookie: s=1; t=2'",
        "  -H 'Authorization: Bearer tok'",
        "  -H 'Content-Type: application/json'",
        "  --data-raw '{\"it'\\''s\":1}'",
      ].join(' \\\n'),
    );
  });

  it('quotes the method and every value so a shell reads them back unchanged', () => {
    const input = to_request_input({
      ...request(),
      method: "GET'; touch /tmp/x; '",
      url: 'https://h/$(id)',
      authType: 'basic',
      authUsername: "o'neil",
      authPassword: '`pw`',
      bodyType: 'multipart',
      headers: [new_row('Content-Type', 'multipart/form-data; boundary=x'), new_row('X', '$HOME')],
      form: [new_form_row('f', '/tmp/a b.png', 'file'), new_form_row('n', "v'1")],
    });
    const command = export_curl_command(input);
    expect(sh_words(command.replace(/ \\\n/g, ' '))).toEqual([
      '-X', "GET'; TOUCH /TMP/X; '", 'https://h/$(id)', '-H', 'X: $HOME', '-u', "o'neil:`pw`", '-F', 'f=@/tmp/a b.png', '-F', "n=v'1",
    ]);
  });

  it('puts the query before the fragment', () => {
    const input = to_request_input({ ...default_request('https://h/p#top'), params: [new_row('x', '1')] });
    expect(export_curl_command(input).split(' \\\n')[0]).toBe("curl -X 'GET' 'https://h/p?x=1#top'");
  });

  it('round-trips through the import', () => {
    const input = to_request_input({ ...request(), bodyType: 'form', form: [new_form_row('a', '1 2')] });
    const back = parse_curl_command(export_curl_command(input));
    expect([back.method, back.url, rows(back.params)]).toEqual(['GET', 'https://h/p', [['a', '1']]]);
    expect(back.bodyType).toBe('form');
    expect(rows(back.form)).toEqual([['a', '1 2']]);
  });
});
