import { FileUp, Folder, FolderPlus, History, Plus, Trash2 } from 'lucide-react';
import type { RefObject } from 'react';
import { useLanguage } from '../../i18n/LanguageProvider';
import { response_tone, type EditedRequest } from './model';
import type { ApiCollection, StoredApiRequest } from './workspace';

export interface HistoryEntry {
  id: string;
  method: string;
  url: string;
  status: number | null;
  duration: number | null;
  draft: EditedRequest;
}

/** The saved collections of this computer, or the requests sent from this window. */
export function Sidebar({
  mode,
  onMode,
  collections,
  history,
  activeSavedId,
  fileInput,
  onNewTab,
  onImportOpenApi,
  onOpenApiFile,
  onNewCollection,
  onNewFolder,
  onOpenSaved,
  onDeleteSaved,
  onClearHistory,
  onOpenHistory,
}: {
  mode: 'collections' | 'history';
  onMode: (mode: 'collections' | 'history') => void;
  collections: ApiCollection[];
  history: HistoryEntry[];
  activeSavedId: string | null;
  fileInput: RefObject<HTMLInputElement | null>;
  onNewTab: () => void;
  onImportOpenApi: () => void;
  onOpenApiFile: (file: File | undefined) => void;
  onNewCollection: () => void;
  onNewFolder: (collectionId: string) => void;
  onOpenSaved: (collection: ApiCollection, stored: StoredApiRequest) => void;
  onDeleteSaved: (collection: ApiCollection, stored: StoredApiRequest) => void;
  onClearHistory: () => void;
  onOpenHistory: (entry: HistoryEntry) => void;
}) {
  const { t } = useLanguage();
    const request_row = (collection: ApiCollection, stored: StoredApiRequest) => (
      <div key={stored.id} className={`saved-request${activeSavedId === stored.id ? ' is-active' : ''}`}>
        <button type="button" className="saved-request-open" onClick={() => onOpenSaved(collection, stored)}>
          <span className="method-tag">{stored.request.method}</span>
          <span className="saved-request-name">{stored.name}</span>
        </button>
        <button
          type="button"
          className="icon-button"
          title={t('删除请求')}
          aria-label={t('删除 {0}', stored.name)}
          onClick={() => onDeleteSaved(collection, stored)}
        >
          <Trash2 size={13} aria-hidden="true" />
        </button>
      </div>
    );

  return (
      <aside className="api-sidebar">
        <div className="api-sidebar-head">
          <div>
            <strong>{t('请求工作区')}</strong>
            <span>{t('集合与调试历史')}</span>
          </div>
          <button type="button" className="icon-button" title={t('新建请求')} aria-label={t('新建请求')} onClick={onNewTab}>
            <Plus size={15} aria-hidden="true" />
          </button>
        </div>
        <div className="segmented api-sidebar-switch" role="tablist" aria-label={t('侧栏')}>
          <button type="button" role="tab" aria-selected={mode === 'collections'} onClick={() => onMode('collections')}>
            <Folder size={13} aria-hidden="true" />
            {t('集合')}
          </button>
          <button type="button" role="tab" aria-selected={mode === 'history'} onClick={() => onMode('history')}>
            <History size={13} aria-hidden="true" />
            {t('历史')}
          </button>
        </div>
        {mode === 'collections' ? (
          <div className="api-sidebar-body">
            <div className="api-sidebar-heading">
              <span>{t('本机集合')}</span>
              <button type="button" className="icon-button" title={t('导入 OpenAPI JSON / YAML')} aria-label={t('导入 OpenAPI')} onClick={onImportOpenApi}>
                <FileUp size={14} aria-hidden="true" />
              </button>
              <button type="button" className="icon-button" title={t('新建集合')} aria-label={t('新建集合')} onClick={onNewCollection}>
                <Plus size={14} aria-hidden="true" />
              </button>
            </div>
            <input
              ref={fileInput}
              type="file"
              hidden
              accept=".json,.yaml,.yml,application/json,application/yaml,text/yaml,text/x-yaml"
              onChange={(event) => onOpenApiFile(event.target.files?.[0])}
            />
            {collections.length === 0 ? (
              <div className="api-sidebar-empty">{t('新建集合来保存请求')}</div>
            ) : (
              collections.map((collection) => (
                <section key={collection.id} className="api-collection" data-collection={collection.name}>
                  <div className="api-collection-head">
                    <span className="api-collection-name">{collection.name}</span>
                    <span className="api-count">{collection.requests.length}</span>
                    <button
                      type="button"
                      className="icon-button"
                      title={t('新建文件夹')}
                      aria-label={t('在 {0} 新建文件夹', collection.name)}
                      onClick={() => onNewFolder(collection.id)}
                    >
                      <FolderPlus size={13} aria-hidden="true" />
                    </button>
                  </div>
                  {collection.requests.filter((request) => request.folderId === null).map((request) => request_row(collection, request))}
                  {collection.folders.map((folder) => {
                    const inside = collection.requests.filter((request) => request.folderId === folder.id);
                    return (
                      <div key={folder.id} className="api-folder">
                        <div className="api-folder-head">
                          <Folder size={13} aria-hidden="true" />
                          <span>{folder.name}</span>
                          <span className="api-count">{inside.length}</span>
                        </div>
                        {inside.map((request) => request_row(collection, request))}
                      </div>
                    );
                  })}
                </section>
              ))
            )}
            <p className="api-sidebar-note">{t('集合留在本机，敏感值单独保护')}</p>
          </div>
        ) : (
          <div className="api-sidebar-body">
            <div className="api-sidebar-heading">
              <span>{t('当前窗口')}</span>
              {history.length > 0 && (
                <button type="button" className="icon-button" title={t('清空历史')} aria-label={t('清空历史')} onClick={onClearHistory}>
                  <Trash2 size={13} aria-hidden="true" />
                </button>
              )}
            </div>
            {history.length === 0 ? (
              <div className="api-sidebar-empty">{t('发送的请求会显示在这里')}</div>
            ) : (
              history.map((entry) => (
                <button
                  key={entry.id}
                  type="button"
                  className="history-entry"
                  onClick={() => onOpenHistory(entry)}
                >
                  <span className="method-tag">{entry.method}</span>
                  <span className={`history-status tone-${entry.status === null ? 'error' : response_tone(entry.status)}`}>
                    {entry.status === null ? t('失败') : entry.status}
                  </span>
                  <span className="history-url">{entry.url}</span>
                  {entry.duration !== null && <span className="history-duration">{entry.duration} ms</span>}
                </button>
              ))
            )}
            <p className="api-sidebar-note">{t('历史仅保留在当前窗口')}</p>
          </div>
        )}
      </aside>
  );
}
