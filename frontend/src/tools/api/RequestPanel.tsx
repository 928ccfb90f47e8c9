import { Upload } from 'lucide-react';
import { useLanguage } from '../../i18n/LanguageProvider';
import { new_row, type EditedRequest, type FormRow } from './model';
import { KeyValueEditor, MultipartEditor } from './RowEditor';

export type Panel = 'params' | 'headers' | 'cookies' | 'auth' | 'body' | 'settings';

/** The request's tabs: params, headers, cookies, auth, body and network settings. */
export function RequestPanel({
  draft,
  panel,
  onPanel,
  onEdit,
  onImportCurl,
  onCopyCurl,
  onPickFile,
}: {
  draft: EditedRequest;
  panel: Panel;
  onPanel: (panel: Panel) => void;
  onEdit: (change: Partial<EditedRequest>) => void;
  onImportCurl: () => void;
  onCopyCurl: () => void;
  onPickFile: (row: FormRow) => void;
}) {
  const { t } = useLanguage();
  const panels: [Panel, string][] = [
    ['params', t('参数')],
    ['headers', t('请求头')],
    ['cookies', 'Cookies'],
    ['auth', t('鉴权')],
    ['body', t('正文')],
    ['settings', t('设置')],
  ];
  return (
      <section className="api-request-panel">
        <div className="api-panel-tabs">
          <div className="segmented" role="tablist" aria-label={t('请求配置')}>
            {panels.map(([id, label]) => (
              <button key={id} type="button" role="tab" data-panel={id} aria-selected={panel === id} onClick={() => onPanel(id)}>
                {label}
              </button>
            ))}
          </div>
          <div className="toolbar-spacer" />
          <button type="button" className="tool-button" title={t('从 cURL 命令导入')} onClick={onImportCurl}>
            <Upload size={13} aria-hidden="true" />
            {t('导入 cURL')}
          </button>
          <button type="button" className="tool-button" title={t('复制当前请求为 cURL')} onClick={onCopyCurl}>
            {t('复制 cURL')}
          </button>
        </div>
        <div className="api-panel-body">
          {panel === 'params' && <KeyValueEditor rows={draft.params} onChange={(params) => onEdit({ params })} keyLabel={t('参数名')} valueLabel={t('参数值')} />}
          {panel === 'headers' && <KeyValueEditor rows={draft.headers} onChange={(headers) => onEdit({ headers })} keyLabel={t('请求头')} valueLabel={t('值')} />}
          {panel === 'cookies' && (
            <>
              <p className="api-hint">{t('仅在本次请求中发送，保存时由系统凭据管理器保护值。')}</p>
              <KeyValueEditor rows={draft.cookies} onChange={(cookies) => onEdit({ cookies })} keyLabel={t('Cookie 名')} valueLabel={t('值')} />
            </>
          )}
          {panel === 'auth' && (
            <div className="api-auth">
              <div className="segmented" role="tablist">
                {(
                  [
                    ['none', t('无')],
                    ['bearer', 'Bearer Token'],
                    ['basic', 'Basic Auth'],
                  ] as const
                ).map(([id, label]) => (
                  <button key={id} type="button" role="tab" aria-selected={draft.authType === id} onClick={() => onEdit({ authType: id })}>
                    {label}
                  </button>
                ))}
              </div>
              {draft.authType === 'none' && <p className="api-hint">{t('该请求不添加 Authorization 请求头。')}</p>}
              {draft.authType === 'bearer' && (
                <label className="api-field">
                  <span>Token</span>
                  <input type="password" aria-label="Token" placeholder={t('支持 {{token}} 变量')} value={draft.authToken} onChange={(event) => onEdit({ authToken: event.target.value })} />
                </label>
              )}
              {draft.authType === 'basic' && (
                <>
                  <label className="api-field">
                    <span>{t('用户名')}</span>
                    <input value={draft.authUsername} onChange={(event) => onEdit({ authUsername: event.target.value })} />
                  </label>
                  <label className="api-field">
                    <span>{t('密码')}</span>
                    <input type="password" value={draft.authPassword} onChange={(event) => onEdit({ authPassword: event.target.value })} />
                  </label>
                </>
              )}
            </div>
          )}
          {panel === 'body' && (
            <div className="api-body">
              <div className="segmented" role="tablist">
                {(
                  [
                    ['none', t('无')],
                    ['json', 'JSON'],
                    ['text', t('文本')],
                    ['form', t('表单')],
                    ['multipart', 'Multipart'],
                  ] as const
                ).map(([id, label]) => (
                  <button key={id} type="button" role="tab" data-body={id} aria-selected={draft.bodyType === id} onClick={() => onEdit({ bodyType: id })}>
                    {label}
                  </button>
                ))}
              </div>
              {draft.bodyType === 'none' && <p className="api-hint">{t('该请求不发送正文。')}</p>}
              {(draft.bodyType === 'json' || draft.bodyType === 'text') && (
                <textarea className="api-body-text" aria-label={t('请求正文')} spellCheck={false} value={draft.body} onChange={(event) => onEdit({ body: event.target.value })} />
              )}
              {draft.bodyType === 'form' && (
                <KeyValueEditor<FormRow>
                  rows={draft.form}
                  onChange={(form) => onEdit({ form: form.map((row) => ({ ...row, value_type: 'text' })) })}
                  keyLabel={t('字段')}
                  valueLabel={t('值')}
                  make={() => ({ ...new_row(), value_type: 'text' })}
                />
              )}
              {draft.bodyType === 'multipart' && <MultipartEditor rows={draft.form} onChange={(form) => onEdit({ form })} onPickFile={onPickFile} />}
            </div>
          )}
          {panel === 'settings' && (
            <div className="api-settings">
              <h3>{t('网络设置')}</h3>
              <p className="api-hint">{t('只影响当前请求标签，不会修改系统代理。')}</p>
              <label className="api-field">
                <span>{t('代理模式')}</span>
                <select value={draft.proxyMode} onChange={(event) => onEdit({ proxyMode: event.target.value === 'custom' ? 'custom' : 'none' })}>
                  <option value="none">{t('直连')}</option>
                  <option value="custom">{t('自定义 HTTP(S) 代理')}</option>
                </select>
              </label>
              {draft.proxyMode === 'custom' && (
                <label className="api-field">
                  <span>{t('代理地址')}</span>
                  <input placeholder="http://127.0.0.1:7890" spellCheck={false} value={draft.proxyUrl} onChange={(event) => onEdit({ proxyUrl: event.target.value })} />
                  <small>{t('支持 http:// 和 https://，含账号信息的地址会在保存时保护。')}</small>
                </label>
              )}
            </div>
          )}
        </div>
      </section>
  );
}
