import { Plus, Save, Send, Square, Variable, X } from 'lucide-react';
import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import {
  cancel_api_request,
  delete_api_secret,
  format_shortcut_label,
  get_api_secret,
  is_desktop,
  load_api_workspace,
  open_dialog,
  random_uuid,
  read_text_file,
  save_api_workspace,
  save_dialog,
  send_api_request,
  set_api_secret,
  write_file,
  write_text_file,
} from '../../ipc';
import { PENDING_API_REQUEST_KEY, take_pending_api_request } from '../../handoff/pending-api-request';
import { useLanguage } from '../../i18n/LanguageProvider';
import { offer_download } from '../../lib/download';
import type { ToolPageProps } from '../../shell/tool-pages';
import { CurlError, export_curl_command, parse_curl_command } from './curl';
import { CurlDialog, NameDialog, SaveDialog } from './dialogs';
import {
  base64_bytes,
  copy_request,
  default_request,
  ECHO_BASE,
  failure_text,
  from_request_input,
  HISTORY_LIMIT,
  METHODS,
  new_row,
  pretty_response_text,
  resolve_variables,
  response_file_extension,
  title_from_url,
  to_request_input,
  type ApiResponse,
  type BodyType,
  type EditedRequest,
  type FormRow,
} from './model';
import { import_openapi_document, parse_openapi_text } from './openapi';
import { ResponsePanel, type ResponseView } from './ResponsePanel';
import { RequestPanel, type Panel } from './RequestPanel';
import { Sidebar, type HistoryEntry } from './Sidebar';
import { VariablesPanel } from './VariablesPanel';
import {
  active_variables,
  choose_active_environment,
  default_workspace,
  environment_secret_key,
  environment_secrets,
  is_unknown_version,
  new_variable,
  parse_secret_object,
  request_secret_key,
  restore_protected_values,
  split_protected_values,
  validate_workspace,
  with_environment_secrets,
  workspace_for_save,
  type ApiCollection,
  type ApiEnvironment,
  type ApiVariable,
  type StoredApiRequest,
} from './workspace';
import './api.css';

interface RequestTab {
  id: string;
  name: string;
  draft: EditedRequest;
  collectionId: string | null;
  savedRequestId: string | null;
  folderId: string | null;
  dirty: boolean;
  response: ApiResponse | null;
  error: string;
  sending: boolean;
  requestId: string | null;
  /** Its protected values could not be read: saving it must not wipe the stored ones. */
  secretsUnread?: boolean;
}


type Dialog =
  | { kind: 'curl' }
  | { kind: 'save'; name: string }
  | { kind: 'name'; what: 'collection' | 'environment' }
  | { kind: 'name'; what: 'folder'; collectionId: string };

const TOAST_MS = 3200;
const COPIED_MS = 1200;
const SAVE_DELAY_MS = 350;
const HANDOFF_POLL_MS = 500;

function make_tab(draft: EditedRequest, name: string, extra: Partial<RequestTab> = {}): RequestTab {
  return {
    id: random_uuid(),
    name,
    draft,
    collectionId: null,
    savedRequestId: null,
    folderId: null,
    dirty: false,
    response: null,
    error: '',
    sending: false,
    requestId: null,
    ...extra,
  };
}

const shell_text = (error: unknown, fallback: string) => (typeof error === 'string' && error !== '' ? error : fallback);

