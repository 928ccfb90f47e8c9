import { describe, expect, it } from 'vitest';
import {
  base64_to_bytes,
  bytes_to_base64,
  check_image_file,
  code_text,
  convert_timestamp,
  decode_image_base64,
  decode_jwt,
  digest_hex,
  download_name,
  format_local_time,
  IMAGE_INVALID,
  IMAGE_LIMIT,
  IMAGE_TOO_LARGE,
  JWT_BASE64_ERROR,
  JWT_PIECES_ERROR,
  TIMESTAMP_NOT_NUMBER,
  TIMESTAMP_OUT_OF_RANGE,
} from './codec';

const ascii = (text: string) => new TextEncoder().encode(text);

describe('Base64 (RFC 4648 section 10 vectors)', () => {
  it.each([
    ['', ''],
    ['f', 'Zg=='],
    ['fo', 'Zm8='],
    ['foo', 'Zm9v'],
    ['foob', 'Zm9vYg=='],
    ['fooba', 'Zm9vYmE='],
    ['foobar', 'Zm9vYmFy'],
  ])('%j <-> %j', (plain, encoded) => {
    expect(bytes_to_base64(ascii(plain))).toBe(encoded);
    expect(code_text(plain, 'base64', 'encode')).toBe(encoded);
    if (plain) expect(code_text(encoded, 'base64', 'decode')).toBe(plain);
  });

  it('converts byte runs longer than one 32768-byte chunk', () => {
    const bytes = Uint8Array.from({ length: 100_003 }, (_, i) => (i * 31) % 256);
    expect(base64_to_bytes(bytes_to_base64(bytes))).toEqual(bytes);
    expect(bytes_to_base64(bytes)).toBe(Buffer.from(bytes).toString('base64'));
  });

  it.each([
    ['Chinese text round trip', '中文 ✓', 'encode'],
  ])('%s', (_name, text) => {
    const encoded = code_text(text, 'base64', 'encode') as string;
    expect(encoded).toBe(Buffer.from(text, 'utf8').toString('base64'));
    expect(code_text(encoded, 'base64', 'decode')).toBe(text);
  });

  it.each([
    ['missing padding is accepted', 'Zm9vYg', 'foob'],
    ['white space inside is ignored', ' Zm9v\nYmFy ', 'foobar'],
    ['URL alphabet is invalid', 'Zm9v-_', null],
    ['length with remainder 1 is invalid', 'Zm9vY', null],
    ['bytes that are not UTF-8 text fail', '/w==', null],
  ])('decode: %s', (_name, input, output) => {
    expect(code_text(input, 'base64', 'decode')).toBe(output);
  });
});

describe('URL coding', () => {
  it.each([
    ['encode', 'a b&c=中/-_.!~*\'()', "a%20b%26c%3D%E4%B8%AD%2F-_.!~*'()"],
    ['decode', 'a%20b+c%E4%B8%AD', 'a b+c中'],
    ['decode', '%E4', null],
    ['decode', '', ''],
  ] as const)('%s %j', (direction, input, output) => {
    expect(code_text(input, 'url', direction)).toBe(output);
  });
});

describe('JWT', () => {
  const piece = (value: unknown) => Buffer.from(typeof value === 'string' ? value : JSON.stringify(value)).toString('base64url');
  const header = piece({ alg: 'HS256', typ: 'JWT' });
  const payload = piece({ sub: '1234567890', name: '张三', iat: 1516239022 });

  it.each([
    ['three pieces', `${header}.${payload}.sig`],
    ['two pieces', `${header}.${payload}`],
    ['five pieces', `  ${header}.${payload}.a.b.c \n`],
  ])('decodes %s', (_name, token) => {
    expect(decode_jwt(token)).toEqual({
      header: '{\n  "alg": "HS256",\n  "typ": "JWT"\n}',
      payload: '{\n  "sub": "1234567890",\n  "name": "张三",\n  "iat": 1516239022\n}',
      error: '',
    });
  });

  it.each([
    ['blank', '   ', { header: '', payload: '', error: '' }],
    ['one piece', header, { header: '', payload: '', error: JWT_PIECES_ERROR }],
    ['remainder 1 after division by 4', `${header}.abcde.sig`, { header: '', payload: '', error: JWT_BASE64_ERROR }],
    ['a header that is not JSON', `${piece('plain text')}.${payload}`, { header: 'plain text', error: '' }],
    ['ids past 2^53 and decimals as written', `${header}.${piece('{"uid":9007199254740993,"n":1.50}')}`, { payload: '{\n  "uid": 9007199254740993,\n  "n": 1.50\n}' }],
  ])('%s', (_name, token, expected) => {
    expect(decode_jwt(token)).toMatchObject(expected);
  });
});

