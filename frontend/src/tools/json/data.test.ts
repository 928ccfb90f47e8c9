import { describe, expect, it } from 'vitest';
import { describe_parse_error, format_of_path, parse_outcome, rewrite_data_steps, rewrite_data_text, run_in_slices, SAMPLE_TEXT, text_of_file } from './data';
import { vi } from 'vitest';
import { parse_json_lossless, run_to_end, write_json } from './lossless-json';
import { parse_yaml, write_yaml, write_yaml_steps } from './yaml-data';
import { translate } from '../../i18n/translate';
import { Text } from '@codemirror/state';
import { doc_string_steps } from './JsonEditor';

const zh = (key: string, ...args: unknown[]) => translate('zh-CN', key, args);

describe('JSON format and minify', () => {
  it.each([
    ['big integer', '{"id":12345678901234567890}', '{\n  "id": 12345678901234567890\n}'],
    ['trailing zero', '[1.0, 2.50]', '[\n  1.0,\n  2.50\n]'],
    ['exponent and negative zero', '[1E400, -0, 1e-7]', '[\n  1E400,\n  -0,\n  1e-7\n]'],
    ['more digits than a double holds', '0.1000000000000000000001', '0.1000000000000000000001'],
  ])('keeps %s exactly', (_name, input, formatted) => {
    expect(rewrite_data_text(input, 'json', false)).toBe(formatted);
    expect(rewrite_data_text(formatted, 'json', true)).toBe(input.replace(/\s/g, ''));
  });

  it('writes the same text as the standard writer for ordinary documents', () => {
    const doc = '{"a":[1,{"b":null,"c":[],"d":{}}],"e":"x\\u00e9\\n\\"","f":true,"g":-3.5,"h":"\\ud83d\\ude00"}';
    const plain = JSON.parse(doc);
    expect(rewrite_data_text(doc, 'json', false)).toBe(JSON.stringify(plain, null, 2));
    expect(rewrite_data_text(doc, 'json', true)).toBe(JSON.stringify(plain));
  });

  it('minifies an object holding an array onto one line without spaces, and formats one element a line', () => {
    expect(rewrite_data_text(SAMPLE_TEXT, 'json', true)).toBe('{"name":"Pelda Trova","tools":["markdown","api"]}');
    expect(rewrite_data_text('{"tools":["markdown","api"]}', 'json', false)).toBe('{\n  "tools": [\n    "markdown",\n    "api"\n  ]\n}');
  });

  it('keeps members in source order, keeping the last value of a repeated key in its first place', () => {
    expect(rewrite_data_text('{"b":1,"2":2,"1":3,"b":4}', 'json', true)).toBe('{"b":4,"2":2,"1":3}');
    const many = `{${Array.from({ length: 40 }, (_, i) => `"k${i}":${i}`).join(',')},"k3":"last"}`;
    expect(JSON.parse(rewrite_data_text(many, 'json', true))).toEqual(JSON.parse(many));
  });

  it('survives nesting far deeper than the call stack', () => {
    const depth = 100000;
    const text = '['.repeat(depth) + ']'.repeat(depth);
    expect(write_json(parse_json_lossless(text), 0)).toBe(text);
  });

  it.each(['', '{', '[1,]', '{"a":1,}', '01', '1.', '.5', '-', '"\t"', "{'a':1}", '[1] x', 'nul', '"\\x"', '1e', '\ufeff{}'])(
    'refuses %j as the platform parser does',
    (text) => {
      expect(() => JSON.parse(text)).toThrow();
      expect(() => parse_json_lossless(text)).toThrow(SyntaxError);
    },
  );

  // The engines word and place their own errors differently; ours are the same everywhere.
  it.each([
    ['{"a":', '第 1 行第 6 列：Unexpected end of JSON input at line 1, column 6'],
    ['{\n  "a": [1, 2\n}', "第 3 行第 1 列：Expected ',' or ']' after array element at line 3, column 1"],
    ['[\n  1,\n  "二",\n  x]', '第 4 行第 3 列：Unexpected token "x" at line 4, column 3'],
    ['{"a":\u00a01}', '第 1 行第 6 列：Unexpected token U+00A0 at line 1, column 6'],
  ])('locates the error in %j by line and column', (text, shown) => {
    const outcome = parse_outcome(text, 'json', zh);
    expect(outcome).toEqual({ value: null, error: shown });
    expect(() => rewrite_data_text(text, 'json', false)).toThrow();
  });
});

