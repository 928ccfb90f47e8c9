import { Lock, LockOpen, Plus, Trash2, X } from 'lucide-react';
import { credential_store_label } from '../../ipc';
import { useLanguage } from '../../i18n/LanguageProvider';
import { EnableBox } from './RowEditor';
import { new_variable, type ApiEnvironment, type ApiVariable } from './workspace';

/** The variables of the active environment; secret ones are kept in the credential store. */
export function VariablesPanel({
  environment,
  onNewEnvironment,
  onClose,
  onEditVariable,
  onVariables,
}: {
  environment: ApiEnvironment | undefined;
  onNewEnvironment: () => void;
  onClose: () => void;
  onEditVariable: (id: string, change: Partial<ApiVariable>) => void;
  onVariables: (change: (variables: ApiVariable[]) => ApiVariable[]) => void;
}) {
  const { t } = useLanguage();
  return (
      <aside className="api-variables" aria-label={t('环境变量')}>
        <div className="api-variables-head">
          <strong>{environment ? environment.name : t('环境变量')}</strong>
          <button type="button" className="tool-button" onClick={onNewEnvironment}>
            <Plus size={13} aria-hidden="true" />
            {t('新建环境')}
          </button>
          <button type="button" className="icon-button" title={t('关闭变量面板')} aria-label={t('关闭变量面板')} onClick={onClose}>
            <X size={14} aria-hidden="true" />
          </button>
        </div>
        <p className="api-hint">{t('敏感值由{0}保护', credential_store_label())}</p>
        {environment ? (
          <div className="row-editor variable-editor">
            <div className="row-head" aria-hidden="true">
              <span />
              <span>{t('变量名')}</span>
              <span>{t('当前值')}</span>
              <span>{t('保护')}</span>
              <span />
            </div>
            {environment.variables.map((variable) => (
              <div className="row-line" key={variable.id}>
                <EnableBox enabled={variable.enabled} onChange={(enabled) => onEditVariable(variable.id, { enabled })} />
                <input className="row-field" placeholder={t('例如 baseUrl')} aria-label={t('变量名')} spellCheck={false} value={variable.key} onChange={(event) => onEditVariable(variable.id, { key: event.target.value })} />
                <input
                  className="row-field"
                  type={variable.secret ? 'password' : 'text'}
                  aria-label={t('变量值')}
                  placeholder={variable.secret ? t('存入系统凭据') : t('变量值')}
                  spellCheck={false}
                  value={variable.value}
                  onChange={(event) => onEditVariable(variable.id, { value: event.target.value })}
                />
                <button
                  type="button"
                  className="icon-button"
                  aria-pressed={variable.secret}
                  title={variable.secret ? t('受系统凭据保护') : t('标记为敏感值')}
                  aria-label={variable.secret ? t('取消敏感标记') : t('标记为敏感值')}
                  onClick={() => onEditVariable(variable.id, { secret: !variable.secret })}
                >
                  {variable.secret ? <Lock size={13} aria-hidden="true" /> : <LockOpen size={13} aria-hidden="true" />}
                </button>
                <button type="button" className="icon-button" title={t('删除变量')} aria-label={t('删除变量')} onClick={() => onVariables((list) => list.filter((other) => other.id !== variable.id))}>
                  <Trash2 size={13} aria-hidden="true" />
                </button>
              </div>
            ))}
            <button type="button" className="row-add" onClick={() => onVariables((list) => [...list, new_variable()])}>
              <Plus size={14} aria-hidden="true" />
              {t('添加变量')}
            </button>
          </div>
        ) : (
          <div className="api-sidebar-empty">{t('选择或新建一个环境')}</div>
        )}
      </aside>
  );
}