describe('timestamps', () => {
  it.each([
    ['1700000000', 1700000000000, 1700000000],
    ['1700000000000', 1700000000000, 1700000000],
    ['99999999999', 99999999999000, 99999999999],
    ['100000000000', 100000000000, 100000000],
    ['1.5', 1500, 1],
    ['-1.5', -1500, -2],
    ['1e3', 1000000, 1000],
    ['0x10', 16000, 16],
  ])('%j', (input, milliseconds, seconds) => {
    expect(convert_timestamp(input)).toMatchObject({ ok: true, milliseconds, seconds });
  });

  it.each([
    ['', ''],
    ['  ', ''],
    ['abc', TIMESTAMP_NOT_NUMBER],
    ['Infinity', TIMESTAMP_NOT_NUMBER],
    ['8640000000000001', TIMESTAMP_OUT_OF_RANGE],
    ['-8640000000000001', TIMESTAMP_OUT_OF_RANGE],
  ])('%j fails', (input, error) => {
    expect(convert_timestamp(input)).toEqual({ ok: false, error });
  });

  it('shows seconds and milliseconds of one moment as the same local time, on a 24-hour clock', () => {
    const a = convert_timestamp('1700000000');
    const b = convert_timestamp('1700000000000');
    if (!a.ok || !b.ok) throw new Error('unexpected');
    expect(format_local_time(a.date, 'en-US', 'UTC')).toBe(format_local_time(b.date, 'en-US', 'UTC'));
    expect(format_local_time(new Date(Date.UTC(2024, 0, 1, 0, 5, 9)), 'en-US', 'UTC')).toBe('01/01/2024, 00:05:09');
    expect(format_local_time(new Date(Date.UTC(2024, 0, 1, 13, 5, 9)), 'zh-CN', 'UTC')).toBe('2024/01/01 13:05:09');
  });
});

describe('SHA digests (published test vectors)', () => {
  const long = 'abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq';
  it.each([
    ['SHA-1', 'abc', 'a9993e364706816aba3e25717850c26c9cd0d89d'],
    ['SHA-1', '', 'da39a3ee5e6b4b0d3255bfef95601890afd80709'],
    ['SHA-1', long, '84983e441c3bd26ebaae4aa1f95129e5e54670f1'],
    ['SHA-256', 'abc', 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad'],
    ['SHA-256', '', 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855'],
    ['SHA-256', long, '248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1'],
    ['SHA-384', 'abc', 'cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7'],
    ['SHA-512', 'abc', 'ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f'],
  ] as const)('%s(%j)', async (algorithm, input, hex) => {
    expect(await digest_hex(input, algorithm)).toBe(hex);
  });

  it('digests the UTF-8 bytes exactly as typed', async () => {
    expect(await digest_hex(' 中文\r\n', 'SHA-256')).toBe((await import('node:crypto')).createHash('sha256').update(' 中文\r\n', 'utf8').digest('hex'));
  });
});

describe('images', () => {
  it.each([
    [{ type: 'image/png', size: IMAGE_LIMIT }, ''],
    [{ type: 'image/png', size: IMAGE_LIMIT + 1 }, IMAGE_TOO_LARGE],
    [{ type: 'text/plain', size: 10 }, '请选择图片文件'],
  ])('picked file %j', (file, error) => {
    expect(check_image_file(file)).toBe(error);
  });

  it.each([
    ['a Data URL spanning lines', 'data:image/jpeg;base64,/9j/\n4AAQ', { ok: true, type: 'image/jpeg', data_url: 'data:image/jpeg;base64,/9j/4AAQ' }],
    ['raw Base64 as PNG', ' iVBORw0K GgoAAAANSUhEUg== ', { ok: true, type: 'image/png', data_url: 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUg==' }],
    ['a parameter before ;base64 is no Data URL', 'data:image/svg+xml;charset=utf-8;base64,PHN2Zy8+', { ok: false, error: IMAGE_INVALID }],
    ['invalid Base64', 'not base64!', { ok: false, error: IMAGE_INVALID }],
  ])('decodes %s', (_name, input, expected) => {
    expect(decode_image_base64(input)).toMatchObject(expected);
  });

  it('refuses more than 10 MiB of decoded bytes and accepts exactly 10 MiB', () => {
    expect(decode_image_base64(Buffer.alloc(IMAGE_LIMIT).toString('base64'))).toMatchObject({ ok: true, size: IMAGE_LIMIT });
    expect(decode_image_base64(Buffer.alloc(IMAGE_LIMIT + 1).toString('base64'))).toEqual({ ok: false, error: IMAGE_TOO_LARGE });
  });

  it.each([
    ['photo.png', 'image/jpeg', 'photo.jpg'],
    ['image.png', 'image/png', 'image.png'],
    ['photo.jpeg', 'image/jpeg', 'photo.jpeg'],
    ['scan', 'image/png', 'scan.png'],
    ['x.png', 'image/x-unknown', 'x.png'],
  ])('downloads %s decoded as %s under %s', (name, type, expected) => {
    expect(download_name(name, type)).toBe(expected);
  });
});
