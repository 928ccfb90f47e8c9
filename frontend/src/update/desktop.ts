// The page's one update controller, on the real commands: the Store commands for a Store copy,
// the shell's updater otherwise, and the shell's warning dialog before an install.
import { t } from '../i18n/translate';
import {
  check_store_updates,
  confirm_dialog,
  install_store_updates,
  is_desktop,
  open_store_page,
  restart_app,
  updater_check,
  updater_download_and_install,
  Channel,
} from '../ipc';
import { UpdateController, type DownloadEvent, type StoreProgress } from './controller';

let controller: UpdateController | null = null;

export function update_controller(): UpdateController {
  controller ??= new UpdateController({
    desktop: is_desktop(),
    check_store: check_store_updates,
    install_store: (on_progress) => install_store_updates(new Channel<StoreProgress>(on_progress)),
    open_store: open_store_page,
    check_self: async () => {
      const found = await updater_check();
      if (!found) return null;
      return {
        version: found.version,
        download_and_install: (on_event) => updater_download_and_install(found.rid, new Channel<DownloadEvent>(on_event)),
      };
    },
    restart: restart_app,
    confirm_install: () =>
      confirm_dialog(t('安装更新可能关闭所有工具窗口。请先保存 Markdown、SQL 等内容，并结束 SSH 会话和文件传输，然后继续。'), {
        title: t('安装商店更新'),
        kind: 'warning',
        okLabel: t('已保存，继续更新'),
        cancelLabel: t('取消'),
      }),
  });
  return controller;
}