export function ApiTool({ accountAction }: ToolPageProps) {
  const { t } = useLanguage();
  const tab_title = useCallback((request: EditedRequest) => title_from_url(request.url) ?? t('新请求'), [t]);
  const [tabs, set_tabs] = useState<RequestTab[]>(() => [make_tab(default_request(`${ECHO_BASE}/get`), t('新请求'))]);
  const [active_id, set_active_id] = useState(() => tabs[0].id);
  const [panel, set_panel] = useState<Panel>('params');
  const [view, set_view] = useState<ResponseView>('pretty');
  const [search, set_search] = useState('');
  const [wrap, set_wrap] = useState(true);
  const [focused, set_focused] = useState(false);
  const [sidebar, set_sidebar] = useState<'collections' | 'history'>('collections');
  const [history, set_history] = useState<HistoryEntry[]>([]);
  const [toast, set_toast] = useState('');
  const [copied, set_copied] = useState(false);
  const [dialog, set_dialog] = useState<Dialog | null>(null);
  const [variables_open, set_variables_open] = useState(false);
  const [collections, set_collections] = useState<ApiCollection[]>([]);
  const [environments, set_environments] = useState<ApiEnvironment[]>([]);
  const [active_environment_id, set_active_environment_id] = useState<string | null>(null);
  const [loaded, set_loaded] = useState(false);
  const live = useRef(true);
  const copy_timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  // A workspace that failed to load or is of a later version is never replaced from this window.
  const may_save = useRef(true);
  // Environments whose secret could not be read: their stored secret is left alone until typed again.
  const unread_environment_secrets = useRef(new Set<string>());
  const file_input = useRef<HTMLInputElement>(null);

  const active = tabs.find((tab) => tab.id === active_id) ?? tabs[0];
  // The hand-off timer outlives renders; it names tabs in the language shown now.
  const t_now = useRef(t);
  t_now.current = t;

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
      clearTimeout(copy_timer.current);
    };
  }, []);

  useEffect(() => {
    if (!toast) return;
    const timer = setTimeout(() => set_toast(''), TOAST_MS);
    return () => clearTimeout(timer);
  }, [toast]);

  const show_toast = useCallback((text: string) => {
    if (live.current) set_toast(text);
  }, []);

  const update_tab = useCallback((id: string, change: (tab: RequestTab) => RequestTab) => {
    set_tabs((list) => list.map((tab) => (tab.id === id ? change(tab) : tab)));
  }, []);

  const edit = (change: Partial<EditedRequest>) => update_tab(active.id, (tab) => ({ ...tab, draft: { ...tab.draft, ...change }, dirty: true }));

  const open_tab = useCallback((tab: RequestTab) => {
    set_tabs((list) => [...list, tab]);
    set_active_id(tab.id);
    set_view('pretty');
    set_search('');
  }, []);

  // ---- workspace: load once, then save 350 ms after the last change ------------------------

  useEffect(() => {
    let wanted = true;
    (async () => {
      let value: unknown;
      try {
        value = await load_api_workspace();
      } catch (error) {
        if (!wanted) return;
        may_save.current = false;
        show_toast(shell_text(error, t('无法读取本机 API 工作区')));
        set_loaded(true);
        return;
      }
      const workspace = validate_workspace(value);
      if (!workspace) {
        if (is_unknown_version(value)) may_save.current = false;
        const fresh = default_workspace(t('我的集合'), t('本地开发'), ECHO_BASE);
        if (!wanted) return;
        set_collections(fresh.collections);
        set_environments(fresh.environments);
        set_active_environment_id(fresh.activeEnvironmentId);
        set_loaded(true);
        return;
      }
      const filled = await Promise.all(
        workspace.environments.map(async (environment) => {
          try {
            return with_environment_secrets(environment, parse_secret_object(await get_api_secret(environment_secret_key(environment.id))));
          } catch {
            if (environment.variables.some((variable) => variable.secret)) unread_environment_secrets.current.add(environment.id);
            return with_environment_secrets(environment, {});
          }
        }),
      );
      if (!wanted) return;
      set_collections(workspace.collections);
      set_environments(filled);
      set_active_environment_id(choose_active_environment(filled, workspace.activeEnvironmentId));
      set_loaded(true);
    })();
    return () => {
      wanted = false;
    };
  }, []);

  useEffect(() => {
    if (!loaded || !may_save.current) return;
    const timer = setTimeout(() => {
      const workspace = { version: 1 as const, collections, environments, activeEnvironmentId: active_environment_id };
      const writes: Promise<unknown>[] = [save_api_workspace(workspace_for_save(workspace))];
      for (const environment of environments) {
        if (unread_environment_secrets.current.has(environment.id)) continue;
        const values = environment_secrets(environment);
        const key = environment_secret_key(environment.id);
        writes.push(Object.keys(values).length ? set_api_secret(key, JSON.stringify(values)) : delete_api_secret(key));
      }
      void Promise.allSettled(writes).then((results) => {
        const failed = results.find((result): result is PromiseRejectedResult => result.status === 'rejected');
        if (failed) show_toast(shell_text(failed.reason, t('本机工作区保存失败')));
      });
    }, SAVE_DELAY_MS);
    return () => clearTimeout(timer);
  }, [loaded, collections, environments, active_environment_id]);

  const active_environment = environments.find((environment) => environment.id === active_environment_id);
  const variables = useMemo(() => active_variables(active_environment), [active_environment]);

  // ---- sending -------------------------------------------------------------------------------

  const send = async () => {
    const tab = active;
    if (tab.sending || tab.draft.url.trim() === '') return;
    const request_id = random_uuid();
    const input = resolve_variables(tab.draft, variables);
    const history_base = { id: random_uuid(), method: tab.draft.method, url: tab.draft.url, draft: copy_request(tab.draft) };
    update_tab(tab.id, (current) => ({ ...current, sending: true, requestId: request_id, error: '' }));
    set_copied(false);
    const add_history = (entry: HistoryEntry) => set_history((list) => [entry, ...list].slice(0, HISTORY_LIMIT));
    try {
      const response = (await send_api_request(input, request_id)) as ApiResponse;
      if (!live.current) return;
      update_tab(tab.id, (current) => ({ ...current, response, error: '', sending: false, requestId: null }));
      set_view('pretty');
      set_search('');
      add_history({ ...history_base, status: response.status, duration: response.duration_ms });
    } catch (error) {
      if (!live.current) return;
      const message = failure_text(error, t('请求失败'));
      update_tab(tab.id, (current) => ({ ...current, response: null, error: message, sending: false, requestId: null }));
      add_history({ ...history_base, status: null, duration: null });
    }
  };

  const stop = () => {
    if (active.requestId) cancel_api_request(active.requestId).catch(() => undefined);
  };

  // ---- tabs ----------------------------------------------------------------------------------

  const new_tab = () => open_tab(make_tab(default_request(), t('新请求')));

  const close_tab = (tab: RequestTab) => {
    if (tab.dirty && !window.confirm(t('这个请求有未保存的修改，仍要关闭吗？'))) return;
    if (tab.sending && tab.requestId) cancel_api_request(tab.requestId).catch(() => undefined);
    const index = tabs.findIndex((other) => other.id === tab.id);
    if (tabs.length === 1) {
      const fresh = make_tab(default_request(), t('新请求'));
      set_tabs([fresh]);
      set_active_id(fresh.id);
      return;
    }
    const rest = tabs.filter((other) => other.id !== tab.id);
    set_tabs(rest);
    if (tab.id === active_id) set_active_id(rest[Math.min(index, rest.length - 1)].id);
  };

  // ---- hand-off from the capture page ------------------------------------------------------

  useEffect(() => {
    const take = () => {
      const t = t_now.current;
      const record = take_pending_api_request();
      if (!record) return;
      const body_type: BodyType = record.bodyType === 'json' || record.bodyType === 'text' ? record.bodyType : 'none';
      const headers = (record.headers as unknown[])
        .filter((header): header is Record<string, unknown> => !!header && typeof header === 'object')
        .map((header) => new_row(String(header.key ?? ''), String(header.value ?? '')));
      const method = record.method.toUpperCase();
      const draft: EditedRequest = {
        ...default_request(record.url),
        method,
        headers: headers.length ? headers : [new_row()],
        bodyType: body_type,
        body: typeof record.body === 'string' ? record.body : '',
      };
      open_tab(make_tab(draft, t('抓包 · {0}', method), { dirty: true }));
      set_panel(body_type === 'none' ? 'headers' : 'body');
      const notes: string[] = [];
      if (Number(record.omittedSensitiveHeaders) > 0) notes.push(t('已过滤 {0} 个敏感请求头', record.omittedSensitiveHeaders));
      if (record.bodyTruncated === true) notes.push(t('抓包正文不完整，未导入正文'));
      show_toast(notes.length ? notes.join('；') : t('已从网络抓包创建请求'));
    };
    take();
    const timer = setInterval(take, HANDOFF_POLL_MS);
    const on_storage = (event: StorageEvent) => {
      if (event.key === PENDING_API_REQUEST_KEY) take();
    };
    window.addEventListener('storage', on_storage);
    return () => {
      clearInterval(timer);
      window.removeEventListener('storage', on_storage);
    };
  }, []);

  // ---- response actions ----------------------------------------------------------------------

  const copy_response = async () => {
    const response = active.response;
    if (!response) return;
    try {
      await navigator.clipboard.writeText(view === 'raw' ? response.body : pretty_response_text(response));
      if (!live.current) return;
      set_copied(true);
      clearTimeout(copy_timer.current);
      copy_timer.current = setTimeout(() => set_copied(false), COPIED_MS);
    } catch {
      show_toast(t('无法写入剪贴板，请检查系统权限'));
    }
  };

  const save_response = async () => {
    const response = active.response;
    if (!response) return;
    const extension = response_file_extension(response);
    const name = `response.${extension}`;
    const base64 = response.body_encoding === 'base64';
    try {
      if (!is_desktop()) {
        offer_download(new Blob([base64 ? (base64_bytes(response.body) as Uint8Array<ArrayBuffer>) : response.body]), name);
      } else {
        const path = await save_dialog({ title: t('保存响应'), defaultPath: name, filters: [{ name: t('响应文件'), extensions: [extension] }] });
        if (typeof path !== 'string') return;
        if (base64) await write_file(path, base64_bytes(response.body));
        else await write_text_file(path, response.body);
      }
      show_toast(t('响应已保存'));
    } catch (error) {
      show_toast(shell_text(error, t('响应保存失败')));
    }
  };

  // ---- cURL ----------------------------------------------------------------------------------

  const import_curl = (text: string): string | null => {
    let draft: EditedRequest;
    try {
      draft = parse_curl_command(text);
    } catch (error) {
      return error instanceof CurlError ? t(error.text, ...error.args) : t('无法解析这条 cURL 命令');
    }
    update_tab(active.id, (tab) => ({ ...tab, draft, name: tab_title(draft), dirty: true, response: null, error: '' }));
    set_dialog(null);
    set_panel('params');
    set_view('pretty');
    show_toast(t('cURL 已导入当前标签'));
    return null;
  };

  const copy_curl = async () => {
    if (active.draft.url.trim() === '') {
      show_toast(t('请先填写请求地址'));
      return;
    }
    try {
      await navigator.clipboard.writeText(export_curl_command(resolve_variables(active.draft, variables)));
      show_toast(t('已复制为 cURL，环境变量已替换'));
    } catch {
      show_toast(t('无法写入剪贴板，请检查系统权限'));
    }
  };

  // ---- OpenAPI -------------------------------------------------------------------------------

  const import_openapi_text = (text: string) => {
    const document = parse_openapi_text(text);
    if (document === null || typeof document !== 'object') {
      show_toast(t('OpenAPI/Swagger 文件格式无效'));
      return;
    }
    const imported = import_openapi_document(document, t('OpenAPI 接口'));
    if (!imported) {
      show_toast(t('文件不是有效的 OpenAPI/Swagger 文档'));
      return;
    }
    const folders = imported.folders.map((name) => ({ id: random_uuid(), name }));
    const folder_of = new Map(folders.map((folder) => [folder.name, folder.id]));
    const collection: ApiCollection = {
      id: random_uuid(),
      name: imported.name,
      folders,
      requests: imported.requests.map((item) => ({
        id: random_uuid(),
        name: item.name,
        folderId: item.folder === null ? null : (folder_of.get(item.folder) ?? null),
        request: item.request,
        secretHeaderIndexes: [],
      })),
    };
    set_collections((list) => [...list, collection]);
    set_sidebar('collections');
    show_toast(t('已导入 {0} 个接口到“{1}”', collection.requests.length, collection.name));
  };

  const import_openapi = async () => {
    if (!is_desktop()) {
      file_input.current?.click();
      return;
    }
    try {
      const path = await open_dialog({
        title: t('导入 OpenAPI 文件'),
        multiple: false,
        directory: false,
        filters: [{ name: t('OpenAPI 文件'), extensions: ['json', 'yaml', 'yml'] }],
      });
      if (typeof path !== 'string') return;
      import_openapi_text(await read_text_file(path));
    } catch (error) {
      show_toast(shell_text(error, t('OpenAPI 文件读取失败')));
    }
  };

  const on_openapi_file = async (file: File | undefined) => {
    if (file_input.current) file_input.current.value = '';
    if (!file) return;
    try {
      import_openapi_text(await file.text());
    } catch (error) {
      show_toast(shell_text(error, t('OpenAPI 文件读取失败')));
    }
  };

  // ---- saved requests ------------------------------------------------------------------------

  const save_into = async (tab: RequestTab, collection_id: string, folder_id: string | null, typed_name: string) => {
    const id = tab.savedRequestId ?? random_uuid();
    const name = typed_name.trim() || tab_title(tab.draft);
    const split = split_protected_values(to_request_input(tab.draft));
    const key = request_secret_key(id);
    // A tab whose stored secret could not be read keeps that secret unless new values were typed.
    const keep_unread = tab.secretsUnread === true && !split.protected;
    try {
      if (split.protected) await set_api_secret(key, JSON.stringify(split.values));
      else if (!keep_unread) await delete_api_secret(key);
    } catch (error) {
      show_toast(shell_text(error, t('请求保存失败')));
      return;
    }
    const previous = collections.flatMap((collection) => collection.requests).find((request) => request.id === id);
    const stored: StoredApiRequest = {
      id,
      name,
      folderId: folder_id,
      request: split.request,
      secretHeaderIndexes: keep_unread && previous ? previous.secretHeaderIndexes : split.secretHeaderIndexes,
      secretCookieIndexes: keep_unread && previous ? (previous.secretCookieIndexes ?? []) : split.secretCookieIndexes,
    };
    set_collections((list) =>
      list.map((collection) => {
        if (collection.id === collection_id) {
          const exists = collection.requests.some((request) => request.id === id);
          return { ...collection, requests: exists ? collection.requests.map((request) => (request.id === id ? stored : request)) : [...collection.requests, stored] };
        }
        if (collection.id === tab.collectionId) return { ...collection, requests: collection.requests.filter((request) => request.id !== id) };
        return collection;
      }),
    );
    update_tab(tab.id, (current) => ({
      ...current,
      name,
      collectionId: collection_id,
      folderId: folder_id,
      savedRequestId: id,
      dirty: false,
      secretsUnread: keep_unread,
    }));
    set_dialog(null);
    set_sidebar('collections');
    show_toast(t('请求已保存到本机集合'));
  };

  const save_request = () => {
    const tab = active;
    if (tab.savedRequestId && tab.collectionId && collections.some((collection) => collection.id === tab.collectionId)) {
      void save_into(tab, tab.collectionId, tab.folderId, tab.name);
      return;
    }
    set_dialog({ kind: 'save', name: tab_title(tab.draft) });
  };

  const open_saved = async (collection: ApiCollection, stored: StoredApiRequest) => {
    let values: Record<string, unknown> = {};
    let unread = false;
    try {
      values = parse_secret_object(await get_api_secret(request_secret_key(stored.id)));
    } catch {
      unread = true;
      show_toast(t('受保护凭据暂时无法读取，已用空值打开请求'));
    }
    if (!live.current) return;
    const draft = from_request_input(restore_protected_values(stored, values));
    open_tab(
      make_tab(draft, stored.name, {
        collectionId: collection.id,
        folderId: stored.folderId,
        savedRequestId: stored.id,
        secretsUnread: unread,
      }),
    );
  };

  const delete_saved = (collection: ApiCollection, stored: StoredApiRequest) => {
    if (!window.confirm(t('删除“{0}”吗？', stored.name))) return;
    set_collections((list) =>
      list.map((item) => (item.id === collection.id ? { ...item, requests: item.requests.filter((request) => request.id !== stored.id) } : item)),
    );
    delete_api_secret(request_secret_key(stored.id)).catch(() => undefined);
  };

  const create_named = (name: string) => {
    if (!dialog || dialog.kind !== 'name') return;
    if (dialog.what === 'collection') set_collections((list) => [...list, { id: random_uuid(), name, folders: [], requests: [] }]);
    else if (dialog.what === 'folder') {
      const target = dialog.collectionId;
      set_collections((list) => list.map((item) => (item.id === target ? { ...item, folders: [...item.folders, { id: random_uuid(), name }] } : item)));
    } else {
      const environment: ApiEnvironment = { id: random_uuid(), name, variables: [new_variable()] };
      set_environments((list) => [...list, environment]);
      set_active_environment_id(environment.id);
    }
    set_dialog(null);
  };

  const edit_variable = (variable_id: string, change: Partial<ApiVariable>) => {
    if (!active_environment) return;
    const environment_id = active_environment.id;
    // A typed secret replaces one that could not be read.
    if ('value' in change || 'secret' in change) unread_environment_secrets.current.delete(environment_id);
    set_environments((list) =>
      list.map((environment) =>
        environment.id === environment_id
          ? { ...environment, variables: environment.variables.map((variable) => (variable.id === variable_id ? { ...variable, ...change } : variable)) }
          : environment,
      ),
    );
  };

  const set_variables = (change: (variables: ApiVariable[]) => ApiVariable[]) => {
    if (!active_environment) return;
    const environment_id = active_environment.id;
    set_environments((list) => list.map((environment) => (environment.id === environment_id ? { ...environment, variables: change(environment.variables) } : environment)));
  };

  // ---- files for multipart ------------------------------------------------------------------

  const pick_file = async (row: FormRow) => {
    if (!is_desktop()) return;
    const tab_id = active.id;
    try {
      const path = await open_dialog({ title: t('选择上传文件'), multiple: false, directory: false });
      if (typeof path !== 'string') return;
      // Applied to the tab and rows as they are now: the dialog may have stayed open a while.
      update_tab(tab_id, (tab) => ({
        ...tab,
        dirty: true,
        draft: { ...tab.draft, form: tab.draft.form.map((item) => (item.id === row.id ? { ...item, value: path, value_type: 'file' } : item)) },
      }));
    } catch (error) {
      show_toast(shell_text(error, t('文件读取失败')));
    }
  };

  // ---- keys ----------------------------------------------------------------------------------

  const on_main_key = (event: KeyboardEvent<HTMLElement>) => {
    const mod = event.ctrlKey || event.metaKey;
    if (mod && event.key === 'Enter') {
      event.preventDefault();
      void send();
    } else if (mod && (event.key === 's' || event.key === 'S')) {
      event.preventDefault();
      save_request();
    } else if (event.key === 'Escape' && focused) {
      set_focused(false);
    }
  };

  // ---- render ---------------------------------------------------------------------------------

  const draft = active.draft;
  const send_label = format_shortcut_label('Ctrl/Cmd + Enter');
  const save_label = format_shortcut_label('Ctrl/Cmd + S');


  return (
    <div className="tool-shell api-shell">
      <header className="tool-header">
        <div className="tool-header-title">
          <h1>{t('API 调试')}</h1>
        </div>
        {accountAction}
      </header>
      <div className="tool-main api-main">
        <Sidebar
          mode={sidebar}
          onMode={set_sidebar}
          collections={collections}
          history={history}
          activeSavedId={active.savedRequestId}
          fileInput={file_input}
          onNewTab={new_tab}
          onImportOpenApi={() => void import_openapi()}
          onOpenApiFile={(file) => void on_openapi_file(file)}
          onNewCollection={() => set_dialog({ kind: 'name', what: 'collection' })}
          onNewFolder={(collectionId) => set_dialog({ kind: 'name', what: 'folder', collectionId })}
          onOpenSaved={(collection, stored) => void open_saved(collection, stored)}
          onDeleteSaved={delete_saved}
          onClearHistory={() => set_history([])}
          onOpenHistory={(entry) => open_tab(make_tab(copy_request(entry.draft), tab_title(entry.draft)))}
        />
        <main className={`api-work${focused ? ' is-response-focused' : ''}`} onKeyDown={on_main_key}>
          <div className="api-tabs">
            <div className="api-tab-list" role="tablist">
              {tabs.map((tab) => (
                <div key={tab.id} className={`api-tab${tab.id === active.id ? ' is-active' : ''}`}>
                  <button type="button" role="tab" aria-selected={tab.id === active.id} className="api-tab-open" onClick={() => set_active_id(tab.id)}>
                    <span className="method-tag">{tab.draft.method}</span>
                    <span className="api-tab-name">{tab.name}</span>
                    {tab.dirty && <span className="api-dirty" title={t('未保存')} />}
                  </button>
                  <button type="button" className="api-tab-close" aria-label={t('关闭 {0}', tab.name)} onClick={() => close_tab(tab)}>
                    <X size={12} aria-hidden="true" />
                  </button>
                </div>
              ))}
              <button type="button" className="icon-button" title={t('新建请求标签')} aria-label={t('新建请求标签')} onClick={new_tab}>
                <Plus size={14} aria-hidden="true" />
              </button>
            </div>
            <select
              className="api-environment"
              aria-label={t('当前环境')}
              value={active_environment_id ?? ''}
              onChange={(event) => set_active_environment_id(event.target.value || null)}
            >
              <option value="">{t('无环境')}</option>
              {environments.map((environment) => (
                <option key={environment.id} value={environment.id}>
                  {environment.name}
                </option>
              ))}
            </select>
            <button
              type="button"
              className="icon-button"
              aria-pressed={variables_open}
              title={t('管理环境变量')}
              aria-label={t('管理环境变量')}
              onClick={() => set_variables_open(!variables_open)}
            >
              <Variable size={15} aria-hidden="true" />
            </button>
          </div>
          <div className="api-request-bar">
            <select className="api-method" aria-label={t('HTTP 方法')} value={draft.method} onChange={(event) => edit({ method: event.target.value })}>
              {(METHODS as readonly string[]).includes(draft.method) ? null : <option value={draft.method}>{draft.method}</option>}
              {METHODS.map((method) => (
                <option key={method} value={method}>
                  {method}
                </option>
              ))}
            </select>
            <input
              className="api-url"
              aria-label={t('请求地址')}
              placeholder="https://api.example.com/users"
              spellCheck={false}
              value={draft.url}
              onChange={(event) => edit({ url: event.target.value })}
            />
            <button type="button" className="button" title={t('保存请求 ({0})', save_label)} onClick={save_request}>
              <Save size={14} aria-hidden="true" />
              {t('保存')}
            </button>
            {active.sending ? (
              <button type="button" className="button is-stop" onClick={stop}>
                <Square size={13} aria-hidden="true" />
                {t('停止')}
              </button>
            ) : (
              <button
                type="button"
                className="button is-primary"
                title={t('发送请求 ({0})', send_label)}
                disabled={draft.url.trim() === ''}
                onClick={() => void send()}
              >
                <Send size={14} aria-hidden="true" />
                {t('发送')}
              </button>
            )}
          </div>
          <div className="api-middle">
            <RequestPanel
              draft={draft}
              panel={panel}
              onPanel={set_panel}
              onEdit={edit}
              onImportCurl={() => set_dialog({ kind: 'curl' })}
              onCopyCurl={() => void copy_curl()}
              onPickFile={(row) => void pick_file(row)}
            />
            {variables_open && (
              <VariablesPanel
                environment={active_environment}
                onNewEnvironment={() => set_dialog({ kind: 'name', what: 'environment' })}
                onClose={() => set_variables_open(false)}
                onEditVariable={edit_variable}
                onVariables={set_variables}
              />
            )}
          </div>
          <ResponsePanel
            state={active}
            view={view}
            onView={set_view}
            search={search}
            onSearch={set_search}
            wrap={wrap}
            onWrap={set_wrap}
            focused={focused}
            onFocus={set_focused}
            copied={copied}
            onCopy={() => void copy_response()}
            onSave={() => void save_response()}
          />
        </main>
      </div>
      {toast && (
        <div className="toast" role="status">
          {toast}
        </div>
      )}
      {dialog?.kind === 'curl' && <CurlDialog onClose={() => set_dialog(null)} onImport={import_curl} />}
      {dialog?.kind === 'save' && (
        <SaveDialog initialName={dialog.name} collections={collections} onClose={() => set_dialog(null)} onSave={(collection_id, folder_id, name) => void save_into(active, collection_id, folder_id, name)} />
      )}
      {dialog?.kind === 'name' && (
        <NameDialog
          title={dialog.what === 'collection' ? t('新建集合') : dialog.what === 'folder' ? t('新建文件夹') : t('新建环境')}
          onClose={() => set_dialog(null)}
          onCreate={create_named}
        />
      )}
    </div>
  );
}

