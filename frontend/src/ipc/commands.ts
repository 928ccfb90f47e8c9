// One thin wrapper per back-end command the pages use; argument keys are spelled here only.
// Without the back end (preview mode) the wrappers below either answer from browser storage,
// answer a fixed value, or fail, as each one says.
import { Channel, invoke, is_desktop } from './core';
import {
  preview_delete_draft,
  preview_delete_secret,
  preview_get_secret,
  preview_list_drafts,
  preview_load_workspace,
  preview_save_draft,
  preview_save_workspace,
  preview_set_secret,
} from './preview';
import { normalize_query_result, type QueryResult } from './query';

type Args = Record<string, unknown>;

function call<T>(command: string, args: Args = {}): Promise<T> {
  return invoke<T>(command, args);
}

/** In preview mode: resolves to `value` without calling anything. */
function or_preview<T>(command: string, args: Args, value: T): Promise<T> {
  return is_desktop() ? call<T>(command, args) : Promise.resolve(value);
}

async function attempt<T>(work: () => T): Promise<T> {
  return work();
}

// ---- shell, windows, store ------------------------------------------------------------------

export const open_tool_window = (toolId: string) => call<void>('open_tool_window', { toolId });
export const open_store_page = () => or_preview<void>('open_store_page', {}, undefined);
export const check_store_updates = () => call<{ count: number }>('check_store_updates');
export const install_store_updates = (progress: Channel<{ progress: number; installing: boolean }>) =>
  call<'completed' | 'cancelled' | 'no_update'>('install_store_updates', { progress });
export const pending_crash_report = () => call<Record<string, unknown> | null>('pending_crash_report');
export const clear_crash_report = () => call<void>('clear_crash_report');
export const set_window_appearance = (theme: string) => call<void>('set_window_appearance', { theme });
export const window_glass_mode = () => call<'win11' | 'win10'>('window_glass_mode');

// ---- account, messages, feedback ------------------------------------------------------------
// The account provider and the message centre never call the snapshot, preference and message
// wrappers in preview mode; sign-out, sign-in and feedback reject there like any other command.

export type AccountStatus = 'guest' | 'syncing' | 'offline' | 'expired' | 'authenticated' | 'signed_out_offline';

export interface AccountSnapshot {
  status: AccountStatus;
  config: {
    installed_tools: string[];
    preferences: { markdown_focus_mode: boolean; markdown_typewriter_mode: boolean };
  };
  pending: boolean;
  user_id: number | null;
  packaged: boolean | null;
}

export type PreferenceKey = 'markdown_focus_mode' | 'markdown_typewriter_mode';

export interface MessageItem {
  id: number;
  kind: string;
  title: string;
  body: string;
  published_at: string;
  read: boolean;
}

export interface MessagePage {
  items: MessageItem[];
  total: number;
  unread: number;
  latest_id?: number | null;
  snapshot_at?: string | null;
}

/** One message (`messageId`), or everything up to a point of a page that was shown (`throughId`, `throughTime`). */
export interface ReadSelection {
  messageId: number | null;
  throughId: number | null;
  throughTime: string | null;
}

export const account_snapshot = (force: boolean) => call<unknown>('account_snapshot', { force });
export const set_preference = (key: PreferenceKey, value: boolean) => call<unknown>('set_preference', { key, value });
export const logout = () => call<unknown>('logout');
export const messages_list = (owner: number, offset: number) => call<unknown>('messages_list', { owner, offset });
export const messages_read = (owner: number, selection: ReadSelection) =>
  call<null>('messages_read', { owner, messageId: selection.messageId, throughId: selection.throughId, throughTime: selection.throughTime });
export const send_code = (phone: string) => call<{ sent?: unknown; retry_after?: unknown } | null>('send_code', { phone });
export const verify_code = (phone: string, code: string) => call<unknown>('verify_code', { phone, code });
export const review_login = (email: string, password: string) => call<unknown>('review_login', { email, password });
export const send_feedback = (message: string, contact: string, diagnostics: unknown) =>
  call<null>('send_feedback', { message, contact, diagnostics });

// ---- Markdown -------------------------------------------------------------------------------

