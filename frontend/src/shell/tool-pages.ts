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

// One lazily loaded module per tool page; a tool window downloads only its own page.
export const TOOL_PAGES: Readonly<Record<ToolId, ToolPage>> = {
  markdown: lazy(() => import('../tools/markdown/MarkdownTool').then((m) => loaded({ default: m.MarkdownTool }))),
  api: lazy(() => import('../tools/api/ApiTool').then((m) => loaded({ default: m.ApiTool }))),
  database: lazy(() => import('../tools/database/DatabaseTool').then((m) => loaded({ default: m.DatabaseTool }))),
  network: lazy(() => import('../tools/network/NetworkTool').then((m) => loaded({ default: m.NetworkTool }))),
  json: lazy(() => import('../tools/json/JsonTool').then((m) => loaded({ default: m.JsonTool }))),
  developer: lazy(() => import('../tools/developer/DeveloperTool').then((m) => loaded({ default: m.DeveloperTool }))),
  ssh: lazy(() => import('../tools/ssh/SshTool').then((m) => loaded({ default: m.SshTool }))),
};
