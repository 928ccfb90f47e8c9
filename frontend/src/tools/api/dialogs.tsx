import { X } from 'lucide-react';
import { useId, useRef, useState, type ReactNode } from 'react';
import { useDialogKeys } from '../../lib/focus-trap';
import { useLanguage } from '../../i18n/LanguageProvider';
import type { ApiCollection } from './workspace';

function Modal({ title, onClose, children, wide }: { title: string; onClose: () => void; children: ReactNode; wide?: boolean }) {
  const { t } = useLanguage();
  const panel = useRef<HTMLDivElement>(null);
  const title_id = useId();
  useDialogKeys(panel, onClose);
  return (
    <div
      className="dialog-backdrop"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <div ref={panel} className={`api-dialog${wide ? ' is-wide' : ''}`} role="dialog" aria-modal="true" aria-labelledby={title_id}>
        <div className="api-dialog-head">
          <h2 id={title_id}>{title}</h2>
          <button type="button" className="icon-button" aria-label={t('关闭')} title={t('关闭')} onClick={onClose}>
            <X size={15} aria-hidden="true" />
          </button>
        </div>
        {children}
      </div>
    </div>
  );
}

function DialogActions({ submit, disabled, onCancel }: { submit: string; disabled: boolean; onCancel: () => void }) {
  const { t } = useLanguage();
  return (
    <div className="api-dialog-actions">
      <button type="button" className="button" onClick={onCancel}>
        {t('取消')}
      </button>
      <button type="submit" className="button is-primary" disabled={disabled}>
        {submit}
      </button>
    </div>
  );
}

export function CurlDialog({ onClose, onImport }: { onClose: () => void; onImport: (text: string) => string | null }) {
  const { t } = useLanguage();
  const [text, set_text] = useState('');
  const [error, set_error] = useState('');
  const submit = () => {
    const failure = onImport(text);
    if (failure !== null) set_error(failure);
  };
  return (
    <Modal title={t('导入 cURL')} onClose={onClose} wide>
      <form
        className="api-dialog-body"
        onSubmit={(event) => {
          event.preventDefault();
          submit();
        }}
      >
        <p className="api-dialog-line">{t('支持请求方法、请求头、鉴权、正文和 multipart 文件字段')}</p>
        <label className="api-dialog-field">
          <span>{t('cURL 命令')}</span>
          <textarea
            autoFocus
            rows={8}
            spellCheck={false}
            value={text}
            placeholder={"curl -X POST 'https://api.example.com/users' \\\n  -H 'Content-Type: application/json' \\\n  --data-raw '{\"name\":\"Pelda\"}'"}
            onChange={(event) => {
              set_text(event.target.value);
              set_error('');
            }}
          />
        </label>
        {error && (
          <div className="error-box" role="alert">
            {error}
          </div>
        )}
        <DialogActions submit={t('导入当前标签')} disabled={text.trim() === ''} onCancel={onClose} />
      </form>
    </Modal>
  );
}

export function NameDialog({ title, onClose, onCreate }: { title: string; onClose: () => void; onCreate: (name: string) => void }) {
  const { t } = useLanguage();
  const [name, set_name] = useState('');
  return (
    <Modal title={title} onClose={onClose}>
      <form
        className="api-dialog-body"
        onSubmit={(event) => {
          event.preventDefault();
          if (name.trim() !== '') onCreate(name.trim());
        }}
      >
        <label className="api-dialog-field">
          <span>{t('名称')}</span>
          <input autoFocus value={name} onChange={(event) => set_name(event.target.value)} />
        </label>
        <DialogActions submit={t('创建')} disabled={name.trim() === ''} onCancel={onClose} />
      </form>
    </Modal>
  );
}

export function SaveDialog({
  initialName,
  collections,
  onClose,
  onSave,
}: {
  initialName: string;
  collections: ApiCollection[];
  onClose: () => void;
  onSave: (collectionId: string, folderId: string | null, name: string) => void;
}) {
  const { t } = useLanguage();
  const [name, set_name] = useState(initialName);
  const [collection_id, set_collection_id] = useState(collections[0]?.id ?? '');
  const [folder_id, set_folder_id] = useState('');
  const collection = collections.find((item) => item.id === collection_id);
  const ready = name.trim() !== '' && !!collection;
  return (
    <Modal title={t('保存请求')} onClose={onClose}>
      <form
        className="api-dialog-body"
        onSubmit={(event) => {
          event.preventDefault();
          if (ready) onSave(collection_id, folder_id || null, name.trim());
        }}
      >
        <p className="api-dialog-line">{t('请求保存在这台电脑上')}</p>
        <label className="api-dialog-field">
          <span>{t('请求名称')}</span>
          <input autoFocus value={name} onChange={(event) => set_name(event.target.value)} />
        </label>
        <label className="api-dialog-field">
          <span>{t('集合')}</span>
          <select
            value={collection_id}
            onChange={(event) => {
              set_collection_id(event.target.value);
              set_folder_id('');
            }}
          >
            {collections.map((item) => (
              <option key={item.id} value={item.id}>
                {item.name}
              </option>
            ))}
          </select>
        </label>
        <label className="api-dialog-field">
          <span>{t('文件夹')}</span>
          <select value={folder_id} onChange={(event) => set_folder_id(event.target.value)}>
            <option value="">{t('集合根目录')}</option>
            {collection?.folders.map((folder) => (
              <option key={folder.id} value={folder.id}>
                {folder.name}
              </option>
            ))}
          </select>
        </label>
        <DialogActions submit={t('保存')} disabled={!ready} onCancel={onClose} />
      </form>
    </Modal>
  );
}