export const list_markdown_drafts = () =>
  is_desktop() ? call<unknown>('list_markdown_drafts') : attempt(() => preview_list_drafts() as unknown);
export const save_markdown_draft = (draftId: string | null, title: string, body: string) =>
  is_desktop()
    ? call<string>('save_markdown_draft', { draftId, title, body })
    : attempt(() => preview_save_draft(draftId, title, body));
export const delete_markdown_draft = (draftId: string) =>
  is_desktop() ? call<void>('delete_markdown_draft', { draftId }) : attempt(() => preview_delete_draft(draftId));
export const save_markdown_image = (documentPath: string | null, fileName: string, bytes: number[] | null, sourcePath: string | null) =>
  call<unknown>('save_markdown_image', { documentPath, fileName, bytes, sourcePath });
export const list_markdown_open_files = (legacyPaths: string[]) => call<unknown>('list_markdown_open_files', { legacyPaths });
export const remember_markdown_open_file = (path: string) => call<unknown>('remember_markdown_open_file', { path });
export const forget_markdown_open_file = (path: string) => call<unknown>('forget_markdown_open_file', { path });
export const reveal_markdown_open_file = (path: string) => call<unknown>('reveal_markdown_open_file', { path });
export const markdown_open_link = (sourcePath: string | null, href: string) => call<unknown>('markdown_open_link', { sourcePath, href });
export const markdown_write_file = (path: string, expected: string | null, body: string, overwrite = false) =>
  call<boolean>('markdown_write_file', { path, expected, body, overwrite });
export const markdown_list_folder = (sourcePath: string) => call<unknown>('markdown_list_folder', { sourcePath });
export const markdown_move_file = (sourcePath: string, targetPath: string, expected: string | null) =>
  call<unknown>('markdown_move_file', { sourcePath, targetPath, expected });
export const markdown_prepare_images = (sourcePath: string | null, targetPath: string, hrefs: string[]) =>
  call<unknown>('markdown_prepare_images', { sourcePath, targetPath, hrefs });

// ---- API tool -------------------------------------------------------------------------------

export const load_api_workspace = () =>
  is_desktop() ? call<unknown>('load_api_workspace') : attempt(() => preview_load_workspace());
export const save_api_workspace = (workspace: unknown) =>
  is_desktop() ? call<void>('save_api_workspace', { workspace }) : attempt(() => preview_save_workspace(workspace));
export const get_api_secret = (key: string) =>
  is_desktop() ? call<string | null>('get_api_secret', { key }) : attempt(() => preview_get_secret(key));
export const set_api_secret = (key: string, value: string) =>
  is_desktop() ? call<void>('set_api_secret', { key, value }) : attempt(() => preview_set_secret(key, value));
export const delete_api_secret = (key: string) =>
  is_desktop() ? call<void>('delete_api_secret', { key }) : attempt(() => preview_delete_secret(key));
export const send_api_request = (input: unknown, requestId: string) => call<unknown>('send_api_request', { input, requestId });
export const cancel_api_request = (requestId: string) => call<unknown>('cancel_api_request', { requestId });

// ---- network capture ------------------------------------------------------------------------

export const start_network_capture = (autoProxy: boolean, decryptHttps = false) =>
  call<unknown>('start_network_capture', { autoProxy, decryptHttps });
export const stop_network_capture = () => call<unknown>('stop_network_capture');
export const network_capture_status = () => call<unknown>('network_capture_status');
export const clear_network_capture = () => call<unknown>('clear_network_capture');
export const export_network_capture_ca = (destination: string) => call<unknown>('export_network_capture_ca', { destination });

// ---- database -------------------------------------------------------------------------------

export type EngineConfig = Record<string, unknown>;

export const database_tables = (path: string) => call<unknown>('database_tables', { path });
export const database_test_sqlite = (path: string) => call<unknown>('database_test_sqlite', { path });
export const database_columns = (path: string, table: string) => call<unknown>('database_columns', { path, table });
export const database_query = async (path: string, sql: string, confirmed: boolean, requestId?: string): Promise<QueryResult> =>
  normalize_query_result(await call<unknown>('database_query', { path, sql, confirmed, requestId }));
