// The texts the SSH page shows for the back end's error codes.
import { tk } from '../../i18n/translate';

export const ssh_error_texts: Readonly<Record<string, string>> = {
  authentication: tk('SSH 认证失败'),
  connect: tk('无法连接到 SSH 主机'),
  connect_timeout: tk('SSH 连接超时'),
  credential_unavailable: tk('系统钥匙串不可用，请临时输入密码或口令'),
  credential_missing: tk('请输入 SSH 密码'),
  credential_read_failed: tk('无法读取系统钥匙串中的 SSH 凭据'),
  credential_save_failed: tk('无法将 SSH 凭据保存到系统钥匙串'),
  credential_delete_failed: tk('无法从系统钥匙串删除 SSH 凭据'),
  host_key_changed: tk('主机密钥已变化，连接已阻止'),
  host_key_rejected: tk('已拒绝此主机密钥'),
  host_key_timeout: tk('主机密钥确认超时'),
  private_key: tk('私钥格式或口令无效'),
  protocol: tk('SSH 协议连接失败'),
  pty: tk('远程服务器拒绝终端请求'),
  sftp_not_ready: tk('SFTP 文件通道尚未就绪'),
  sftp_read: tk('无法读取远程目录'),
  sftp_operation: tk('远程文件操作失败'),
  delete_permission: tk('没有权限删除远程文件或目录'),
  directory_not_empty: tk('文件夹非空，需要确认删除全部内容'),
  delete_limit: tk('递归删除最多 10000 项，目录深度最多 64 层'),
  delete_changed: tk('远程目录在删除期间发生变化，请刷新后重试'),
  stale_cursor: tk('目录已变化，请刷新'),
  invalid_path: tk('无效的远程路径或文件名'),
  conflict: tk('目标文件已存在'),
  invalid_target_type: tk('覆盖目标不再是普通文件'),
  unsupported_overwrite: tk('服务器不支持原子覆盖上传'),
  invalid_name: tk('本地文件名不受支持'),
  batch_limit: tk('单次最多传输 100 个文件'),
  queue_limit: tk('待处理传输已达到上限'),
  tree_limit: tk('文件夹传输最多 10000 项，目录深度最多 64 层'),
  unsupported_local_type: tk('文件夹上传不支持符号链接或特殊文件'),
  unsupported_remote_type: tk('文件夹下载不支持符号链接或特殊文件'),
  invalid_directory_target: tk('远程目录位置已被文件或符号链接占用'),
  invalid_local_directory_target: tk('本地目录位置已被文件或符号链接占用'),
  invalid_selection: tk('文件选择已失效'),
  selection_limit: tk('待使用的文件选择已达到上限'),
  local_io: tk('本地文件操作失败'),
  local_not_directory: tk('本地路径不是文件夹'),
  local_not_regular: tk('所选项目不是普通文件'),
  remote_io: tk('远程文件传输失败'),
  source_changed: tk('传输源文件在传输期间发生变化'),
  cancelled: tk('传输已取消'),
  residual_temp: tk('临时文件清理失败'),
  unsupported_commit: tk('服务器不支持安全的无覆盖上传提交'),
  unknown_finalization: tk('文件提交结果未知'),
  task_closed: tk('传输任务已结束'),
  wrong_session: tk('传输任务属于另一个 SSH 会话'),
};

export const SSH_FAILED = tk('SSH 操作失败');

/** The Chinese key of the text shown for any failure of an SSH command (pass it through t). */
export function ssh_error_text(error: unknown): string {
  if (error && typeof error === 'object') {
    const { code, context } = error as { code?: unknown; context?: unknown };
    if (typeof code === 'string' && Object.prototype.hasOwnProperty.call(ssh_error_texts, code)) return ssh_error_texts[code];
    if (typeof context === 'string' && context !== '') return context;
    return SSH_FAILED;
  }
  if (typeof error === 'string' && error !== '') return error;
  return SSH_FAILED;
}
