import { MessageSquare, X } from 'lucide-react';
import { useEffect, useId, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import { is_desktop, send_feedback } from '../ipc';
import { useLanguage } from '../i18n/LanguageProvider';
import { tk } from '../i18n/translate';
import { collect_diagnostics, type FeedbackDiagnostics } from './diagnostics';
import { DESKTOP_ONLY, failure_key, PageError, pretty_json } from './report-errors';

export const DESCRIPTION_LIMIT = 5000;
export const CONTACT_LIMIT = 320;

export default function FeedbackDialog({ onClose }: { onClose: () => void }) {
  const { t } = useLanguage();
  const title_id = useId();
  const description_field = useRef<HTMLTextAreaElement>(null);
  // One snapshot when the dialog opens; errors captured while it is open are not added.
  const [snapshot] = useState<FeedbackDiagnostics>(() => collect_diagnostics());
  const [description, set_description] = useState('');
  const [contact, set_contact] = useState('');
  const [attach, set_attach] = useState(true);
  const [busy, set_busy] = useState(false);
  const [error, set_error] = useState<string | null>(null);
  const [done, set_done] = useState(false);
  const in_flight = useRef(false);
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    description_field.current?.focus();
    return () => {
      live.current = false;
    };
  }, []);

  const can_submit = description.trim() !== '' && !busy;

  const submit = async () => {
    if (in_flight.current || description.trim() === '') return;
    in_flight.current = true;
    set_busy(true);
    set_error(null);
    try {
      if (!is_desktop()) throw new PageError(DESKTOP_ONLY);
      await send_feedback(description.trim(), contact.trim(), attach ? snapshot : {});
      if (live.current) set_done(true);
    } catch (failure) {
      if (live.current) set_error(failure_key(failure, tk('提交失败，请稍后重试')));
    } finally {
      in_flight.current = false;
      if (live.current) set_busy(false);
    }
  };

  return createPortal(
    <div
      className="report-backdrop"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <div className="report-panel" role="dialog" aria-modal="true" aria-labelledby={title_id}>
        <div className="report-head">
          <span className="report-icon" aria-hidden="true">
            <MessageSquare size={16} />
          </span>
          <div className="report-head-text">
            <h2 id={title_id}>{t('反馈问题')}</h2>
            <p>{t('告诉我们发生了什么，帮助改进 Pelda Trova。')}</p>
          </div>
          <button type="button" className="icon-button" aria-label={t('关闭反馈')} title={t('关闭反馈')} onClick={onClose}>
            <X size={15} aria-hidden="true" />
          </button>
        </div>
        {done ? (
          <div className="report-done">
            <strong>{t('反馈已收到，谢谢')}</strong>
            <p>{t('我们会根据问题描述和诊断信息排查。')}</p>
            <div className="report-actions">
              <button type="button" className="report-primary" onClick={onClose}>
                {t('关闭')}
              </button>
            </div>
          </div>
        ) : (
          <form
            className="report-form"
            onSubmit={(event) => {
              event.preventDefault();
              void submit();
            }}
          >
            <label className="report-field">
              <span>{t('问题描述')}</span>
              <textarea
                ref={description_field}
                className="report-description"
                maxLength={DESCRIPTION_LIMIT}
                placeholder={t('例如：打开图片后，编辑器窗口变白并停止响应')}
                value={description}
                onChange={(event) => set_description(event.target.value)}
              />
            </label>
            <label className="report-field">
              <span>{t('联系方式（可选）')}</span>
              <input
                className="report-input"
                maxLength={CONTACT_LIMIT}
                placeholder={t('邮箱或手机号，方便我们回复')}
                value={contact}
                onChange={(event) => set_contact(event.target.value)}
              />
            </label>
            <div className="report-check">
              <label>
                <input type="checkbox" checked={attach} onChange={(event) => set_attach(event.target.checked)} />
                <span>{t('附加脱敏诊断信息')}</span>
              </label>
              <p>{t('只包含版本、系统和最近的前端错误，不包含文档、请求正文、Token 或密码。')}</p>
              {attach && (
                <details className="report-details">
                  <summary>{t('查看将附加的信息')}</summary>
                  <pre className="report-json">{pretty_json(snapshot)}</pre>
                </details>
              )}
            </div>
            {error && (
              <p className="report-error" role="alert">
                {t(error)}
              </p>
            )}
            <div className="report-actions">
              <button type="button" className="report-secondary" onClick={onClose}>
                {t('取消')}
              </button>
              <button type="submit" className="report-primary" disabled={!can_submit}>
                {busy ? t('提交中…') : t('提交反馈')}
              </button>
            </div>
          </form>
        )}
      </div>
    </div>,
    document.body,
  );
}
