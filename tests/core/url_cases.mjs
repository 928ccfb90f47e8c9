// Writes tests/golden/url/cases.jsonl: what node's URL makes of each input below, one JSON object
// a line ({input, base?, href} or {input, base?, failure: true}). Run with `node` from the
// repository root after changing the table; url_test.cpp compares the parser with the file.
import { writeFileSync } from 'node:fs';

const absolute = [
  // schemes, special and not
  'HTTP://EXAMPLE.COM', 'https://example.com:443/', 'http://example.com:80/a', 'http://example.com:0080/',
  'ws://h:80/', 'wss://h:443/x', 'ftp://h:21/', 'ftp://h:22/', 'http://h:65535/', 'http://h:65536/',
  'http://h:/', 'http://h:8a/', 'http://:80/', 'http:///x', 'http:\\\\h\\p\\q', 'http:/h/p', 'http:h/p',
  'a+b.c-d://h/p', 'mailto:Joe@Example.COM', 'javascript:alert(1) ', 'data:text/plain,a b  ',
  'sc:opaque path?q#f', 'sc://h/p', 'sc://H%41/', 'sc://h:1/', 'sc://', 'sc:///p', 'sc://@h/', 'sc://a b/',
  'sc://[::1]/', 'sc://h/./a/../b', 'sc:/.//p', 'sc:/a/..//p', '1http://h/', 'http//h',
  // user info
  'http://user:pass@h/', 'http://user@h/', 'http://:pass@h/', 'http://@h/', 'http://a@b@h/', 'http://a:b:c@h/',
  'http://us er:p@ss:w@h/', 'http://%61:%zz@h/', 'http://@/', 'http://user:@h/', 'http://ü:é@h/',
  // hosts
  'http://EXAMPLE.com./', 'http://ex%41mple.com/', 'http://ex%2Fample/', 'http://exa mple/', 'http://ex<ample/',
  'http://ex^ample/', 'http://ex|ample/', 'http://ex%00ample/', 'http://ex%25ample/', 'http://ex%ample/',
  'http://ex_ample-.com/', 'http://-x.com/', 'http://a..b/', 'http://./', 'http://../', 'http://%2e/',
  'http://xn--nxasmq6b.com/', 'http://xn--a.com/', 'http://xn--/', 'http://bücher.de/', 'http://BÜCHER.de/',
  'http://faß.de/', 'http://Ｅｘａｍｐｌｅ．ｃｏｍ/', 'http://例え.テスト/', 'http://a。b/', 'http://\u00ad/',
  'http://%ef%bc%a1.com/', 'http://%ff/', 'http://xn--zca.de/', 'http://ab\u200dc/',
  'http://💩.la/', 'http://xn--ls8h.la/', 'http://☃.net/', 'http://a.💩b.COM/',
  // IPv4
  'http://127.0.0.1/', 'http://127.1/', 'http://127.0.1/', 'http://2130706433/', 'http://0x7f.1/',
  'http://0x7F000001/', 'http://0177.0.0.1/', 'http://0x/', 'http://0x.0x.0/', 'http://00/', 'http://08/',
  'http://09.1/', 'http://1.2.3.4./', 'http://1.2.3.4../', 'http://1.2.3.4.5/', 'http://256.0.0.1/',
  'http://1.2.3.256/', 'http://1.2.65536/', 'http://1.16777216/', 'http://4294967295/', 'http://4294967296/',
  'http://0xffffffff/', 'http://0x100000000/', 'http://1.2.3.09/', 'http://foo.1/', 'http://1.foo/',
  'http://foo.0x/', 'http://foo.09/', 'http://999999999999999999999/', 'http://%31%32%37.1/',
  'http://１２７.０.０.１/', 'sc://127.1/', 'http://0..0x300/',
  // IPv6
  'http://[::1]/', 'http://[::]/', 'http://[0:0:0:0:0:0:0:1]:8080/', 'http://[1:0:0:2:0:0:0:3]/',
  'http://[1:0:0:2:0:0:3:4]/', 'http://[1::2::3]/', 'http://[1:2:3:4:5:6:7:8:9]/', 'http://[1:2:3:4:5:6:7]/',
  'http://[::ffff:127.0.0.1]/', 'http://[::127.0.0.1]/', 'http://[::1.2.3]/', 'http://[::1.2.3.4.5]/',
  'http://[::01.2.3.4]/', 'http://[::256.2.3.4]/', 'http://[1:2:3:4:5:6:1.2.3.4]/', 'http://[1:2:3:4:5:6:7:1.2.3.4]/',
  'http://[ABCD::EF]/', 'http://[12345::]/', 'http://[::1/', 'http://[::1]x/', 'http://[:1]/', 'http://[1:]/',
  'http://[1:2::]/', 'http://[0:1:0:1:0:0:1:0]/', 'http://[::%31]/', 'http://[fe80::1%25eth0]/',
  // paths and dot segments
  'http://h/a/./b/../c', 'http://h/a/%2e/b/%2E%2E/c', 'http://h/a/.%2e/b', 'http://h/..', 'http://h/../../a',
  'http://h/a/..', 'http://h/a/.', 'http://h/a/b/..?q', 'http://h\\a\\..\\b', 'http://h/a b/c"d<e>f`g{h}i',
  'http://h/^|[]\\', 'http://h/%zz%4a', 'http://h/é/☃', 'http://h/\u0001\u007f', 'http://h/a%2fb',
  'http://h/.//p', 'http://h//p/..', 'http://h/./', 'http://h/a/..%2F',
  // query and fragment
  'http://h/?a b&c="d"&\'e\'<f>', 'sc://h/?a b&\'e\'', 'http://h/?#', 'http://h?', 'http://h#',
  'http://h/?q=é#f=é', 'http://h/#a b"c<d>e`f', 'http://h/?a#b#c', 'http://h/?%zz', 'http://h/#\u0000',
  'http://h/?{}|^`\\', 'http://h/a?b/../c',
  // controls and whitespace
  '  http://h/  ', '\u0000http://h/\u001f', 'ht\ttp://h\n/p\r', 'http://h/ a\t b\n', 'http://h\u0000/',
  // file URLs
  'file:///C:/a/../..', 'file:///C|/a', 'file://C:/a', 'file:c:\\a\\..\\b', 'file://localhost/p',
  'file://LOCALHOST/p', 'file://host/p', 'file://HOST/p', 'file:/p', 'file:p', 'file:', 'file:///',
  'file://h:80/', 'file://[::1]/p', 'file:///a/../../b', 'file:?q#f', 'file:/C:/../..', 'file:///C:x',
  'file://%41/', 'file:////p', 'file:\\\\h\\p',
  // failures
  '', ' ', 'http', 'http:', 'http://', 'http:///', 'https://', 'http://h:99999/', 'http://[/', 'http://]/',
  'http://a:b@/', 'http://#', 'http://?',
];