describe('YAML', () => {
  it('formats JSON text as block YAML and keeps numbers as written', () => {
    const out = rewrite_data_text('{"id": 12345678901234567890, "v": 1.0, "x": 0x1F, "tools": ["a", "b"], "e": {}}', 'yaml', false);
    expect(out).toBe('id: 12345678901234567890\nv: 1.0\nx: 0x1F\ntools:\n  - a\n  - b\ne: {}\n');
  });

  it('minifies to one line of flow YAML that reads back to the same value', () => {
    const text = 'name: Pelda Trova\nlist:\n  - 1.50\n  - "two\\nlines"\n  - null\n1: one\ntrue: yes\n';
    const out = rewrite_data_text(text, 'yaml', true);
    expect(out.trimEnd()).not.toContain('\n');
    expect(out).toContain('1.50');
    expect(rewrite_data_text(out, 'yaml', false)).toBe(rewrite_data_text(text, 'yaml', false));
  });

  it('keeps non-string keys as they were', () => {
    expect(rewrite_data_text('1: a\ntrue: b\n"3": c\n', 'yaml', false)).toBe('1: a\ntrue: b\n"3": c\n');
  });

  it('drops comments, since the text is rebuilt from the value', () => {
    expect(rewrite_data_text('# note\na: 1 # one\n', 'yaml', false)).toBe('a: 1\n');
  });

  it.each([
    ['empty text', ''],
    ['a null document', 'null\n'],
  ])('%s has no value and no error', (_name, text) => {
    expect(parse_outcome(text, 'yaml', zh)).toEqual({ value: null, error: '' });
  });

  it('refuses two documents', () => {
    expect(parse_outcome('a: 1\n---\nb: 2\n', 'yaml', zh).error).not.toBe('');
  });

  it('puts the position in front of a located YAML error', () => {
    const outcome = parse_outcome('a: 1\nb: [1,\nc', 'yaml', zh);
    expect(outcome.error).toMatch(/^第 \d+ 行第 \d+ 列：.*at line \d+, column \d+/s);
  });

  it('expands aliases but refuses an expansion bomb', () => {
    expect(rewrite_data_text('a: &x [1]\nb: *x\n', 'yaml', true)).toBe('{a: [1], b: [1]}\n');
    const bomb = ['a: &a [x, x, x, x, x, x, x, x, x, x]'];
    for (let i = 1; i < 8; i += 1) bomb.push(`${'abcdefghij'[i]}: &${'abcdefghij'[i]} [${Array(10).fill(`*${'abcdefghij'[i - 1]}`).join(', ')}]`);
    expect(parse_outcome(bomb.join('\n'), 'yaml', zh).error).not.toBe('');
  });
});

