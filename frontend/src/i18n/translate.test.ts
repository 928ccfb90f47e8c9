import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import ts from 'typescript';
import { describe, expect, it } from 'vitest';
import { TOOL_CATALOGUE } from '../shell/catalogue';
import { THEMES } from '../theme/themes';
import { ENGLISH } from './en';
import { normalize_preference, resolve_locale, translate } from './translate';

describe('t', () => {
  it.each([
    ['zh-CN', '{0} 个已安装', [7], '7 个已安装'],
    ['en-US', '{0} 个已安装', [7], '7 installed'],
    ['en-US', '{0} 条未读消息', [1], '1 unread message'],
    ['en-US', '{0} 条未读消息', [3], '3 unread messages'],
    ['en-US', '{0} 项', ['1'], '1 item'],
    ['en-US', '{0} 项', [0], '0 items'],
    ['en-US', '没有这个条目 {0}', ['x'], '没有这个条目 x'],
    ['en-US', '第 {0} 行第 {1} 列：{2}', [3, 5], 'Line 3, column 5: {2}'],
    ['zh-CN', '{1}{0}{1}', ['a', 'b'], 'bab'],
    ['en-US', '关闭{0}窗口', ['JSON / YAML'], 'Close JSON / YAML window'],
    ['en-US', '可展开查看字段', [], 'Expand to view fields'],
  ] as const)('%s %j %j', (locale, key, args, expected) => {
    expect(translate(locale, key, args)).toBe(expected);
  });
});

describe('language choice', () => {
  it.each([
    [null, 'zh-TW', 'zh-CN'],
    [null, 'fr-FR', 'en-US'],
    [null, 'ZH', 'zh-CN'],
    ['de', 'zh-CN', 'zh-CN'],
    ['de', 'en-GB', 'en-US'],
    ['en-US', 'zh-CN', 'en-US'],
    ['zh-CN', 'fr-FR', 'zh-CN'],
  ] as const)('stored %j with browser %s gives %s', (stored, browser, locale) => {
    expect(resolve_locale(normalize_preference(stored), browser)).toBe(locale);
  });
});

function source_files(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return source_files(path);
    return /\.tsx?$/.test(entry.name) && !/\.test\.tsx?$/.test(entry.name) ? [path] : [];
  });
}

function text_keys(file: string): string[] {
  const source = ts.createSourceFile(file, readFileSync(file, 'utf8'), ts.ScriptTarget.Latest, true);
  const keys: string[] = [];
  const visit = (node: ts.Node) => {
    if (ts.isCallExpression(node) && ts.isIdentifier(node.expression) && ['t', 'tk'].includes(node.expression.text)) {
      const first = node.arguments[0];
      if (first && (ts.isStringLiteral(first) || ts.isNoSubstitutionTemplateLiteral(first))) keys.push(first.text);
    }
    ts.forEachChild(node, visit);
  };
  visit(source);
  return keys;
}

describe('translation table', () => {
  // A text without Chinese in it (a product or format name such as "SSH / SFTP") reads the same in English.
  const known = (key: string) => Object.prototype.hasOwnProperty.call(ENGLISH, key) || !/[\u3000-\u9fff\uff00-\uffef]/.test(key);

  it('has an English form for every Chinese text the pages pass to t', () => {
    const src = join(import.meta.dirname, '..');
    const keys = source_files(src).flatMap((file) => text_keys(file).map((key) => `${key}  (${file.slice(src.length + 1)})`));
    expect(keys.length).toBeGreaterThan(100);
    expect(keys.filter((entry) => !known(entry.split('  (')[0]))).toEqual([]);
  });

  it('covers the catalogue and theme names, which reach t as values', () => {
    const names = [...TOOL_CATALOGUE.flatMap((entry) => [entry.name, entry.summary]), ...THEMES.map((theme) => theme.name)];
    expect(names.filter((name) => !known(name))).toEqual([]);
  });

  it('keeps placeholders of every English form in step with its key', () => {
    const placeholders = (text: string) => [...text.matchAll(/\{\d+\}/g)].map((m) => m[0]).sort().join();
    const mismatched = Object.entries(ENGLISH).filter(([key, form]) =>
      (typeof form === 'string' ? [form] : [form.one, form.other]).some((text) => placeholders(text) !== placeholders(key)),
    );
    expect(mismatched).toEqual([]);
  });
});
