// The application's update state: a Store copy goes through the Store commands, any other copy
// through the shell's self-updater. One check or install at a time; the views subscribe.

export type UpdateStatus =
  | 'idle'
  | 'development'
  | 'checking'
  | 'available'
  | 'latest'
  | 'error'
  | 'confirming'
  | 'installing'
  | 'installed'
  | 'cancelled'
  | 'restarting';

export interface StoreProgress {
  progress: number;
  installing: boolean;
}

export interface DownloadProgress {
  downloaded: number;
  total: number;
  finished: boolean;
}

export type DownloadEvent =
  | { event: 'Started'; data: { contentLength?: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };

/** What the self-updater's check found. */
export interface FoundUpdate {
  version: string;
  download_and_install(on_event: (event: DownloadEvent) => void): Promise<void>;
}

/** An error text as the page shows it: a Chinese key for t(), and the hresult when there is one. */
export interface UpdateError {
  key: string;
  hresult?: string;
}

export interface UpdateView {
  status: UpdateStatus;
  error: UpdateError | null;
  version: string | null;
  store_progress: StoreProgress | null;
  download: DownloadProgress;
  packaged: boolean | null;
}

export interface UpdateDeps {
  desktop: boolean;
  check_store(): Promise<{ count: number }>;
  install_store(on_progress: (progress: StoreProgress) => void): Promise<unknown>;
  open_store(): Promise<void>;
  check_self(): Promise<FoundUpdate | null>;
  restart(): Promise<void>;
  /** The warning before an install; true when the user goes on. */
  confirm_install(): Promise<boolean>;
}

export const STORE_ERROR_TEXTS: Readonly<Record<string, string>> = {
  not_packaged: '请使用 Microsoft Store 安装的版本检查商店更新。',
  unsupported: '此系统不支持 Microsoft Store 更新。',
  busy: '另一个更新操作正在进行，请稍后重试。',
  low_battery: '电量不足，请接通电源后重试更新。',
  wifi_required: '请连接 Wi-Fi 或非按流量计费的网络后重试。',
  main_window_required: '请从主窗口的设置中更新应用。',
  window_unavailable: '更新窗口不可用，请重新打开应用后重试。',
  install_failed: '商店未能完成安装，请重试或打开 Microsoft Store。',
};
const STORE_ERROR_OTHER = '无法完成商店更新，请重试或打开 Microsoft Store。';
export const CHECK_FAILED = '检查更新失败，请稍后重试。';
export const INSTALL_FAILED = '更新安装失败，请稍后重试。';
export const OPEN_STORE_FAILED = '无法打开 Microsoft Store，请在商店中搜索 Pelda Trova。';

export function store_error(error: unknown): UpdateError {
  const fields = error && typeof error === 'object' ? (error as Record<string, unknown>) : {};
  const code = typeof fields.code === 'string' ? fields.code : '';
  const key = Object.prototype.hasOwnProperty.call(STORE_ERROR_TEXTS, code) ? STORE_ERROR_TEXTS[code] : STORE_ERROR_OTHER;
  const hresult = fields.hresult;
  return typeof hresult === 'string' || typeof hresult === 'number' ? { key, hresult: String(hresult) } : { key };
}

export const is_busy = (status: UpdateStatus) => status === 'confirming' || status === 'installing' || status === 'restarting';

const NO_DOWNLOAD: DownloadProgress = { downloaded: 0, total: 0, finished: false };

export class UpdateController {
  #deps: UpdateDeps;
  #view: UpdateView = { status: 'idle', error: null, version: null, store_progress: null, download: NO_DOWNLOAD, packaged: null };
  #found: FoundUpdate | null = null;
  #running = false;
  #auto_checked = false;
  #listeners = new Set<() => void>();

  constructor(deps: UpdateDeps) {
    this.#deps = deps;
  }

  get view(): UpdateView {
    return this.#view;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  };

  #set(change: Partial<UpdateView>): void {
    this.#view = { ...this.#view, ...change };
    for (const listener of this.#listeners) listener();
  }

  /** The account snapshot's `packaged`; the automatic check runs once it is known. */
  set_packaged(packaged: boolean | null): void {
    if (packaged === this.#view.packaged) return;
    this.#set({ packaged });
    if (packaged !== null && this.#deps.desktop && !this.#auto_checked) {
      this.#auto_checked = true;
      void this.check(false);
    }
  }

  async check(report: boolean): Promise<void> {
    if (this.#running) return;
    if (!this.#deps.desktop) {
      if (report) this.#set({ status: 'development' });
      return;
    }
    const store = this.#view.packaged;
    if (store === null) return;
    this.#running = true;
    this.#set({ status: 'checking', error: null, store_progress: null });
    try {
      if (store) {
        const { count } = await this.#deps.check_store();
        this.#set({ status: count > 0 ? 'available' : report ? 'latest' : 'idle' });
      } else {
        const found = await this.#deps.check_self();
        this.#found = found;
        if (found) this.#set({ status: 'available', version: found.version });
        else this.#set({ status: report ? 'latest' : 'idle' });
      }
    } catch (error) {
      const text = store ? store_error(error) : { key: CHECK_FAILED };
      this.#set({ status: report || store ? 'error' : 'idle', error: text });
    } finally {
      this.#running = false;
    }
  }

  async install(): Promise<void> {
    const store = this.#view.packaged;
    if (this.#running || store === null || (!store && !this.#found)) return;
    this.#running = true;
    this.#set({ error: null });
    try {
      // Both paths warn first: an install may close every window.
      this.#set({ status: 'confirming' });
      if (!(await this.#deps.confirm_install())) {
        this.#set({ status: 'available' });
        return;
      }
      if (store) {
        this.#set({ status: 'installing', store_progress: null });
        const answer = await this.#deps.install_store((store_progress) => this.#set({ store_progress }));
        this.#set({ status: answer === 'completed' ? 'installed' : answer === 'cancelled' ? 'cancelled' : 'latest' });
      } else {
        this.#set({ status: 'installing', download: NO_DOWNLOAD });
        await this.#found!.download_and_install((event) => {
          const download = this.#view.download;
          if (event.event === 'Started') this.#set({ download: { ...download, total: event.data?.contentLength ?? 0, downloaded: 0 } });
          else if (event.event === 'Progress') this.#set({ download: { ...download, downloaded: download.downloaded + event.data.chunkLength } });
          else this.#set({ download: { ...download, finished: true } });
        });
        this.#set({ status: 'restarting' });
        await this.#deps.restart();
      }
    } catch (error) {
      this.#set({ status: 'error', error: store ? store_error(error) : { key: INSTALL_FAILED } });
    } finally {
      this.#running = false;
    }
  }

  async open_store(): Promise<void> {
    try {
      await this.#deps.open_store();
    } catch {
      this.#set({ status: 'error', error: { key: OPEN_STORE_FAILED } });
    }
  }
}

const MIB = 1024 * 1024;

/** The progress bar's fraction (null: indeterminate) and the progress line as t() arguments. */
export function progress_of(view: UpdateView): { fraction: number | null; text: [string, ...(string | number)[]] } {
  if (view.packaged) {
    const p = view.store_progress;
    const fraction = p && !p.installing ? Math.min(1, p.progress) : null;
    if (p?.installing) return { fraction, text: ['Windows 正在安装更新，应用可能关闭。'] };
    if (p) return { fraction, text: ['正在下载商店更新：{0}%', Math.round(p.progress * 100)] };
    return { fraction, text: ['正在请求 Microsoft Store 下载并安装更新…'] };
  }
  const d = view.download;
  const fraction = d.total > 0 && !d.finished ? Math.min(1, d.downloaded / d.total) : null;
  if (d.finished) return { fraction, text: ['下载完成，正在验证并安装更新…'] };
  if (d.total > 0) {
    return {
      fraction,
      text: ['正在下载更新：{0}%（{1} / {2} MB）', Math.floor(Math.min(1, d.downloaded / d.total) * 100), (d.downloaded / MIB).toFixed(1), (d.total / MIB).toFixed(1)],
    };
  }
  if (d.downloaded > 0) return { fraction, text: ['正在下载更新：已下载 {0} MB', (d.downloaded / MIB).toFixed(1)] };
  return { fraction, text: ['正在连接更新服务器，准备下载…'] };
}
