// Interface texts that deliberately have no English form: they show as written in both languages.
export const CHINESE_ONLY: readonly string[] = [
  // product and format names
  'Markdown',
  'JSON / YAML',
  'SSH / SFTP',
  '远程终端与文件管理',
  // theme picker and settings texts given without an English form
  '主题',
  '选择主题',
  '外观',
];
