export { Channel, Resource, invoke, is_desktop, listen, PreviewModeError, type ShellEvent } from './core';
export * from './commands';
export * from './plugins';
export { normalize_query_result, normalize_cell, is_null_cell, cell_display_text, cell_copy_text, type QueryCell, type QueryResult } from './query';
export { to_asset_url, format_shortcut_label, credential_store_label } from './labels';
export { random_uuid } from './preview';