export const database_write_count = (path: string, sql: string) => call<unknown>('database_write_count', { path, sql });
export const database_mysql_tables = (config: EngineConfig) => call<unknown>('database_mysql_tables', { config });
export const database_postgres_tables = (config: EngineConfig) => call<unknown>('database_postgres_tables', { config });
export const database_test_mysql = (config: EngineConfig) => call<unknown>('database_test_mysql', { config });
export const database_test_postgres = (config: EngineConfig) => call<unknown>('database_test_postgres', { config });
export const database_mysql_columns = (config: EngineConfig, table: string) => call<unknown>('database_mysql_columns', { config, table });
export const database_postgres_columns = (config: EngineConfig, table: string) =>
  call<unknown>('database_postgres_columns', { config, table });
export const database_mysql_query = async (config: EngineConfig, sql: string, confirmed: boolean, requestId?: string): Promise<QueryResult> =>
  normalize_query_result(await call<unknown>('database_mysql_query', { config, sql, confirmed, requestId }));
export const database_postgres_query = async (config: EngineConfig, sql: string, confirmed: boolean, requestId?: string): Promise<QueryResult> =>
  normalize_query_result(await call<unknown>('database_postgres_query', { config, sql, confirmed, requestId }));
export const database_mysql_write_count = (config: EngineConfig, sql: string) => call<unknown>('database_mysql_write_count', { config, sql });
export const database_postgres_write_count = (config: EngineConfig, sql: string) =>
  call<unknown>('database_postgres_write_count', { config, sql });
export const cancel_database_query = (requestId: string) => call<unknown>('cancel_database_query', { requestId });
export const database_classify_sql = (engine: string, sql: string) => call<unknown>('database_classify_sql', { engine, sql });
export const load_database_connections = () => or_preview<unknown>('load_database_connections', {}, null);
export const load_database_history = () => or_preview<unknown>('load_database_history', {}, null);
export const load_database_tabs = () => or_preview<unknown>('load_database_tabs', {}, null);
export const load_database_hidden = () => or_preview<unknown>('load_database_hidden', {}, null);
export const save_database_connections = (payload: unknown) => or_preview<void>('save_database_connections', { payload }, undefined);
export const save_database_history = (history: unknown) => or_preview<void>('save_database_history', { history }, undefined);
export const save_database_tabs = (tabs: unknown) => or_preview<void>('save_database_tabs', { tabs }, undefined);
export const save_database_hidden = (hidden: unknown) => or_preview<void>('save_database_hidden', { hidden }, undefined);
export const get_database_password = (connectionId: string) =>
  or_preview<string | null>('get_database_password', { connectionId }, null);
export const set_database_password = (connectionId: string, password: string) =>
  or_preview<void>('set_database_password', { connectionId, password }, undefined);
export const delete_database_password = (connectionId: string) =>
  or_preview<void>('delete_database_password', { connectionId }, undefined);

// ---- SSH sessions, SFTP and transfers -------------------------------------------------------
// Errors are the back end's CommandError objects ({code, context, details}), passed on unchanged.

export type SshAuth = 'password' | 'private_key';

export interface SshConnection {
  id: string;
  name: string;
  host: string;
  port: number;
  username: string;
  auth: SshAuth;
  private_key_path: string | null;
  credential_saved: boolean;
  initial_remote_path: string | null;
  connect_timeout_ms: number;
  last_used_at: string | null;
}

export type HostKeyDecision = 'reject' | 'once' | 'save';

export const ssh_list_connections = () => call<SshConnection[]>('ssh_list_connections');
export const ssh_save_connection = (connection: SshConnection) => call<SshConnection>('ssh_save_connection', { connection });
export const ssh_duplicate_connection = (connectionId: string) => call<SshConnection>('ssh_duplicate_connection', { connectionId });
export const ssh_delete_connection = (connectionId: string) => call<unknown>('ssh_delete_connection', { connectionId });
export const ssh_credential_status = (connectionId: string, auth: SshAuth) => call<boolean>('ssh_credential_status', { connectionId, auth });
export const ssh_read_credential = (connectionId: string, auth: SshAuth) => call<string>('ssh_read_credential', { connectionId, auth });
export const ssh_save_credential = (connectionId: string, secret: string) =>
  call<SshConnection>('ssh_save_credential', { connectionId, secret });