const relative = [
  ['/p', 'http://h/a/b'], ['p', 'http://h/a/b'], ['./p', 'http://h/a/b'], ['../p', 'http://h/a/b'],
  ['../../../p', 'http://h/a/b'], ['?q', 'http://h/a/b?x#y'], ['#f', 'http://h/a/b?x#y'], ['', 'http://h/a/b?x#y'],
  ['//other/p', 'http://h/a'], ['\\\\other\\p', 'http://h/a'], ['\\p', 'http://h/a'], ['http:p', 'http://h/a/b'],
  ['http:/p', 'http://h/a/b'], ['https:p', 'http://h/a'], ['sc:p', 'http://h/a'], ['p', 'sc://h/a/b'],
  ['//x', 'sc://h/a'], ['#f', 'sc:opaque'], ['p', 'sc:opaque'], ['?q', 'sc:opaque'], ['p', 'file:///C:/a/b'],
  ['/p', 'file:///C:/a/b'], ['//h/p', 'file:///C:/a'], ['C|', 'file:///x/y'], ['..', 'file:///C:/'],
  ['file:p', 'file:///a/b'], ['file:', 'file:///a/b?q#f'], ['?x', 'file:///a/b'], ['/', 'file://h/a'],
  ['p', 'http://user:pw@h:81/a'], ['//u@x/', 'http://user:pw@h/'], [' \t\n/p ', 'http://h/'],
  ['.', 'http://h/a/b/'], ['..', 'http://h/a/b/'], ['%2e%2E', 'http://h/a/b/'], ['a/..', 'sc:/x/y'],
];

const lines = [];
const record = (input, base) => {
  const row = base === undefined ? { input } : { input, base };
  try {
    row.href = new URL(input, base).href;
  } catch {
    row.failure = true;
  }
  lines.push(JSON.stringify(row));
};
for (const input of absolute) record(input);
for (const [input, base] of relative) record(input, base);
writeFileSync(new URL('../golden/url/cases.jsonl', import.meta.url), lines.join('\n') + '\n');
console.log(`${lines.length} cases`);
