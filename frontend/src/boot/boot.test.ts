// @vitest-environment jsdom
// Runs the inline start-up scripts of index.html the way the page does, before any module.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';

const html = readFileSync(join(import.meta.dirname, '..', '..', 'index.html'), 'utf8');
const script = (name: string) => {
  const match = new RegExp(`<script data-boot="${name}">([\\s\\S]*?)</script>`).exec(html);
  if (!match) throw new Error(`no boot script ${name}`);
  return match[1];
};
const body = /<body>([\s\S]*?)<script/.exec(html)?.[1] ?? '';

interface Setup {
  storage?: Record<string, string>;
  storage_fails?: boolean;
  language?: string;
  search?: string;
  shell?: boolean;
}

const cleanups: Array<() => void> = [];
afterEach(() => {
  while (cleanups.length) cleanups.pop()?.();
  localStorage.clear();
});

function boot(name: string, setup: Setup = {}) {
  const root = document.documentElement;
  for (const attribute of ['data-appearance', 'data-theme', 'data-desktop']) root.removeAttribute(attribute);
  root.setAttribute('lang', 'zh-CN');
  document.body.innerHTML = body;
  for (const [key, value] of Object.entries(setup.storage ?? {})) localStorage.setItem(key, value);
  const get_item = Storage.prototype.getItem;
  if (setup.storage_fails) {
    Storage.prototype.getItem = () => {
      throw new Error('denied');
    };
    cleanups.push(() => (Storage.prototype.getItem = get_item));
  }
  if (setup.language) {
    const original = Object.getOwnPropertyDescriptor(window.navigator, 'language');
    Object.defineProperty(window.navigator, 'language', { value: setup.language, configurable: true });
    cleanups.push(() => (original ? Object.defineProperty(window.navigator, 'language', original) : delete (window.navigator as { language?: string }).language));
  }
  if (setup.search !== undefined) {
    window.history.replaceState(null, '', `/${setup.search}`);
    cleanups.push(() => window.history.replaceState(null, '', '/'));
  }
  if (setup.shell) {
    (window as unknown as { __PELDA__?: object }).__PELDA__ = { transport: 'webkit', label: 'main' };
    cleanups.push(() => delete (window as unknown as { __PELDA__?: object }).__PELDA__);
  }
  new Function(script(name))();
  return root;
}

describe('start-up theme', () => {
  it.each([
    [{}, 'silver', 'light'],
    [{ storage: { 'pelda.theme': 'dark' } }, 'graphite', 'dark'],
    [{ storage: { 'pelda.theme': 'ocean' } }, 'ocean', 'dark'],
    [{ storage: { 'pelda.theme': 'snow' } }, 'snow', 'light'],
    [{ storage: { 'pelda.theme': 'Silver' } }, 'silver', 'light'],
    [{ storage: { 'pelda.theme': 'forest' }, storage_fails: true }, 'silver', 'light'],
  ] as const)('%j', (setup, appearance, scheme) => {
    const root = boot('theme', setup as Setup);
    expect(root.getAttribute('data-appearance')).toBe(appearance);
    expect(root.getAttribute('data-theme')).toBe(scheme);
    expect(root.hasAttribute('data-desktop')).toBe(false);
  });
});

describe('start-up language', () => {
  const label = () => document.querySelector('[data-boot-screen]')?.getAttribute('aria-label');
  const name = () => document.querySelector('[data-boot-name]')?.textContent;

  it.each([
    [{ language: 'zh-TW' }, 'zh-CN', '正在启动 Pelda Trova', 'Pelda Trova'],
    [{ language: 'fr-FR' }, 'en-US', 'Starting Pelda Trova', 'Pelda Trova'],
    [{ language: 'fr-FR', storage: { 'pelda.language': 'zh-CN' } }, 'zh-CN', '正在启动 Pelda Trova', 'Pelda Trova'],
    [{ language: 'zh-CN', storage: { 'pelda.language': 'de' } }, 'zh-CN', '正在启动 Pelda Trova', 'Pelda Trova'],
    [{ language: 'zh-CN', search: '?tool=database' }, 'zh-CN', '正在打开数据库', '正在打开数据库'],
    [{ language: 'en-US', search: '?tool=developer' }, 'en-US', 'Opening Developer Toolkit', 'Opening Developer Toolkit'],
    [{ language: 'zh-CN', search: '?tool=ssh' }, 'zh-CN', '正在启动 Pelda Trova', 'Pelda Trova'],
    [{ language: 'zh-CN', search: '?tool=toString' }, 'zh-CN', '正在启动 Pelda Trova', 'Pelda Trova'],
    [{ language: 'zh-CN', storage_fails: true }, 'zh-CN', '正在启动 Pelda Trova', 'Pelda Trova'],
  ] as const)('%j', (setup, lang, expected_label, expected_name) => {
    const root = boot('language', setup as Setup);
    expect(root.getAttribute('lang')).toBe(lang);
    expect(label()).toBe(expected_label);
    expect(name()).toBe(expected_name);
  });
});

describe('key blocking on the desktop', () => {
  // Each case: key, modifiers, where it is pressed, and whether the page's own listeners see it.
  const press = (key: string, init: KeyboardEventInit, target: Element) => {
    const event = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...init });
    target.dispatchEvent(event);
    return event;
  };

  it.each([
    ['F5', {}, 'page', true, false],
    ['F12', {}, 'page', true, false],
    ['BrowserBack', {}, 'page', true, false],
    ['ArrowLeft', { altKey: true }, 'page', true, false],
    ['r', { ctrlKey: true }, 'page', true, false],
    ['R', { ctrlKey: true, shiftKey: true }, 'field', true, false],
    ['u', { metaKey: true }, 'page', true, false],
    ['I', { ctrlKey: true, shiftKey: true }, 'field', true, false],
    ['j', { metaKey: true, altKey: true }, 'page', true, false],
    ['C', { ctrlKey: true, shiftKey: true }, 'page', true, false],
    ['r', { ctrlKey: true }, 'field', true, true],
    ['l', { ctrlKey: true }, 'terminal', true, true],
    ['u', { ctrlKey: true }, 'editor', true, true],
    ['C', { ctrlKey: true, shiftKey: true }, 'terminal', true, true],
    ['u', { ctrlKey: true }, 'readonly', true, false],
    ['r', { ctrlKey: true, altKey: true }, 'page', false, true],
    ['=', { ctrlKey: true }, 'page', true, true],
    ['0', { metaKey: true }, 'field', true, true],
    ['a', { ctrlKey: true }, 'page', false, true],
  ] as const)('%s %j in %s: cancelled %s, reaches the page %s', (key, init, where, cancelled, reaches) => {
    boot('keys', { shell: true });
    document.body.insertAdjacentHTML(
      'beforeend',
      '<input id="field"><textarea id="readonly" readonly></textarea><div class="xterm"><span id="terminal"></span></div><div id="editor" contenteditable="true"></div><div id="page"></div>',
    );
    let seen = false;
    const listener = () => (seen = true);
    document.addEventListener('keydown', listener);
    cleanups.push(() => document.removeEventListener('keydown', listener));
    const target = document.getElementById(where) as Element;
    if (where === 'editor') Object.defineProperty(target, 'isContentEditable', { value: true });
    const event = press(key, init, target);
    expect(event.defaultPrevented).toBe(cancelled);
    expect(seen).toBe(reaches);
  });
});
