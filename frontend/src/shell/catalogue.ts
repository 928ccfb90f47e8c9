import { Binary, Braces, Database, FileBraces, FileText, RadioTower, Terminal, type LucideIcon } from 'lucide-react';

export type ToolId = 'markdown' | 'api' | 'database' | 'network' | 'json' | 'developer' | 'ssh';

export interface ToolCatalogueEntry {
  id: ToolId;
  /** Chinese name, shown through t(). */
  name: string;
  summary: string;
  accent: string;
  available: boolean;
}

export const TOOL_CATALOGUE: readonly ToolCatalogueEntry[] = [
  { id: 'markdown', name: 'Markdown', summary: '写作与文档编辑', accent: '#b8731f', available: true },
  { id: 'api', name: 'API 调试', summary: '请求、环境与接口集合', accent: '#24766c', available: true },
  { id: 'database', name: '数据库', summary: '连接、查询与数据浏览', accent: '#b54f49', available: true },
  { id: 'network', name: '网络抓包', summary: '本地代理、请求分析与重放', accent: '#4d6ea8', available: true },
  { id: 'json', name: 'JSON / YAML', summary: '格式化、校验与结构浏览', accent: '#8a672f', available: true },
  { id: 'developer', name: '开发者工具箱', summary: 'JWT、编解码、时间戳与 Hash', accent: '#7656a5', available: true },
  { id: 'ssh', name: 'SSH / SFTP', summary: '远程终端与文件管理', accent: '#317d76', available: true },
];

const ICONS: Readonly<Record<string, LucideIcon>> = {
  markdown: FileText,
  api: Braces,
  database: Database,
  network: RadioTower,
  json: FileBraces,
  developer: Binary,
  ssh: Terminal,
};

/** Fails loudly at load time: a tool without an icon is a build mistake, not a runtime state. */
export function check_catalogue(entries: readonly ToolCatalogueEntry[], icons: Readonly<Record<string, unknown>>): void {
  for (const entry of entries) {
    if (!Object.prototype.hasOwnProperty.call(icons, entry.id)) throw new Error(`工具 ${entry.id} 缺少图标映射`);
  }
}

check_catalogue(TOOL_CATALOGUE, ICONS);

export function tool_icon(id: ToolId): LucideIcon {
  return ICONS[id];
}

export function find_tool(id: string | null | undefined): ToolCatalogueEntry | undefined {
  return TOOL_CATALOGUE.find((entry) => entry.id === id);
}

/** The tool this window shows, or undefined for the workspace. */
export function tool_of_address(search: string): ToolCatalogueEntry | undefined {
  const entry = find_tool(new URLSearchParams(search).get('tool'));
  return entry?.available ? entry : undefined;
}
