import { lazy, type ComponentType, type LazyExoticComponent, type ReactNode } from 'react';
import type { ToolId } from './catalogue';

export interface ToolPageProps {
  accountAction?: ReactNode;
}

type ToolPage = LazyExoticComponent<ComponentType<ToolPageProps>>;

// A mark on the page's timeline for the shell's trace: when the tool's module has run.
function loaded<T>(module: T): T {
  performance.mark?.('pelda tool module');
  return module;
}

const MODULES = {
  markdown: () => import('../tools/markdown/MarkdownTool').then((m) => m.MarkdownTool),
  api: () => import('../tools/api/ApiTool').then((m) => m.ApiTool),
  database: () => import('../tools/database/DatabaseTool').then((m) => m.DatabaseTool),
  network: () => import('../tools/network/NetworkTool').then((m) => m.NetworkTool),
  json: () => import('../tools/json/JsonTool').then((m) => m.JsonTool),
  developer: () => import('../tools/developer/DeveloperTool').then((m) => m.DeveloperTool),
  ssh: () => import('../tools/ssh/SshTool').then((m) => m.SshTool),
} satisfies Record<ToolId, () => Promise<ComponentType<ToolPageProps>>>;

// One lazily loaded module per tool page; a tool window downloads only its own page.
export const TOOL_PAGES = Object.fromEntries(
  Object.entries(MODULES).map(([id, load]) => [id, lazy(() => load().then((page) => loaded({ default: page })))]),
) as Readonly<Record<ToolId, ToolPage>>;

/** Starts loading a tool page's module before the page renders, so that both go on at once. */
export function preload_tool_page(id: string): void {
  if (Object.hasOwn(MODULES, id)) void MODULES[id as ToolId]().catch(() => undefined);
}

/** Runs the code editor's modules, which four of the seven tool pages start with, ahead of time. */
export function preload_editor(): void {
  void Promise.all([
    import('@codemirror/state'),
    import('@codemirror/view'),
    import('@codemirror/language'),
    import('@codemirror/commands'),
    import('@lezer/highlight'),
  ]).catch(() => undefined);
}
