import { lazy, type ComponentType, type LazyExoticComponent, type ReactNode } from 'react';
import type { ToolId } from './catalogue';

export interface ToolPageProps {
  accountAction?: ReactNode;
}

type ToolPage = LazyExoticComponent<ComponentType<ToolPageProps>>;

// One lazily loaded module per tool page; a tool window downloads only its own page.
export const TOOL_PAGES: Readonly<Record<ToolId, ToolPage>> = {
  markdown: lazy(() => import('../tools/markdown/MarkdownTool').then((m) => ({ default: m.MarkdownTool }))),
  api: lazy(() => import('../tools/api/ApiTool').then((m) => ({ default: m.ApiTool }))),
  database: lazy(() => import('../tools/database/DatabaseTool').then((m) => ({ default: m.DatabaseTool }))),
  network: lazy(() => import('../tools/network/NetworkTool').then((m) => ({ default: m.NetworkTool }))),
  json: lazy(() => import('../tools/json/JsonTool').then((m) => ({ default: m.JsonTool }))),
  developer: lazy(() => import('../tools/developer/DeveloperTool').then((m) => ({ default: m.DeveloperTool }))),
  ssh: lazy(() => import('../tools/ssh/SshTool').then((m) => ({ default: m.SshTool }))),
};
