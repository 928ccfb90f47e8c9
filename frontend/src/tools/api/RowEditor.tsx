import { FolderOpen, Plus, Trash2 } from 'lucide-react';
import { useLanguage } from '../../i18n/LanguageProvider';
import { new_form_row, new_row, type FormRow, type KeyValueRow } from './model';

function update_row<T extends { id: string }>(rows: T[], id: string, change: Partial<T>): T[] {
  return rows.map((row) => (row.id === id ? { ...row, ...change } : row));
}

export function EnableBox({ enabled, onChange }: { enabled: boolean; onChange: (enabled: boolean) => void }) {
  const { t } = useLanguage();
  const label = enabled ? t('已启用') : t('已停用');
  return <input type="checkbox" className="row-enable" checked={enabled} title={label} aria-label={label} onChange={(event) => onChange(event.target.checked)} />;
}

export function KeyValueEditor<T extends KeyValueRow>({
  rows,
  onChange,
  keyLabel,
  valueLabel,
  make,
}: {
  rows: T[];
  onChange: (rows: T[]) => void;
  keyLabel?: string;
  valueLabel?: string;
  make?: () => T;
}) {
  const { t } = useLanguage();
  const key_label = keyLabel ?? t('键');
  const value_label = valueLabel ?? t('值');
  return (
    <div className="row-editor">
      <div className="row-head" aria-hidden="true">
        <span />
        <span>{key_label}</span>
        <span>{value_label}</span>
        <span />
      </div>
      {rows.map((row) => (
        <div className="row-line" key={row.id}>
          <EnableBox enabled={row.enabled} onChange={(enabled) => onChange(update_row(rows, row.id, { enabled } as Partial<T>))} />
          <input
            className="row-field"
            value={row.key}
            placeholder={key_label}
            aria-label={key_label}
            spellCheck={false}
            onChange={(event) => onChange(update_row(rows, row.id, { key: event.target.value } as Partial<T>))}
          />
          <input
            className="row-field"
            value={row.value}
            placeholder={value_label}
            aria-label={value_label}
            spellCheck={false}
            onChange={(event) => onChange(update_row(rows, row.id, { value: event.target.value } as Partial<T>))}
          />
          <button
            type="button"
            className="icon-button"
            aria-label={t('删除此行')}
            title={t('删除')}
            onClick={() => onChange(rows.filter((other) => other.id !== row.id))}
          >
            <Trash2 size={14} aria-hidden="true" />
          </button>
        </div>
      ))}
      <button type="button" className="row-add" onClick={() => onChange([...rows, make ? make() : (new_row() as T)])}>
        <Plus size={14} aria-hidden="true" />
        {t('添加一行')}
      </button>
    </div>
  );
}

export function MultipartEditor({
  rows,
  onChange,
  onPickFile,
}: {
  rows: FormRow[];
  onChange: (rows: FormRow[]) => void;
  onPickFile: (row: FormRow) => void;
}) {
  const { t } = useLanguage();
  return (
    <div className="row-editor multipart-editor">
      <div className="row-head" aria-hidden="true">
        <span />
        <span>{t('字段')}</span>
        <span>{t('类型')}</span>
        <span>{t('值')}</span>
        <span />
      </div>
      {rows.map((row) => {
        const file = row.value_type === 'file';
        return (
          <div className="row-line" key={row.id}>
            <EnableBox enabled={row.enabled} onChange={(enabled) => onChange(update_row(rows, row.id, { enabled }))} />
            <input
              className="row-field"
              value={row.key}
              placeholder={t('字段名')}
              aria-label={t('multipart 字段名')}
              spellCheck={false}
              onChange={(event) => onChange(update_row(rows, row.id, { key: event.target.value }))}
            />
            <select
              className="row-field"
              value={row.value_type}
              aria-label={t('multipart 字段类型')}
              onChange={(event) => onChange(update_row(rows, row.id, { value_type: event.target.value === 'file' ? 'file' : 'text', value: '' }))}
            >
              <option value="text">{t('文本')}</option>
              <option value="file">{t('文件')}</option>
            </select>
            <div className="row-value">
              <input
                className="row-field"
                value={row.value}
                readOnly={file}
                placeholder={file ? t('选择文件') : t('字段值')}
                aria-label={t('multipart 值')}
                spellCheck={false}
                onChange={(event) => onChange(update_row(rows, row.id, { value: event.target.value }))}
              />
              {file && (
                <button
                  type="button"
                  className="icon-button"
                  title={t('选择文件')}
                  aria-label={t('为 {0} 选择文件', row.key || t('字段'))}
                  onClick={() => onPickFile(row)}
                >
                  <FolderOpen size={14} aria-hidden="true" />
                </button>
              )}
            </div>
            <button
              type="button"
              className="icon-button"
              aria-label={t('删除 multipart 字段')}
              title={t('删除')}
              onClick={() => onChange(rows.filter((other) => other.id !== row.id))}
            >
              <Trash2 size={14} aria-hidden="true" />
            </button>
          </div>
        );
      })}
      <button type="button" className="row-add" onClick={() => onChange([...rows, new_form_row()])}>
        <Plus size={14} aria-hidden="true" />
        {t('添加字段')}
      </button>
    </div>
  );
}