export const ssh_clear_credential = (connectionId: string) => call<unknown>('ssh_clear_credential', { connectionId });
export const ssh_connect = <T>(
  connectionId: string,
  temporarySecret: string | null,
  saveCredential: boolean,
  cols: number,
  rows: number,
  eventChannel: Channel<T>,
) => call<string>('ssh_connect', { connectionId, temporarySecret, saveCredential, cols, rows, eventChannel });
export const ssh_decide_host_key = (challengeId: string, decision: HostKeyDecision) =>
  call<unknown>('ssh_decide_host_key', { challengeId, decision });
export const ssh_write = (sessionId: string, bytes: number[]) => call<unknown>('ssh_write', { sessionId, bytes });
export const ssh_resize = (sessionId: string, cols: number, rows: number) => call<unknown>('ssh_resize', { sessionId, cols, rows });
export const ssh_ack_output = (sessionId: string, sequence: number) => call<unknown>('ssh_ack_output', { sessionId, sequence });
export const ssh_disconnect = (sessionId: string) => call<unknown>('ssh_disconnect', { sessionId });
export const ssh_list_directory = (sessionId: string, path: string, cursor: unknown) =>
  call<unknown>('ssh_list_directory', { sessionId, path, cursor: cursor ?? null });
export const ssh_list_local_directory = (sessionId: string, path: string | null, cursor: unknown) =>
  call<unknown>('ssh_list_local_directory', { sessionId, path, cursor: cursor ?? null });
export const ssh_make_directory = (sessionId: string, parent: string, name: string) =>
  call<unknown>('ssh_make_directory', { sessionId, parent, name });
export const ssh_rename = (sessionId: string, parent: string, oldName: string, newName: string) =>
  call<unknown>('ssh_rename', { sessionId, parent, oldName, newName });
export const ssh_remove = (sessionId: string, parent: string, name: string, recursive: boolean) =>
  call<unknown>('ssh_remove', { sessionId, parent, name, recursive });
export const ssh_choose_upload_files = (sessionId: string) => call<string | null>('ssh_choose_upload_files', { sessionId });
export const ssh_choose_download_directory = (sessionId: string) => call<string | null>('ssh_choose_download_directory', { sessionId });
export const ssh_select_local_upload = (sessionId: string, directory: string, names: string[]) =>
  call<string>('ssh_select_local_upload', { sessionId, directory, names });
export const ssh_select_local_download_directory = (sessionId: string, directory: string) =>
  call<string>('ssh_select_local_download_directory', { sessionId, directory });
export const ssh_start_transfer = (sessionId: string, selectionId: string, remoteDirectory: string, remoteNames: string[]) =>
  call<unknown>('ssh_start_transfer', { sessionId, selectionId, remoteDirectory, remoteNames });
export const ssh_transfer_snapshot = (sessionId: string) => call<unknown>('ssh_transfer_snapshot', { sessionId });
export const ssh_cancel_transfer = (taskId: string) => call<unknown>('ssh_cancel_transfer', { taskId });
export const ssh_retry_transfer = (sessionId: string, taskId: string, overwrite: boolean) =>
  call<unknown>('ssh_retry_transfer', { sessionId, taskId, overwrite });
export const ssh_resolve_transfer_conflict = (sessionId: string, taskId: string, overwrite: boolean, applyBatch: boolean) =>
  call<unknown>('ssh_resolve_transfer_conflict', { sessionId, taskId, overwrite, applyBatch });
export const ssh_reveal_download = (sessionId: string, taskId: string) => call<unknown>('ssh_reveal_download', { sessionId, taskId });


// ---- application updates ---------------------------------------------------------------------

export interface FoundRelease {
  rid: number;
  currentVersion: string;
  version: string;
  date: string | null;
  body: string;
}

export const updater_check = () => call<FoundRelease | null>('plugin:updater|check');
export const updater_download_and_install = <T>(rid: number, onEvent: Channel<T>) =>
  call<void>('plugin:updater|download_and_install', { rid, onEvent });
export const restart_app = () => call<void>('plugin:process|restart');
