// The SSH page's connection editor: fields, the secret with its read-back, and the editor actions.
import { Copy, Eye, EyeOff, FolderOpen, Trash2 } from 'lucide-react';
import type { FormEvent } from 'react';
import type { SshAuth, SshConnection } from '../../ipc';
import { timeout_ms } from './connections';

type Translate = (key: string, ...args: unknown[]) => string;

export interface SecretState {
  typed: string;
  use_once: boolean;
  revealed: boolean;
  read_back: string | null;
  reading: boolean;
  read_error: string;
}

export const EMPTY_SECRET: SecretState = { typed: '', use_once: false, revealed: false, read_back: null, reading: false, read_error: '' };

export interface EditorProps {
  t: Translate;
  locale: string;
  desktop: boolean;
  connection: SshConnection;
  saved: boolean;
  credential: boolean;
  busy: boolean;
  error: string;
  secret: SecretState;
  on_change: (connection: SshConnection) => void;
  on_type_secret: (text: string) => void;
  on_use_once: (value: boolean) => void;
  on_reveal: () => void;
  on_pick_key: () => void;
  on_save: () => void;
  on_connect: () => void;
  on_duplicate: () => void;
  on_delete: () => void;
  on_clear_credential: () => void;
}

export function ConnectionEditor(props: EditorProps) {
  const { t, connection, desktop, busy, credential, secret } = props;
  const set = (patch: Partial<SshConnection>) => props.on_change({ ...connection, ...patch });
  const secret_label = connection.auth === 'password' ? t('密码') : t('私钥口令');
  const secret_value = secret.typed || secret.read_back || '';
  const reveal_disabled = secret.reading || busy || !desktop || (!secret.typed && !credential);
  const state_line = secret.use_once
    ? credential
      ? t('仅本次使用，不覆盖已保存凭据')
      : t('仅本次使用，下次需重新输入')
    : credential
      ? t('系统凭据已保存')
      : t('凭据将随连接保存');
  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (!busy && desktop) props.on_save();
  };
  const choose_auth = (auth: SshAuth) => set(auth === 'password' ? { auth, private_key_path: null } : { auth });
  return (
    <form className="ssh-editor" onSubmit={submit} aria-label={t('SSH 连接')}>
      <header className="ssh-editor-head">
        <div>
          <span className="ssh-overline">{t('SSH 连接')}</span>
          <h2>{connection.name || t('新建连接')}</h2>
          {connection.last_used_at ? (
            <span className="ssh-faint">
              {t('上次连接')} {new Date(connection.last_used_at).toLocaleString(props.locale)}
            </span>
          ) : null}
        </div>
        <div className="ssh-row">
          <button type="button" className="ssh-icon-button" title={t('复制连接')} aria-label={t('复制连接')} disabled={busy || !desktop} onClick={props.on_duplicate}>
            <Copy size={15} aria-hidden="true" />
          </button>
          <button type="button" className="ssh-icon-button" title={t('删除连接')} aria-label={t('删除连接')} disabled={busy || !desktop} onClick={props.on_delete}>
            <Trash2 size={15} aria-hidden="true" />
          </button>
        </div>
      </header>
      <div className="ssh-fields">
        <label>
          <span>{t('连接名')}</span>
          <input value={connection.name} placeholder={t('例如：生产服务器')} onChange={(e) => set({ name: e.target.value })} />
        </label>
        <label>
          <span>{t('主机')}</span>
          <input value={connection.host} placeholder="server.example.com" spellCheck={false} onChange={(e) => set({ host: e.target.value })} />
        </label>
        <label>
          <span>{t('端口')}</span>
          <input
            type="number"
            min={1}
            max={65535}
            value={Number.isFinite(connection.port) && connection.port !== 0 ? connection.port : ''}
            onChange={(e) => set({ port: Number(e.target.value) })}
          />
        </label>
        <label>
          <span>{t('用户名')}</span>
          <input value={connection.username} placeholder="root" spellCheck={false} onChange={(e) => set({ username: e.target.value })} />
        </label>
        <div className="ssh-field">
          <span>{t('认证方式')}</span>
          <div className="segmented" role="group" aria-label={t('认证方式')}>
            <button type="button" aria-pressed={connection.auth === 'password'} onClick={() => choose_auth('password')}>
              {t('密码')}
            </button>
            <button type="button" aria-pressed={connection.auth === 'private_key'} onClick={() => choose_auth('private_key')}>
              {t('私钥')}
            </button>
          </div>
        </div>
        {connection.auth === 'private_key' ? (
          <div className="ssh-field">
            <span>{t('私钥文件')}</span>
            <div className="ssh-row">
              <input readOnly aria-label={t('私钥文件')} value={connection.private_key_path ?? ''} placeholder={t('选择私钥文件')} />
              <button type="button" className="button" disabled={!desktop} onClick={props.on_pick_key}>
                <FolderOpen size={14} aria-hidden="true" />
                {t('选择私钥文件')}
              </button>
            </div>
          </div>
        ) : null}
        <div className="ssh-field">
          <span>{secret_label}</span>
          <div className="ssh-row">
            <input
              type={secret.revealed ? 'text' : 'password'}
              aria-label={secret_label}
              autoComplete="off"
              value={secret_value}
              placeholder={credential && !secret.revealed ? '••••••••' : secret_label}
              title={credential ? t('已保存，留空则沿用') : undefined}
              onChange={(e) => props.on_type_secret(e.target.value)}
            />
            <button
              type="button"
              className="ssh-icon-button"
              aria-label={secret.revealed ? t('隐藏口令') : t('显示口令')}
              title={secret.revealed ? t('隐藏口令') : t('显示口令')}
              disabled={reveal_disabled}
              onClick={props.on_reveal}
            >
              {secret.revealed ? <EyeOff size={15} aria-hidden="true" /> : <Eye size={15} aria-hidden="true" />}
            </button>
          </div>
          {credential ? (
            <button type="button" className="ssh-link-button" disabled={!desktop} onClick={props.on_clear_credential}>
              {t('清除系统中保存的凭据')}
            </button>
          ) : null}
        </div>
        <label className="ssh-check">
          <input type="checkbox" checked={secret.use_once} onChange={(e) => props.on_use_once(e.target.checked)} />
          <span>{t('仅本次使用')}</span>
        </label>
        <label>
          <span>{t('初始远程目录')}</span>
          <input
            value={connection.initial_remote_path ?? ''}
            placeholder="~"
            spellCheck={false}
            onChange={(e) => set({ initial_remote_path: e.target.value === '' ? null : e.target.value })}
          />
        </label>
        <label>
          <span>
            {t('连接超时')} · {t('秒')}
          </span>
          <input
            type="number"
            min={1}
            max={60}
            value={Math.round(connection.connect_timeout_ms / 1000)}
            onChange={(e) => set({ connect_timeout_ms: timeout_ms(e.target.value) })}
          />
        </label>
      </div>
      {secret.read_error ? (
        <div className="error-box" role="alert">
          {t(secret.read_error)}
        </div>
      ) : null}
      {props.error ? (
        <div className="error-box ssh-editor-error" role="alert">
          {t(props.error)}
        </div>
      ) : null}
      <footer className="ssh-editor-foot">
        <span className="ssh-faint">{state_line}</span>
        <div className="ssh-row">
          <button type="submit" className="button" disabled={busy || !desktop}>
            {t('保存连接')}
          </button>
          <button type="button" className="button is-primary" disabled={busy || !desktop} onClick={props.on_connect}>
            {busy ? t('连接中…') : t('连接')}
          </button>
        </div>
      </footer>
    </form>
  );
}
