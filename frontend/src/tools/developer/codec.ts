import { tk } from '../../i18n/translate';
import { parse_json_lossless, write_json } from '../json/lossless-json';

// The converters of the developer toolbox; all work on the page alone.

const utf8_decoder = new TextDecoder('utf-8');
const strict_utf8_decoder = new TextDecoder('utf-8', { fatal: true });
const utf8_encoder = new TextEncoder();

export const IMAGE_LIMIT = 10 * 1024 * 1024;

/** Standard Base64 of bytes, turned into characters 32768 bytes at a time. */
export function bytes_to_base64(bytes: Uint8Array): string {
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000) as unknown as number[]);
  }
  return btoa(binary);
}

/** Forgiving Base64 (white space ignored, padding optional); throws on anything else. */
export function base64_to_bytes(text: string): Uint8Array {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

export function decode_base64url_text(piece: string): string {
  let text = piece.replace(/-/g, '+').replace(/_/g, '/');
  while (text.length % 4 !== 0) text += '=';
  return utf8_decoder.decode(base64_to_bytes(text));
}

/** Two-space JSON with every number as written (ids past 2^53 stay exact), else the text itself. */
export function pretty_json_or_raw(text: string): string {
  try {
    return write_json(parse_json_lossless(text), 2);
  } catch {
    return text;
  }
}

export type JwtResult = { header: string; payload: string; error: string };

export const JWT_PIECES_ERROR = tk('JWT 应包含 Header、Payload 和 Signature 三段');
export const JWT_BASE64_ERROR = tk('JWT 的 Header 或 Payload 不是有效的 Base64URL 内容');

/** Decodes header and payload; the signature is neither decoded nor verified. Errors are text keys. */
export function decode_jwt(input: string): JwtResult {
  const trimmed = input.trim();
  if (trimmed === '') return { header: '', payload: '', error: '' };
  const pieces = trimmed.split('.');
  if (pieces.length < 2) return { header: '', payload: '', error: JWT_PIECES_ERROR };
  try {
    return {
      header: pretty_json_or_raw(decode_base64url_text(pieces[0])),
      payload: pretty_json_or_raw(decode_base64url_text(pieces[1])),
      error: '',
    };
  } catch {
    return { header: '', payload: '', error: JWT_BASE64_ERROR };
  }
}

export type CodingMode = 'base64' | 'url';
export type Direction = 'encode' | 'decode';

export const DECODE_FAILED = tk('解码失败：输入内容不是有效格式');

/** The text coding result, or null when the input cannot be decoded. */
export function code_text(input: string, mode: CodingMode, direction: Direction): string | null {
  if (input === '') return '';
  try {
    if (mode === 'url') return direction === 'encode' ? encodeURIComponent(input) : decodeURIComponent(input);
    if (direction === 'encode') return bytes_to_base64(utf8_encoder.encode(input));
    // Bytes that are not UTF-8 text are a decoding failure, not replacement characters.
    return strict_utf8_decoder.decode(base64_to_bytes(input.trim()));
  } catch {
    return null;
  }
}

export type ImageDecode = { ok: true; data_url: string; type: string; size: number } | { ok: false; error: string };

export const IMAGE_TOO_LARGE = tk('图片不能超过 10 MB');
export const IMAGE_INVALID = tk('图片 Base64 无效');
export const IMAGE_NOT_IMAGE = tk('请选择图片文件');

/** The bytes of an image Data URL made by `decode_image_base64` or the image encoder. */
export function data_url_bytes(data_url: string): Uint8Array {
  return base64_to_bytes(data_url.slice(data_url.indexOf(',') + 1));
}

const DATA_URL = /^data:(image\/[A-Za-z0-9_.+-]+);base64,([\s\S]*)$/;

export function decode_image_base64(input: string): ImageDecode {
  const trimmed = input.trim();
  const match = DATA_URL.exec(trimmed);
  const type = match ? match[1] : 'image/png';
  const data = (match ? match[2] : trimmed).replace(/\s+/g, '');
  let bytes: Uint8Array;
  try {
    bytes = base64_to_bytes(data);
  } catch {
    return { ok: false, error: IMAGE_INVALID };
  }
  if (bytes.length > IMAGE_LIMIT) return { ok: false, error: IMAGE_TOO_LARGE };
  return { ok: true, data_url: `data:${type};base64,${data}`, type, size: bytes.length };
}

export function check_image_file(file: { type: string; size: number }): string {
  if (!file.type.startsWith('image/')) return IMAGE_NOT_IMAGE;
  if (file.size > IMAGE_LIMIT) return IMAGE_TOO_LARGE;
  return '';
}

const EXTENSIONS: Record<string, string> = {
  'image/png': 'png',
  'image/jpeg': 'jpg',
  'image/gif': 'gif',
  'image/webp': 'webp',
  'image/svg+xml': 'svg',
  'image/bmp': 'bmp',
  'image/x-icon': 'ico',
  'image/vnd.microsoft.icon': 'ico',
  'image/avif': 'avif',
  'image/tiff': 'tiff',
};

const TYPE_OF_EXTENSION: Record<string, string> = {
  png: 'image/png',
  jpg: 'image/jpeg',
  jpeg: 'image/jpeg',
  gif: 'image/gif',
  webp: 'image/webp',
  svg: 'image/svg+xml',
  bmp: 'image/bmp',
  ico: 'image/x-icon',
  avif: 'image/avif',
  tif: 'image/tiff',
  tiff: 'image/tiff',
};

/** The download name keeps the chosen file's name but carries the extension of what is downloaded. */
export function download_name(file_name: string, type: string): string {
  const extension = EXTENSIONS[type.toLowerCase()];
  const dot = file_name.lastIndexOf('.');
  const stem = dot > 0 ? file_name.slice(0, dot) : file_name;
  const current = dot > 0 ? file_name.slice(dot + 1).toLowerCase() : '';
  if (!extension) return file_name;
  const current_type = TYPE_OF_EXTENSION[current];
  if (current_type && current_type === TYPE_OF_EXTENSION[extension]) return file_name;
  return `${stem}.${extension}`;
}

export type TimestampResult =
  | { ok: true; milliseconds: number; seconds: number; date: Date }
  | { ok: false; error: string };

export const TIMESTAMP_NOT_NUMBER = tk('请输入数字时间戳');
export const TIMESTAMP_OUT_OF_RANGE = tk('时间戳超出可转换范围');

/** An empty field is no timestamp yet: no values and no error (not the epoch). */
export function convert_timestamp(input: string): TimestampResult {
  const trimmed = input.trim();
  if (trimmed === '') return { ok: false, error: '' };
  const value = Number(trimmed);
  if (!Number.isFinite(value)) return { ok: false, error: TIMESTAMP_NOT_NUMBER };
  const ms = Math.abs(value) < 1e11 ? value * 1000 : value;
  const date = new Date(ms);
  if (Number.isNaN(date.getTime())) return { ok: false, error: TIMESTAMP_OUT_OF_RANGE };
  return { ok: true, milliseconds: Math.floor(ms), seconds: Math.floor(ms / 1000), date };
}

export function format_local_time(date: Date, locale: string, time_zone?: string): string {
  return new Intl.DateTimeFormat(locale, {
    year: 'numeric',
    month: '2-digit',
    day: '2-digit',
    hour: '2-digit',
    minute: '2-digit',
    second: '2-digit',
    hourCycle: 'h23',
    timeZone: time_zone,
  }).format(date);
}

export type HashAlgorithm = 'SHA-1' | 'SHA-256' | 'SHA-384' | 'SHA-512';
export const HASH_ALGORITHMS: readonly HashAlgorithm[] = ['SHA-1', 'SHA-256', 'SHA-384', 'SHA-512'];
export const HASH_UNSUPPORTED = tk('当前环境不支持该 Hash 算法');

/** Lowercase hex digest of the input's UTF-8 bytes, exactly as typed. */
export async function digest_hex(input: string, algorithm: HashAlgorithm): Promise<string> {
  const digest = await globalThis.crypto.subtle.digest(algorithm, utf8_encoder.encode(input));
  return [...new Uint8Array(digest)].map((byte) => byte.toString(16).padStart(2, '0')).join('');
}
