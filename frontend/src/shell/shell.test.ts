import { describe, expect, it } from 'vitest';
import { check_catalogue, tool_of_address, TOOL_CATALOGUE } from './catalogue';
import { parse_recent, push_recent } from './recent';
import { normalize_theme } from '../theme/themes';
import { place_popover } from '../theme/ThemeButton';

describe('recent tools', () => {
  it.each([
    [null, []],
    ['not json', []],
    ['{"a":1}', []],
    ['["json", 3, null, "api"]', ['json', 'api']],
    [JSON.stringify(['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i']), ['a', 'b', 'c', 'd', 'e', 'f']],
  ])('reads %j as %j', (stored, list) => {
    expect(parse_recent(stored)).toEqual(list);
  });

  it('puts the opened tool first, once, and keeps at most six', () => {
    expect(push_recent(['a', 'json', 'b'], 'json')).toEqual(['json', 'a', 'b']);
    expect(push_recent(['a', 'b', 'c', 'd', 'e', 'f'], 'g')).toEqual(['g', 'a', 'b', 'c', 'd', 'e']);
  });
});

describe('tool address', () => {
  it.each([
    ['?tool=json', 'json'],
    ['?tool=developer&x=1', 'developer'],
    ['?tool=unknown', undefined],
    ['?tool=', undefined],
    ['', undefined],
  ])('%j shows %s', (search, id) => {
    expect(tool_of_address(search)?.id).toBe(id);
  });

  it('stops on a catalogue entry without an icon', () => {
    expect(() => check_catalogue([...TOOL_CATALOGUE, { id: 'extra' as never, name: 'x', summary: '', accent: '#000', available: true }], {
      markdown: 1, api: 1, database: 1, network: 1, json: 1, developer: 1, ssh: 1,
    })).toThrow('工具 extra 缺少图标映射');
  });
});

describe('normalize_theme', () => {
  it.each([
    ['dark', 'graphite'],
    ['ocean', 'ocean'],
    ['Silver', 'silver'],
    ['', 'silver'],
    [null, 'silver'],
    ['light', 'silver'],
  ])('%j -> %s', (stored, id) => {
    expect(normalize_theme(stored)).toBe(id);
  });
});

describe('theme popover placement', () => {
  it.each([
    ['under its button, right-aligned', { right: 900, bottom: 40 }, { left: 636, top: 48 }],
    ['kept 8 px inside the right edge', { right: 1270, bottom: 40 }, { left: 728, top: 48 }],
    ['kept 8 px inside the left edge', { right: 100, bottom: 40 }, { left: 8, top: 48 }],
    ['kept 8 px inside the bottom', { right: 900, bottom: 700 }, { left: 636, top: 392 }],
  ])('%s', (_name, button, placement) => {
    expect(place_popover(button, { width: 264, height: 400 }, { width: 1000, height: 800 })).toEqual(placement);
  });
});
