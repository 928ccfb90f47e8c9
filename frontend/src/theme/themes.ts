import { read_setting } from '../lib/storage';

export const THEME_KEY = 'pelda.theme';

export type ThemeId = 'silver' | 'graphite' | 'vermilion' | 'seaglass' | 'coral' | 'clear' | 'landscape' | 'ocean' | 'forest' | 'snow';

export interface ThemeDefinition {
  id: ThemeId;
  /** Chinese name, translated by t(). */
  name: string;
  scheme: 'light' | 'dark';
  preview: { bg: string; side: string; line: string; accent: string };
  scene: string | null;
}

export const THEMES: readonly ThemeDefinition[] = [
  { id: 'silver', name: '霜银', scheme: 'light', preview: { bg: '#eef3fa', side: '#dbe6f4', line: '#b2c7e1', accent: '#0967d6' }, scene: null },
  { id: 'graphite', name: '石墨', scheme: 'dark', preview: { bg: '#19191b', side: '#242427', line: '#696e7a', accent: '#a7caff' }, scene: null },
  { id: 'vermilion', name: '绯霞', scheme: 'dark', preview: { bg: '#33272f', side: '#583344', line: '#765766', accent: '#ffc0d0' }, scene: null },
  { id: 'seaglass', name: '海盐', scheme: 'light', preview: { bg: '#eaf5f0', side: '#cfe7db', line: '#9cc9b2', accent: '#117766' }, scene: null },
  { id: 'coral', name: '珊瑚玻璃', scheme: 'light', preview: { bg: '#f5f2f4', side: '#dfa19b', line: '#d5b9bf', accent: '#a33e51' }, scene: null },
  { id: 'clear', name: '无色玻璃', scheme: 'light', preview: { bg: '#eef0f3', side: '#dfe2e6', line: '#c3c8ce', accent: '#4f5863' }, scene: null },
  { id: 'landscape', name: '雾境山海', scheme: 'dark', preview: { bg: '#1e292c', side: '#24363a', line: '#607572', accent: '#b7ddd2' }, scene: '/misty-landscape.jpg' },
  { id: 'ocean', name: '深海潮汐', scheme: 'dark', preview: { bg: '#142a3a', side: '#193b50', line: '#52798a', accent: '#8bd6e8' }, scene: '/ocean.jpg' },
  { id: 'forest', name: '森野薄雾', scheme: 'dark', preview: { bg: '#1b2b25', side: '#294238', line: '#63816d', accent: '#b7ddb5' }, scene: '/forest.jpg' },
  { id: 'snow', name: '雪境晨光', scheme: 'light', preview: { bg: '#edf3f5', side: '#d5e4e9', line: '#adc3cc', accent: '#466b7f' }, scene: '/snow.jpg' },
];

const BY_ID = new Map<string, ThemeDefinition>(THEMES.map((theme) => [theme.id, theme]));

export function normalize_theme(value: unknown): ThemeId {
  if (value === 'dark') return 'graphite';
  return typeof value === 'string' && BY_ID.has(value) ? (value as ThemeId) : 'silver';
}

export function theme_definition(id: ThemeId): ThemeDefinition {
  return BY_ID.get(id) as ThemeDefinition;
}

export function stored_theme(): ThemeId {
  return normalize_theme(read_setting(THEME_KEY));
}

export function apply_theme(id: ThemeId, root: HTMLElement = document.documentElement): void {
  root.setAttribute('data-appearance', id);
  root.setAttribute('data-theme', theme_definition(id).scheme);
}
