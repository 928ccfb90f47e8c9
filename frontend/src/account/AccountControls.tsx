import { Cloud, CloudOff, LogIn, User } from 'lucide-react';
import { useLanguage } from '../i18n/LanguageProvider';
import { useAccount } from './AccountProvider';

/** The account button of the workspace top bar, or the sign-in / sign-out text button of a tool window. */
export function AccountBarButton({ mode, open_settings }: { mode: 'workspace' | 'tool'; open_settings?: () => void }) {
  const { t } = useLanguage();
  const { signed_in, checking, sign_out, open_sign_in } = useAccount();
  if (mode === 'tool') {
    return (
      <button
        type="button"
        className="text-button"
        disabled={checking}
        onClick={() => (signed_in ? void sign_out() : open_sign_in())}
      >
        {signed_in ? t('退出登录') : t('登录')}
      </button>
    );
  }
  return (
    <button
      type="button"
      className="account-button"
      disabled={checking}
      onClick={() => (signed_in ? open_settings?.() : open_sign_in())}
    >
      {signed_in ? <User size={15} aria-hidden="true" /> : <LogIn size={15} aria-hidden="true" />}
      <span>{signed_in ? t('已登录') : t('登录')}</span>
    </button>
  );
}

/** Under the workspace top bar while the account has a status message. */
export function AccountNotice() {
  const { t } = useLanguage();
  const { message, snapshot, checking, refresh } = useAccount();
  if (!message) return null;
  const Icon = snapshot.status === 'syncing' ? Cloud : CloudOff;
  return (
    <div className="account-notice" role="status">
      <Icon size={15} aria-hidden="true" />
      <span className="account-notice-text">{message}</span>
      <button type="button" className="text-button" disabled={checking} onClick={() => void refresh(true)}>
        {t('重试')}
      </button>
    </div>
  );
}

/** The settings page's section "账号". */
export function AccountSection() {
  const { t } = useLanguage();
  const { signed_in, checking, sign_out, open_sign_in } = useAccount();
  return (
    <section className="settings-section" data-section="account">
      <h2>{t('账号')}</h2>
      <div className="settings-row">
        <div className="settings-row-text">
          <span className="settings-row-title">{signed_in ? t('配置同步已开启') : t('本地使用')}</span>
          <span className="settings-row-line">{signed_in ? t('工具清单与软件偏好将同步') : t('登录后可跨设备同步软件配置')}</span>
        </div>
        <button type="button" className="text-button" disabled={checking} onClick={() => (signed_in ? void sign_out() : open_sign_in())}>
          {signed_in ? t('退出登录') : t('登录')}
        </button>
      </div>
    </section>
  );
}