describe('large documents', () => {
  // The stepwise YAML writer serves large documents; it must write what the library writes.
  it.each([
    ['records', '[{"id":1,"name":"a b","tags":["x","y"],"meta":{"k":null,"e":{},"l":[]}},{"id":2.50,"ok":true}]'],
    ['nested sequences', '[[1,[2,3]],[],[{"a":[{"b":1}]}]]'],
    ['a map of maps', '{"a":{"b":{"c":"d"}},"e":[1]}'],
    ['non-string keys', '1: a\ntrue: b\n"3": c\nnull: d\n'],
    ['a scalar', '"text"'],
  ])('writes %s as the library does', (_name, text) => {
    const value = parse_yaml(text);
    for (const minify of [false, true]) expect(run_to_end(write_yaml_steps(value, minify))).toBe(write_yaml(value, minify));
  });

  it('quotes every string that would not read back as the same string', () => {
    const strings = ['', ' lead', 'trail ', 'a: b', 'a #b', 'end:', '- x', '? x', '[x]', 'a,b', '#x', '&x', '*x', '!x', '|x', '>x', "'x", '"x', '%x', '@x', '`x',
      '...', '.5', 'null', 'Null', '~', 'true', 'FALSE', '12', '-3', '0x1F', '0o17', '1e5', '.inf', '-.Inf', '.NaN', 'two\nlines', 'tab\there', '\u00a0nbsp', 'bom\ufeff', '名称', 'C:\\data'];
    const value = { kind: 'object' as const, entries: strings.map((s, i) => ({ key: s || `k${i}`, value: { kind: 'string' as const, value: s } })) };
    for (const minify of [false, true]) {
      const back = parse_yaml(run_to_end(write_yaml_steps(value, minify)));
      expect(back).toEqual(value);
    }
  });

  it('reads JSON text in YAML mode by the JSON reader, and leaves repeated keys and YAML to the library', () => {
    expect(rewrite_data_text('{"a": [1, 2.50]}', 'yaml', false)).toBe('a:\n  - 1\n  - 2.50\n');
    expect(parse_outcome('{"a": 1, "a": 2}', 'yaml', zh).error).toMatch(/unique/i);
    expect(rewrite_data_text('{a: 1} # note', 'yaml', false)).toBe('a: 1\n');
  });

  it('runs in slices, reports progress and stops when no longer wanted', async () => {
    vi.useFakeTimers();
    let now = 0;
    vi.spyOn(performance, 'now').mockImplementation(() => (now += 10));
    try {
      const text = `[${Array.from({ length: 20000 }, (_, i) => `{"i":${i}}`).join(',')}]`;
      const shares: number[] = [];
      const done = run_in_slices(rewrite_data_steps(text, 'json', true), (share) => shares.push(share), () => true);
      await vi.runAllTimersAsync();
      expect(await done).toBe(text);
      expect(shares.length).toBeGreaterThan(2);
      expect(shares).toEqual([...shares].sort((a, b) => a - b));
      expect(shares.every((share) => share > 0 && share <= 1)).toBe(true);
      let wanted = true;
      const stopped = run_in_slices(rewrite_data_steps(text, 'json', true), () => (wanted = false), () => wanted);
      await vi.runAllTimersAsync();
      expect(await stopped).toBeNull();
    } finally {
      vi.useRealTimers();
      vi.restoreAllMocks();
    }
  });
});

describe('describe_parse_error', () => {
  it.each([
    ['Bad thing at line 3, column 5:\n\nx', '第 3 行第 5 列：Bad thing at line 3, column 5:\n\nx'],
    ['oops AT LINE 10, COLUMN 2', '第 10 行第 2 列：oops AT LINE 10, COLUMN 2'],
    ['Unexpected token } in JSON at position 9', 'Unexpected token } in JSON at position 9'],
  ])('%j', (message, shown) => {
    expect(describe_parse_error(new Error(message), zh)).toBe(shown);
  });

  it('uses the English prefix in English', () => {
    expect(describe_parse_error('x at line 3, column 5', (key, ...args) => translate('en-US', key, args))).toBe('Line 3, column 5: x at line 3, column 5');
  });
});

describe('text_of_file', () => {
  it('drops a leading byte order mark, and only that', () => {
    expect(parse_outcome(text_of_file('\ufeff{"a":1}'), 'json', zh).error).toBe('');
    expect(text_of_file('\ufeff\ufeffx')).toBe('\ufeffx');
    expect(text_of_file('a\ufeff')).toBe('a\ufeff');
  });
});

describe('format_of_path', () => {
  it.each([
    ['/tmp/a.YML', 'yaml'],
    ['/tmp/a.yaml', 'yaml'],
    ['/tmp/a.json', 'json'],
    ['/tmp/noext', 'json'],
    ['/tmp/a.yml.bak', 'json'],
  ])('%s opens as %s', (path, format) => {
    expect(format_of_path(path)).toBe(format);
  });
});

describe('doc_string_steps', () => {
  it('joins a many-line document built in slices without losing or doubling a character', () => {
    // Lines of uneven length, non-ASCII included, so that slice ends fall inside lines and on breaks.
    const lines = Array.from({ length: 40000 }, (_, i) => `${'ab名'.repeat(i % 17)}${i}`);
    const doc = Text.of(lines);
    expect(doc.length).toBeGreaterThan(3 * (1 << 18));
    expect(run_to_end(doc_string_steps(doc))).toBe(lines.join('\n'));
    expect(run_to_end(doc_string_steps(Text.of([''])))).toBe('');
  });
});
