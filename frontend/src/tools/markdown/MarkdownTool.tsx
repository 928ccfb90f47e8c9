import type { Text } from '@codemirror/state';
import { Bold, Code, Heading as HeadingIcon, ImagePlus, Italic, List, Quote, Search, Sigma } from 'lucide-react';
import { memo, useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import {
  close_window,
  delete_markdown_draft,
  forget_markdown_open_file,
  invoke,
  is_desktop,
  list_markdown_drafts,
  list_markdown_open_files,
  listen_event,
  markdown_list_folder,
  markdown_move_file,
  markdown_open_link,
  markdown_prepare_images,
  markdown_write_file,
  message_dialog,
  open_dialog,
  read_text_file,
  remember_markdown_open_file,
  reveal_markdown_open_file,
  save_dialog,
  save_markdown_draft,
  save_markdown_image,
  set_window_title,
  window_title,
  write_text_file,
} from '../../ipc';
import { useAccount } from '../../account/AccountProvider';
import { useLanguage } from '../../i18n/LanguageProvider';
import { read_setting } from '../../lib/storage';
import { sort_markdown_drafts } from '../../lib/markdown-paths';
import type { ToolPageProps } from '../../shell/tool-pages';
import { type Heading } from './blocks';
import {
  collect_image_hrefs,
  folder_of,
  html_export_path,
  image_alt,
  image_type_of,
  is_image_name,
  is_markdown_name,
  last_segment,
  listed_title,
  new_draft_id,
  rewrite_image_hrefs,
  safe_file_name,
  title_from_path,
  welcome_document,
  type PathPair,
} from './documents';
import { create_markdown_editor, insert_before_selection, wrap_selection, type MarkdownEditor, type ViewMode } from './editor';
import { DraftSaver, ExclusiveRunner } from './session';
import { offer_download } from '../../lib/download';
import './markdown.css';

type SaveStatus = 'saved' | 'saving' | 'dirty' | 'error';

interface DraftItem {
  record_id: string;
  data: { title: string; body: string };
  updated_at: string;
}

interface OpenFileItem {
  path: string;
  title: string;
  body: string;
  unavailable: boolean;
}

const LEGACY_OPEN_FILES_KEY = 'pelda.markdown.open-files.v1';
const CONFLICT_WATCH_MS = 4000;
// The outline on screen follows the editor's after a pause in typing: typing in a heading does not
// redraw the list on each keystroke.
const OUTLINE_DELAY_MS = 300;
const MARKDOWN_FILTER = { name: 'Markdown', extensions: ['md', 'markdown', 'mdown'] };

function read_legacy_paths(): string[] {
  try {
    const value: unknown = JSON.parse(read_setting(LEGACY_OPEN_FILES_KEY) ?? '[]');
    return Array.isArray(value) ? value.filter((item): item is string => typeof item === 'string' && item !== '') : [];
  } catch {
    return [];
  }
}

function read_drafts(value: unknown): DraftItem[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter((item): item is DraftItem => typeof item?.record_id === 'string' && typeof item?.data === 'object' && item.data !== null)
    .map((item) => ({
      record_id: item.record_id,
      data: { title: String(item.data.title ?? ''), body: String(item.data.body ?? '') },
      updated_at: String(item.updated_at ?? ''),
    }));
}

function error_text(error: unknown): string {
  return typeof error === 'string' ? error : error instanceof Error ? error.message : String(error);
}

function download(text: string, name: string, type: string): void {
  offer_download(new Blob([text], { type: `${type};charset=utf-8` }), name);
}

const load_export = () => import('./export');

interface Menu {
  kind: 'draft' | 'file';
  key: string;
  x: number;
  y: number;
}


const Outline = memo(function Outline({ outline, current_line, go }: { outline: Heading[]; current_line: number; go: (line: number) => void }) {
  const { t } = useLanguage();
  return (
    <nav className="md-outline" aria-label={t('大纲')}>
      <h3>
        {t('大纲')} <span>{outline.length}</span>
      </h3>
      {outline.length ? (
        <ul>
          {outline.map((heading) => (
            <li key={heading.line} style={{ paddingLeft: 8 + 10 * (heading.level - 1) }} className={heading.line === current_line ? 'is-current' : undefined}>
              <button type="button" onClick={() => go(heading.line)}>
                {heading.text}
              </button>
            </li>
          ))}
        </ul>
      ) : (
        <p className="md-note">{t('添加标题后，这里会显示文档结构。')}</p>
      )}
    </nav>
  );
}, (a, b) => a.outline === b.outline && a.current_line === b.current_line);

export function MarkdownTool({ accountAction }: ToolPageProps) {
  const { t, locale } = useLanguage();
  const account = useAccount();
  const desktop = is_desktop();
  const own_window = new URLSearchParams(window.location.search).get('tool') === 'markdown';

  const [drafts, set_drafts] = useState<DraftItem[]>([]);
  const [files, set_files] = useState<OpenFileItem[]>([]);
  const [draft_id, set_draft_id] = useState<string | null>(null);
  const [file_path, set_file_path] = useState<string | null>(null);
  const [title, set_title] = useState('');
  const [status, set_status] = useState<SaveStatus>('saved');
  const [conflict, set_conflict] = useState(false);
  const [folder, set_folder] = useState<string[] | null>(null);
  const [alert, set_alert] = useState('');
  const [busy, set_busy] = useState(false);
  const [search, set_search] = useState('');
  const [mode, set_mode] = useState<ViewMode>('hybrid');
  const [outline, set_outline] = useState<Heading[]>([]);
  const [current_line, set_current_line] = useState(1);
  const [shortcuts, set_shortcuts] = useState(false);
  const [menu, set_menu] = useState<Menu | null>(null);
  const [drag_over, set_drag_over] = useState(false);
  const focus_mode = account.snapshot.config.preferences.markdown_focus_mode;
  const typewriter_mode = account.snapshot.config.preferences.markdown_typewriter_mode;

  const host = useRef<HTMLDivElement>(null);
  const editor = useRef<MarkdownEditor | null>(null);
  // The session as the asynchronous actions see it, always current.
  const session = useRef({ draft_id: null as string | null, path: null as string | null, title: '', saved: '', opened: false });
  const doc = useRef<Text | null>(null);
  const image_input = useRef<HTMLInputElement>(null);
  const import_input = useRef<HTMLInputElement>(null);
  const outline_timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const print_cleanup = useRef<(() => void) | null>(null);

  const body_text = () => (doc.current ? doc.current.toString() : '');
  const is_dirty = () => {
    const current = doc.current;
    const saved = session.current.saved;
    return current ? current.length !== saved.length || current.toString() !== saved : saved !== '';
  };

  const saver = useMemo(
    () =>
      new DraftSaver(
        (id, draft_title, body) => save_markdown_draft(id, draft_title, body),
        () => set_status('saving'),
        (id, draft_title, body) => {
          // The list keeps the text as last written, for opening the draft again.
          set_drafts((list) => list.map((item) => (item.record_id === id ? { ...item, data: { title: draft_title, body } } : item)));
          if (session.current.draft_id === id) set_status('saved');
        },
        () => set_status('error'),
      ),
    [],
  );
  const runner = useMemo(
    () =>
      new ExclusiveRunner(
        (on) => {
          set_busy(on);
          editor.current?.set_editable(!on);
        },
        () => set_status('error'),
      ),
    [],
  );

  const refresh_outline = useCallback(() => {
    clearTimeout(outline_timer.current);
    outline_timer.current = setTimeout(() => set_outline(editor.current?.outline() ?? []), OUTLINE_DELAY_MS);
  }, []);
  // A pending outline read must not land after the page has gone.
  useEffect(() => () => clearTimeout(outline_timer.current), []);

  const open_document = useCallback(
    (id: string | null, doc_title: string, body: string, path: string | null) => {
      set_menu(null);
      session.current = { draft_id: id, path, title: doc_title, saved: body, opened: id !== null || path !== null };
      set_draft_id(id);
      set_file_path(path);
      set_title(doc_title);
      editor.current?.load(body, path);
      doc.current = editor.current?.view.state.doc ?? null;
      set_conflict(false);
      set_folder(null);
      set_status('saved');
      refresh_outline();
    },
    [refresh_outline],
  );

  const remember_file = useCallback((path: string, file_title: string, body: string) => {
    set_files((list) => [{ path, title: file_title, body, unavailable: false }, ...list.filter((item) => item.path !== path)]);
  }, []);

  // ---- edits ----------------------------------------------------------------------------------

  const edited = useCallback(
    (next_title: string) => {
      const s = session.current;
      // Typing re-renders the page only when something it shows changes.
      if (s.path) {
        const path = s.path;
        set_files((list) => (list.some((item) => item.path === path && item.title !== next_title) ? list.map((item) => (item.path === path ? { ...item, title: next_title } : item)) : list));
        set_status(is_dirty() ? 'dirty' : 'saved');
        return;
      }
      if (!s.draft_id) {
        s.draft_id = new_draft_id();
        s.opened = true;
        set_draft_id(s.draft_id);
      }
      const id = s.draft_id;
      set_drafts((list) => {
        const have = list.find((item) => item.record_id === id);
        if (have && have.data.title === next_title) return list;
        const entry = { record_id: id, data: { title: next_title, body: '' }, updated_at: new Date().toISOString() };
        return have ? list.map((item) => (item.record_id === id ? { ...item, data: { ...item.data, title: next_title } } : item)) : [entry, ...list];
      });
      saver.schedule({ id, title: next_title, body: body_text });
    },
    [saver],
  );

  const flush = useCallback(() => saver.flush(), [saver]);

  const confirm_leave_document = useCallback(async (): Promise<boolean> => {
    await flush();
    if (!session.current.path || !is_dirty()) return true;
    const save = await message_dialog(t('当前文件有未保存的更改。'), {
      title: t('保存更改'),
      kind: 'warning',
      buttons: { ok: t('保存并继续'), cancel: t('取消') },
    });
    if (save) return save_document_ref.current(false, false);
    // Two-button message boxes only: the second question tells discarding from cancelling.
    const discard = await message_dialog(t('当前文件有未保存的更改。'), {
      title: t('保存更改'),
      kind: 'warning',
      buttons: { ok: t('放弃修改'), cancel: t('取消') },
    });
    if (!discard) return false;
    const { path, saved } = session.current;
    set_files((list) => list.map((item) => (item.path === path ? { ...item, body: saved } : item)));
    return true;
  }, [flush, t]);

  const delete_current_draft = useCallback(async () => {
    const id = session.current.draft_id;
    if (!id) return;
    saver.drop(id);
    await saver.settle();
    await delete_markdown_draft(id);
    set_drafts((list) => list.filter((item) => item.record_id !== id));
    session.current.draft_id = null;
    set_draft_id(null);
  }, [saver]);

  const save_document = useCallback(
    async (save_as: boolean, overwrite: boolean): Promise<boolean> => {
      set_status('saving');
      let text = body_text();
      const s = session.current;
      try {
        if (!desktop) {
          download(text, `${safe_file_name(s.title)}.md`, 'text/markdown');
          set_status('saved');
          return true;
        }
        await flush();
        let target = save_as ? null : s.path;
        if (!target) {
          target = await save_dialog({
            title: save_as ? t('另存为 Markdown 文件') : t('保存 Markdown 文件'),
            defaultPath: s.path ?? `${safe_file_name(s.title)}.md`,
            filters: [{ name: 'Markdown', extensions: ['md'] }],
          });
          if (!target) {
            set_status(s.draft_id ? 'saved' : 'dirty');
            return false;
          }
        }
        const new_place = save_as || !s.path;
        let pairs: PathPair[] = [];
        if (new_place) {
          const answer = await markdown_prepare_images(s.path, target, collect_image_hrefs(text));
          pairs = Array.isArray(answer) ? (answer as PathPair[]) : [];
          text = rewrite_image_hrefs(text, pairs);
        }
        const written = await markdown_write_file(target, new_place ? null : s.saved, text, overwrite);
        if (written !== true) {
          if (!new_place) set_conflict(true);
          set_status(new_place ? 'error' : 'dirty');
          return false;
        }
        if (s.draft_id) await delete_current_draft();
        const file_title = title_from_path(target, t('无标题'));
        s.path = target;
        s.title = file_title;
        s.saved = text;
        set_file_path(target);
        set_title(file_title);
        editor.current?.set_path(target);
        await remember_markdown_open_file(target);
        remember_file(target, file_title, text);
        if (pairs.length) {
          editor.current?.replace_text(text);
          doc.current = editor.current?.view.state.doc ?? null;
        }
        set_conflict(false);
        set_status('saved');
        return true;
      } catch {
        set_status('error');
        return false;
      }
    },
    [delete_current_draft, desktop, flush, remember_file, t],
  );
  const save_document_ref = useRef(save_document);
  save_document_ref.current = save_document;

  // ---- files ----------------------------------------------------------------------------------

  const open_files = useCallback(
    async (paths: string[]) => {
      const wanted = [...new Set(paths)].filter((path) => path !== session.current.path);
      if (!wanted.length || !(await confirm_leave_document())) return;
      set_alert('');
      let last: { path: string; title: string; body: string } | null = null;
      for (const path of wanted) {
        try {
          const body = await read_text_file(path);
          const file_title = title_from_path(path, t('打开的文档'));
          await remember_markdown_open_file(path);
          remember_file(path, file_title, body);
          last = { path, title: file_title, body };
        } catch {
          set_alert(t('无法打开 Markdown 文件：{0}', path));
        }
      }
      if (last) open_document(null, last.title, last.body, last.path);
    },
    [confirm_leave_document, open_document, remember_file, t],
  );

  const open_listed = useCallback(
    async (path: string, remember: boolean) => {
      if (!(await confirm_leave_document())) return;
      try {
        const body = await read_text_file(path);
        const file_title = title_from_path(path, t('打开的文档'));
        if (remember) await remember_markdown_open_file(path);
        remember_file(path, file_title, body);
        open_document(null, file_title, body, path);
      } catch {
        set_alert(t('无法打开 Markdown 文件：{0}', path));
      }
    },
    [confirm_leave_document, open_document, remember_file, t],
  );

  const open_first_remaining = useCallback(
    (file_list: OpenFileItem[], draft_list: DraftItem[]) => {
      const file = file_list.find((item) => !item.unavailable);
      if (file) open_document(null, file.title, file.body, file.path);
      else if (draft_list[0]) open_document(draft_list[0].record_id, draft_list[0].data.title, draft_list[0].data.body, null);
      else open_document(null, '', '', null);
    },
    [open_document],
  );

  const files_ref = useRef(files);
  files_ref.current = files;
  const drafts_ref = useRef(drafts);
  drafts_ref.current = drafts;

  const close_file = useCallback(
    async (path: string) => {
      const open = session.current.path === path;
      if (open && !(await confirm_leave_document())) return;
      await forget_markdown_open_file(path);
      const rest = files_ref.current.filter((item) => item.path !== path);
      set_files(rest);
      if (open) open_first_remaining(rest, drafts_ref.current);
    },
    [confirm_leave_document, open_first_remaining],
  );

  const insert_image = useCallback(
    async (file: Blob & { name: string }, at: number | null, source_path: string | null) => {
      try {
        let link: string;
        if (desktop) {
          const bytes = source_path ? null : [...new Uint8Array(await file.arrayBuffer())];
          link = String(await save_markdown_image(session.current.path, file.name, bytes, source_path));
        } else link = file.name || `image-${Date.now()}.png`;
        editor.current?.insert_at(`![${image_alt(file.name)}](${link.replace(/\\/g, '/')})`, at);
        return true;
      } catch {
        return false;
      }
    },
    [desktop],
  );

  const follow_link = useCallback(
    (href: string) => {
      set_alert('');
      void runner.run(async () => {
        if (!desktop) {
          const url = URL.canParse(href, window.location.href) ? new URL(href, window.location.href) : null;
          if (url && ['http:', 'https:', 'mailto:'].includes(url.protocol)) window.open(url.href, '_blank', 'noopener');
          else set_alert(t('请在桌面版打开本地文档链接'));
          return;
        }
        try {
          const path = await markdown_open_link(session.current.path, href);
          if (typeof path !== 'string' || !(await confirm_leave_document())) return;
          const body = await read_text_file(path);
          const file_title = title_from_path(path, t('打开的文档'));
          await remember_markdown_open_file(path);
          remember_file(path, file_title, body);
          open_document(null, file_title, body, path);
        } catch (error) {
          set_alert(error_text(error));
        }
      });
    },
    [confirm_leave_document, desktop, open_document, remember_file, runner, t],
  );

  // ---- the editor -----------------------------------------------------------------------------

  const callbacks = useRef({ edited, save: () => void runner.run(() => save_document(false, false)), follow_link, insert_image });
  callbacks.current = { edited, save: () => void runner.run(() => save_document(false, false)), follow_link, insert_image };

  useEffect(() => {
    const made = create_markdown_editor(
      host.current as HTMLDivElement,
      {
        on_change: (next) => {
          doc.current = next;
          callbacks.current.edited(session.current.title);
          refresh_outline();
        },
        on_line: set_current_line,
        on_save: () => callbacks.current.save(),
        on_link: (href) => callbacks.current.follow_link(href),
        on_paste_image: (list, at) => {
          const images = list.filter((file) => file.type.includes('image') || is_image_name(file.name));
          if (!images.length) return false;
          for (const file of images) void callbacks.current.insert_image(file, at, null);
          return true;
        },
      },
      locale,
    );
    editor.current = made;
    doc.current = made.view.state.doc;
    return () => {
      void saver.flush().catch(() => undefined);
      saver.stop();
      made.destroy();
      editor.current = null;
    };
    // The editor is made once; language and modes reach it through the effects below.
  }, []);

  useEffect(() => editor.current?.set_locale(locale), [locale]);
  useEffect(() => editor.current?.set_mode(mode), [mode]);
  useEffect(() => editor.current?.set_typewriter(typewriter_mode), [typewriter_mode]);

  // ---- start-up -------------------------------------------------------------------------------

  useEffect(() => {
    let live = true;
    const load_drafts = list_markdown_drafts().then((answer) => {
      if (!live) return [] as DraftItem[];
      const listed = sort_markdown_drafts(read_drafts(answer));
      set_drafts((list) => [...list, ...listed.filter((item) => !list.some((have) => have.record_id === item.record_id))]);
      if (!session.current.opened && listed[0]) open_document(listed[0].record_id, listed[0].data.title, listed[0].data.body, null);
      return listed;
    });
    const load_files = desktop
      ? list_markdown_open_files(read_legacy_paths()).then(async (answer) => {
          const paths = Array.isArray(answer) ? answer.filter((item): item is string => typeof item === 'string') : [];
          const items = await Promise.all(
            paths.map(async (path) => {
              try {
                return { path, title: listed_title(path, t('打开的文档')), body: await read_text_file(path), unavailable: false };
              } catch {
                return { path, title: listed_title(path, t('打开的文档')), body: '', unavailable: true };
              }
            }),
          );
          if (!live) return [] as OpenFileItem[];
          set_files(items);
          const first = items.find((item) => !item.unavailable);
          if (!session.current.opened && first) open_document(null, first.title, first.body, first.path);
          return items;
        })
      : Promise.resolve([] as OpenFileItem[]);
    Promise.all([load_drafts, load_files])
      .then(([listed, opened]) => {
        if (!live || listed.length || opened.length || session.current.opened || editor.current?.view.state.doc.length) return;
        open_document(null, '', welcome_document(locale), null);
      })
      .catch(() => live && set_status('error'));
    return () => {
      live = false;
    };
    // Once, when the page mounts.
  }, []);

  // ---- conflict watch, window events --------------------------------------------------------

  useEffect(() => {
    if (!desktop) return;
    const check = () => {
      const path = session.current.path;
      if (!path || runner.is_running()) return;
      read_text_file(path)
        .then((text) => session.current.path === path && set_conflict(text !== session.current.saved))
        .catch(() => session.current.path === path && set_conflict(true));
    };
    const timer = setInterval(check, CONFLICT_WATCH_MS);
    window.addEventListener('focus', check);
    return () => {
      clearInterval(timer);
      window.removeEventListener('focus', check);
    };
  }, [desktop, runner]);

  useEffect(() => {
    const before_unload = (event: BeforeUnloadEvent) => {
      if (saver.has_pending() || (session.current.path && is_dirty())) {
        event.preventDefault();
        void saver.flush().catch(() => undefined);
      }
    };
    window.addEventListener('beforeunload', before_unload);
    if (!desktop) return () => window.removeEventListener('beforeunload', before_unload);
    const unlisten: Promise<() => Promise<void>>[] = [
      listen_event('window-close-requested', () => {
        void runner.run(async () => {
          if (await confirm_leave_document()) await invoke('plugin:window|destroy');
        });
      }),
      listen_event<{ paths: string[] }>('window-file-drop', (event) => {
        set_drag_over(false);
        const paths = Array.isArray(event.payload?.paths) ? event.payload.paths : [];
        const documents = paths.filter(is_markdown_name);
        if (documents.length) {
          void runner.run(() => open_files(documents));
          return;
        }
        const image = paths.find(is_image_name);
        if (!image) return;
        const file = Object.assign(new Blob([], { type: image_type_of(image) }), { name: last_segment(image) });
        void insert_image(file, null, image).then((ok) => ok || set_status('error'));
      }),
    ];
    return () => {
      window.removeEventListener('beforeunload', before_unload);
      for (const stop of unlisten) void stop.then((f) => f()).catch(() => undefined);
    };
  }, [confirm_leave_document, desktop, insert_image, open_files, runner, saver]);

  // The window is named after the open document.
  useEffect(() => {
    if (desktop && own_window) set_window_title(title ? `${title} - Markdown` : 'Markdown').catch(() => undefined);
  }, [desktop, own_window, title]);

  // ---- actions --------------------------------------------------------------------------------

  const new_draft = () =>
    runner.run(async () => {
      if (!(await confirm_leave_document())) return;
      const id = String(await save_markdown_draft(null, t('新文档'), ''));
      set_drafts((list) => [{ record_id: id, data: { title: t('新文档'), body: '' }, updated_at: new Date().toISOString() }, ...list]);
      open_document(id, t('新文档'), '', null);
    });

  const open_file = () =>
    runner.run(async () => {
      if (!desktop) {
        import_input.current?.click();
        return;
      }
      const picked = await open_dialog({ title: t('打开 Markdown 文件'), multiple: false, directory: false, filters: [MARKDOWN_FILTER] });
      const paths = Array.isArray(picked) ? picked : picked ? [picked] : [];
      await open_files(paths);
    });

  const import_file = (file: File | undefined) => {
    if (!file) return;
    void runner.run(async () => {
      if (!(await confirm_leave_document())) return;
      const text = await file.text();
      const doc_title = file.name.replace(/\.(md|mdown)$/i, '') || t('导入文档');
      const id = String(await save_markdown_draft(null, doc_title, text));
      set_drafts((list) => [{ record_id: id, data: { title: doc_title, body: text }, updated_at: new Date().toISOString() }, ...list]);
      open_document(id, doc_title, text, null);
    });
  };

  const delete_draft = (item: DraftItem) =>
    runner.run(async () => {
      const name = item.data.title || t('无标题');
      const sure = desktop
        ? await message_dialog(t('确定删除草稿「{0}」吗？此操作无法撤销。', name), {
            title: t('删除草稿'),
            kind: 'warning',
            buttons: { ok: t('删除草稿'), cancel: t('取消') },
          })
        : window.confirm(t('确定删除草稿「{0}」吗？此操作无法撤销。', name));
      if (!sure) return;
      saver.drop(item.record_id);
      await saver.settle();
      await delete_markdown_draft(item.record_id);
      const rest = drafts_ref.current.filter((draft) => draft.record_id !== item.record_id);
      set_drafts(rest);
      if (session.current.draft_id === item.record_id) {
        if (rest[0]) open_document(rest[0].record_id, rest[0].data.title, rest[0].data.body, null);
        else open_document(null, '', '', null);
      }
    });

  const open_draft = (item: DraftItem) =>
    runner.run(async () => {
      if (!(await confirm_leave_document())) return;
      open_document(item.record_id, item.data.title, item.data.body, null);
    });

  const toggle_folder = () =>
    runner.run(async () => {
      if (folder) {
        set_folder(null);
        return;
      }
      const path = session.current.path;
      if (!path) return;
      const answer = await markdown_list_folder(path);
      set_folder(Array.isArray(answer) ? answer.filter((item): item is string => typeof item === 'string') : []);
    });

  const move_file = () =>
    runner.run(async () => {
      if (!(await confirm_leave_document())) return;
      const current = session.current.path;
      if (!current) return;
      const target = await save_dialog({ title: t('重命名或移动 Markdown 文件'), defaultPath: current, filters: [MARKDOWN_FILTER] });
      if (!target || target === current) return;
      const moved = await markdown_move_file(current, target, session.current.saved);
      if (typeof moved !== 'string') {
        set_conflict(true);
        return;
      }
      const file_title = title_from_path(target, t('打开的文档'));
      set_files((list) => list.filter((item) => item.path !== current));
      open_document(null, file_title, moved, target);
      await remember_markdown_open_file(target);
      remember_file(target, file_title, moved);
    });

  const reload_file = () =>
    runner.run(async () => {
      const path = session.current.path;
      if (!path) return;
      if (is_dirty()) {
        const sure = await message_dialog(t('重新载入会放弃当前未保存的编辑。继续吗？'), {
          title: t('重新载入文件'),
          kind: 'warning',
          buttons: { ok: t('放弃编辑并载入'), cancel: t('取消') },
        });
        if (!sure) return;
      }
      const body = await read_text_file(path);
      open_document(null, session.current.title, body, path);
      remember_file(path, session.current.title, body);
    });

  const export_html = () => {
    // The module loads while the runner turns editing off; a failed load is the action's error.
    const loading = load_export();
    loading.catch(() => undefined);
    return runner.run(async () => {
      const { markdownHtmlDocument } = await loading;
      const name = title || t('无标题');
      const html = markdownHtmlDocument(name, body_text());
      if (!desktop) {
        download(html, `${safe_file_name(title)}.html`, 'text/html');
        return;
      }
      const target = await save_dialog({
        title: t('导出 HTML'),
        defaultPath: html_export_path(session.current.path, title),
        filters: [{ name: 'HTML', extensions: ['html'] }],
      });
      if (target) await write_text_file(target, html);
    });
  };

  const print = async () => {
    print_cleanup.current?.();
    set_alert('');
    const { markdownHtmlDocument, markdownPrintSurface } = await load_export();
    const name = safe_file_name(title.trim());
    const html = markdownHtmlDocument(name, body_text());
    const page_title = document.title;
    let shell_title: string | null = null;
    if (desktop) shell_title = await window_title().catch(() => null);
    if (shell_title !== null) await set_window_title(name).catch(() => undefined);
    document.title = name;
    let done = false;
    let surface: HTMLElement | null = null;
    let frame: HTMLIFrameElement | null = null;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const cleanup = () => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      window.removeEventListener('afterprint', cleanup);
      window.removeEventListener('pointerdown', cleanup, true);
      window.removeEventListener('keydown', cleanup, true);
      if (document.title === name) document.title = page_title;
      surface?.remove();
      frame?.remove();
      document.documentElement.removeAttribute('data-markdown-printing');
      if (shell_title !== null) void set_window_title(shell_title).catch(() => undefined);
      if (print_cleanup.current === cleanup) print_cleanup.current = null;
    };
    print_cleanup.current = cleanup;
    if (desktop) {
      // The desktop shell prints the web view itself; the surface is all that shows in print.
      document.documentElement.setAttribute('data-markdown-printing', 'true');
      surface = markdownPrintSurface(html);
      document.body.append(surface);
      try {
        await document.fonts.ready;
        await invoke('plugin:webview|print');
        window.addEventListener('afterprint', cleanup);
        window.addEventListener('pointerdown', cleanup, true);
        window.addEventListener('keydown', cleanup, true);
      } catch (error) {
        cleanup();
        set_alert(error_text(error));
      }
      return;
    }
    frame = document.createElement('iframe');
    frame.title = name;
    frame.setAttribute('data-markdown-print-frame', '');
    Object.assign(frame.style, { position: 'fixed', width: '1px', height: '1px', left: '-10000px', top: '0', border: '0' });
    frame.srcdoc = html;
    frame.addEventListener('load', () => {
      const target = frame?.contentWindow;
      if (!target) return;
      target.addEventListener('afterprint', cleanup);
      target.focus();
      target.print();
    });
    timer = setTimeout(cleanup, 60000);
    document.body.append(frame);
  };

  const pick_image = (file: File | undefined) => {
    if (file) void insert_image(file, null, null);
  };

  const toggle_preference = (key: 'markdown_focus_mode' | 'markdown_typewriter_mode', value: boolean) => {
    void account.change_preference(key, value).catch(() => undefined);
  };

  // ---- page keys ------------------------------------------------------------------------------

  const keys = useRef<(event: KeyboardEvent) => void>(() => undefined);
  keys.current = (event: KeyboardEvent) => {
    if (event.key === 'Escape') {
      set_shortcuts(false);
      set_menu(null);
      return;
    }
    if (event.defaultPrevented) return;
    const mod = event.ctrlKey || event.metaKey;
    if (event.key === 'F8') {
      event.preventDefault();
      toggle_preference('markdown_focus_mode', !focus_mode);
    } else if (event.key === 'F9') {
      event.preventDefault();
      toggle_preference('markdown_typewriter_mode', !typewriter_mode);
    } else if (mod && !event.shiftKey && event.key.toLowerCase() === 'n') {
      event.preventDefault();
      void new_draft();
    } else if (mod && !event.shiftKey && event.key.toLowerCase() === 'o') {
      event.preventDefault();
      void open_file();
    } else if (mod && !event.shiftKey && event.key.toLowerCase() === 's') {
      event.preventDefault();
      callbacks.current.save();
    } else if (mod && event.shiftKey && event.key.toLowerCase() === 'e') {
      event.preventDefault();
      set_mode((m) => (m === 'hybrid' ? 'source' : 'hybrid'));
    } else if (mod && !event.shiftKey && event.key.toLowerCase() === 'w' && own_window && desktop) {
      event.preventDefault();
      void close_window().catch(() => undefined);
    }
  };
  useEffect(() => {
    const handler = (event: KeyboardEvent) => keys.current(event);
    window.addEventListener('keydown', handler);
    const close_menu = () => set_menu(null);
    window.addEventListener('scroll', close_menu, true);
    return () => {
      window.removeEventListener('keydown', handler);
      window.removeEventListener('scroll', close_menu, true);
    };
  }, []);

  // ---- view -----------------------------------------------------------------------------------

  const query = search.trim().toLowerCase();
  const shown_drafts = drafts.filter((item) => (item.data.title || t('无标题')).toLowerCase().includes(query));
  const shown_files = files.filter((item) => item.title.toLowerCase().includes(query) || item.path.toLowerCase().includes(query));
  const shown_folder = folder?.filter((path) => path.toLowerCase().includes(query)) ?? null;
  const opened = draft_id !== null || file_path !== null;
  const status_text =
    status === 'saving'
      ? t('保存中...')
      : status === 'dirty'
        ? t('有未保存的更改')
        : status === 'error'
          ? t('保存失败')
          : file_path
            ? t('已保存到文件')
            : draft_id
              ? desktop
                ? t('草稿已保存在本机')
                : t('草稿已保存在此浏览器')
              : t('新建或打开文档开始编辑');
  const shortcut = (text: string) => text.split('Ctrl/Cmd').join(/Mac/.test(navigator.platform) ? '⌘' : 'Ctrl');
  const keep_focus = (event: React.MouseEvent) => event.preventDefault();
  const tool = (label: string, run: () => void, text?: ReactNode) => (
    <button type="button" className="md-tool" title={label} aria-label={label} onMouseDown={keep_focus} onClick={run}>
      {text ?? label}
    </button>
  );
  const with_view = (run: (view: MarkdownEditor['view']) => void) => () => {
    const view = editor.current?.view;
    if (view) run(view);
  };
  const open_menu = (event: React.MouseEvent, kind: Menu['kind'], key: string) => {
    event.preventDefault();
    const limit_y = kind === 'draft' ? 92 : 188;
    set_menu({
      kind,
      key,
      x: Math.max(8, Math.min(event.clientX, window.innerWidth - 200)),
      y: Math.max(8, Math.min(event.clientY, window.innerHeight - limit_y)),
    });
  };
  const menu_draft = menu?.kind === 'draft' ? drafts.find((item) => item.record_id === menu.key) : undefined;
  const menu_file = menu?.kind === 'file' ? files.find((item) => item.path === menu.key) : undefined;
  const copy = (text: string) => navigator.clipboard.writeText(text).catch(() => set_alert(t('复制失败')));

  return (
    <div
      className={`tool-shell markdown-shell${focus_mode ? ' is-focus' : ''}`}
      data-busy={busy || undefined}
      onPointerDown={(event) => {
        if (menu && !(event.target as HTMLElement).closest('.md-menu')) set_menu(null);
      }}
      onDragOver={(event) => {
        // File names are not readable while dragging; the drop itself tells documents from images.
        if (desktop && event.dataTransfer.types.includes('Files')) set_drag_over(true);
      }}
      onDragLeave={() => set_drag_over(false)}
      onDrop={() => set_drag_over(false)}
    >
      {own_window && (
        <header className="tool-header">
          <div className="tool-header-title">
            <h1>Markdown</h1>
          </div>
          {accountAction}
        </header>
      )}
      <main className="md-main">
        {!focus_mode && (
          <aside className="md-sidebar">
            <div className="md-sidebar-head">
              <h2>{t('草稿')}</h2>
              <button type="button" className="tool-button" disabled={busy} title={t('新建文档 ({0})', shortcut('Ctrl/Cmd + N'))} onClick={() => void new_draft()}>
                {t('+ 新建')}
              </button>
            </div>
            <div className="md-actions">
              <button type="button" className="tool-button" disabled={busy} onClick={() => void open_file()}>
                {t('打开')}
              </button>
              <button type="button" className="tool-button" disabled={busy || !opened} onClick={() => callbacks.current.save()}>
                {t('保存')}
              </button>
              <button type="button" className="link-button" disabled={busy} onClick={() => void runner.run(() => save_document(true, false))}>
                {t('另存为')}
              </button>
              {file_path && (
                <>
                  <button type="button" className="link-button" disabled={busy} onClick={() => void toggle_folder()}>
                    {folder ? t('收起文件夹') : t('浏览文件夹')}
                  </button>
                  <button type="button" className="link-button" disabled={busy} onClick={() => void move_file()}>
                    {t('重命名/移动')}
                  </button>
                </>
              )}
              <button type="button" className="tool-button" disabled={busy} onClick={() => void export_html()}>
                HTML
              </button>
              <button type="button" className="tool-button" title={t('打印或保存为 PDF')} onClick={() => void print()}>
                {t('打印 / PDF')}
              </button>
            </div>
            <input className="md-search" type="search" placeholder={t('搜索草稿')} aria-label={t('搜索草稿')} value={search} onChange={(e) => set_search(e.target.value)} />
            <ul className="md-list" aria-label={t('草稿')}>
              {shown_drafts.map((item) => (
                <li key={item.record_id} className={item.record_id === draft_id ? 'is-open' : undefined} onContextMenu={(e) => open_menu(e, 'draft', item.record_id)}>
                  <button type="button" className="md-entry" disabled={busy} onClick={() => item.record_id !== draft_id && void open_draft(item)}>
                    {item.data.title || t('无标题')}
                  </button>
                  <button
                    type="button"
                    className="md-more"
                    aria-label={t('更多操作：{0}', item.data.title || t('无标题'))}
                    title={t('草稿操作')}
                    onClick={(e) => open_menu(e, 'draft', item.record_id)}
                  >
                    ···
                  </button>
                </li>
              ))}
            </ul>
            {!drafts.length && !files.length && <p className="md-note">{t('尚无草稿。未指定保存位置的文档会自动保存在本机草稿目录。')}</p>}
            {drafts.length > 0 && !shown_drafts.length && <p className="md-note">{t('没有匹配的草稿。')}</p>}
            {files.length > 0 && (
              <>
                <h3>{t('打开的文件')}</h3>
                <ul className="md-list" aria-label={t('打开的文件')}>
                  {shown_files.map((item) => (
                    <li key={item.path} className={item.path === file_path ? 'is-open' : undefined} onContextMenu={(e) => open_menu(e, 'file', item.path)}>
                      <button
                        type="button"
                        className="md-entry"
                        title={item.path}
                        disabled={busy || item.unavailable}
                        onClick={() => item.path !== file_path && void runner.run(() => open_listed(item.path, false))}
                      >
                        {item.title}
                        {item.unavailable ? t(' (无法读取)') : ''}
                      </button>
                      <button type="button" className="md-more" aria-label={t('文件操作：{0}', item.title)} onClick={(e) => open_menu(e, 'file', item.path)}>
                        ···
                      </button>
                      <button type="button" className="md-more" title={t('关闭 {0}', item.title)} aria-label={t('关闭 {0}', item.title)} onClick={() => void runner.run(() => close_file(item.path))}>
                        ×
                      </button>
                    </li>
                  ))}
                </ul>
              </>
            )}
            {shown_folder && (
              <>
                <h3>
                  {t('当前文件夹 ·')} {shown_folder.length}
                </h3>
                <ul className="md-list">
                  {shown_folder.map((path) => (
                    <li key={path} className={path === file_path ? 'is-open' : undefined}>
                      <button type="button" className="md-entry" title={path} disabled={busy} onClick={() => void runner.run(() => open_listed(path, true))}>
                        {last_segment(path)}
                      </button>
                    </li>
                  ))}
                </ul>
              </>
            )}
          </aside>
        )}
        <section className="md-pane">
          <div className="md-title-row">
            <input
              className="md-title"
              aria-label={t('草稿名称')}
              value={title}
              readOnly={file_path !== null}
              title={file_path ?? undefined}
              placeholder={t('无标题')}
              onChange={(event) => {
                const value = event.target.value;
                session.current.title = value;
                set_title(value);
                edited(value);
              }}
            />
          </div>
          <div className="md-toolbar" role="toolbar" aria-label={t('Markdown 工具栏')}>
            <div role="group" aria-label={t('文本格式')}>
              {tool(t('标题'), with_view((v) => insert_before_selection(v, '## ')), <HeadingIcon size={15} aria-hidden="true" />)}
              {tool(t('粗体'), with_view((v) => wrap_selection(v, '**', '**')), <Bold size={15} aria-hidden="true" />)}
              {tool(t('斜体'), with_view((v) => wrap_selection(v, '*', '*')), <Italic size={15} aria-hidden="true" />)}
            </div>
            <div role="group" aria-label={t('插入内容')}>
              {tool(t('引用'), with_view((v) => insert_before_selection(v, '> ')), <Quote size={15} aria-hidden="true" />)}
              {tool(t('代码'), with_view((v) => wrap_selection(v, '`', '`')), <Code size={15} aria-hidden="true" />)}
              {tool(t('列表'), with_view((v) => insert_before_selection(v, '- ')), <List size={15} aria-hidden="true" />)}
              {tool(t('公式'), with_view((v) => wrap_selection(v, '$', '$')), <Sigma size={15} aria-hidden="true" />)}
              {tool(t('插入图片'), () => image_input.current?.click(), <ImagePlus size={15} aria-hidden="true" />)}
              {tool(t('查找 / 替换'), () => editor.current?.open_search(), <Search size={15} aria-hidden="true" />)}
            </div>
            <div role="group" aria-label={t('文档视图')} className="md-view-group">
              <button type="button" className="md-tool" aria-pressed={focus_mode} onMouseDown={keep_focus} onClick={() => toggle_preference('markdown_focus_mode', !focus_mode)}>
                {t('专注模式 · F8')}
              </button>
              <button type="button" className="md-tool" aria-pressed={typewriter_mode} onMouseDown={keep_focus} onClick={() => toggle_preference('markdown_typewriter_mode', !typewriter_mode)}>
                {t('打字机模式 · F9')}
              </button>
              <div className="segmented" role="group" aria-label={t('源码 / 阅读模式')}>
                <button type="button" aria-pressed={mode === 'hybrid'} title={t('切换阅读模式')} onMouseDown={keep_focus} onClick={() => set_mode('hybrid')}>
                  {t('阅读')}
                </button>
                <button type="button" aria-pressed={mode === 'source'} title={t('切换源码模式')} onMouseDown={keep_focus} onClick={() => set_mode('source')}>
                  {t('源码')}
                </button>
              </div>
              <button type="button" className="md-tool" aria-expanded={shortcuts} onMouseDown={keep_focus} onClick={() => set_shortcuts((v) => !v)}>
                {t('快捷键')}
              </button>
            </div>
          </div>
          {conflict && file_path && (
            <div className="md-conflict" role="alert">
              <span>{t('磁盘上的文件已变化，当前内容尚未覆盖。')}</span>
              <button type="button" className="tool-button" disabled={busy} onClick={() => void reload_file()}>
                {t('重新载入')}
              </button>
              <button type="button" className="tool-button" disabled={busy} onClick={() => void runner.run(() => save_document(true, false))}>
                {t('另存为')}
              </button>
              <button type="button" className="tool-button" disabled={busy} onClick={() => void runner.run(() => save_document(false, true))}>
                {t('覆盖磁盘文件')}
              </button>
            </div>
          )}
          <div className={`md-editor is-${mode}`} ref={host} />
          <footer className="md-status" role="status">
            {alert && (
              <>
                <span className="md-alert">{alert}</span>
                {' · '}
              </>
            )}
            {own_window && account.message && (
              <>
                <span>{account.message}</span>{' '}
                <button type="button" className="link-button" onClick={() => void account.refresh(true)}>
                  {t('重试')}
                </button>
                {' · '}
              </>
            )}
            <span className="md-save-status" data-status={status}>
              {status_text}
            </span>
            {' · '}
            <span>{file_path ?? t('本机草稿')}</span>
            {' · '}
            <span>{t('公式支持 `$...$` 和 `$$...$$`')}</span>
          </footer>
        </section>
        <Outline outline={outline} current_line={current_line} go={(line) => editor.current?.goto_line(line)} />
      </main>
      {shortcuts && (
        <div className="md-shortcuts" role="dialog" aria-label={t('Markdown 快捷键')}>
          <div className="md-shortcuts-head">
            <h2>{t('快捷键')}</h2>
            <button type="button" className="icon-button" aria-label={t('关闭快捷键说明')} onClick={() => set_shortcuts(false)}>
              ×
            </button>
          </div>
          {(
            [
              [t('编辑'), [['Ctrl/Cmd + S', t('保存')], ['Ctrl/Cmd + N', t('新建草稿')], ['Ctrl/Cmd + O', t('打开 Markdown')]]],
              [
                t('格式'),
                [
                  ['Ctrl/Cmd + B', t('粗体')],
                  ['Ctrl/Cmd + I', t('斜体')],
                  ['Ctrl/Cmd + K', t('链接')],
                  ['Ctrl/Cmd + 1…6', t('标题级别')],
                  ['Ctrl/Cmd + 0', t('普通段落')],
                ],
              ],
              [
                t('块级内容'),
                [
                  ['Ctrl/Cmd + Shift + K', t('代码块')],
                  ['Ctrl/Cmd + Shift + M', t('数学公式')],
                  ['Ctrl/Cmd + Shift + Q', t('引用')],
                  ['Ctrl/Cmd + Shift + [ / ]', t('有序 / 无序列表')],
                ],
              ],
              [
                t('视图'),
                [
                  ['F8', t('专注模式')],
                  ['F9', t('打字机模式')],
                  ['Ctrl/Cmd + Shift + E', t('源码 / 阅读模式')],
                  ['Ctrl/Cmd + W', t('关闭 Markdown 窗口')],
                  ['Esc', t('关闭当前面板')],
                ],
              ],
            ] as [string, [string, string][]][]
          ).map(([group, rows]) => (
            <section key={group}>
              <h3>{group}</h3>
              <dl>
                {rows.map(([key, label]) => (
                  <div key={key}>
                    <dt>{shortcut(key)}</dt>
                    <dd>{label}</dd>
                  </div>
                ))}
              </dl>
            </section>
          ))}
        </div>
      )}
      {menu && (menu_draft || menu_file) && (
        <div className="md-menu" role="menu" style={{ left: menu.x, top: menu.y }} aria-label={menu_draft ? t('草稿操作：{0}', menu_draft.data.title || t('无标题')) : last_segment(menu.key)}>
          {menu_draft && (
            <>
              {menu_draft.record_id !== draft_id && (
                <button type="button" role="menuitem" onClick={() => void open_draft(menu_draft)}>
                  {t('打开草稿')}
                </button>
              )}
              <button type="button" role="menuitem" onClick={() => (set_menu(null), void delete_draft(menu_draft))}>
                {t('删除草稿')}
              </button>
            </>
          )}
          {menu_file && (
            <>
              <div className="md-menu-title">{last_segment(menu_file.path)}</div>
              <button
                type="button"
                role="menuitem"
                onClick={() => {
                  set_menu(null);
                  reveal_markdown_open_file(menu_file.path).catch(() => set_alert(t('无法在文件管理器中显示：{0}', menu_file.path)));
                }}
              >
                {t('在文件管理器中显示')}
              </button>
              <button type="button" role="menuitem" onClick={() => (set_menu(null), void copy(menu_file.path))}>
                {t('复制文件路径')}
              </button>
              <button type="button" role="menuitem" onClick={() => (set_menu(null), void copy(folder_of(menu_file.path)))}>
                {t('复制文件夹路径')}
              </button>
              <button type="button" role="menuitem" onClick={() => (set_menu(null), void runner.run(() => close_file(menu_file.path)))}>
                {t('关闭文件')}
              </button>
            </>
          )}
        </div>
      )}
      {drag_over && <div className="md-drop">{t('松开以打开 Markdown 文件')}</div>}
      <input ref={image_input} type="file" accept="image/*" hidden onChange={(e) => (pick_image(e.target.files?.[0]), (e.target.value = ''))} />
      <input
        ref={import_input}
        type="file"
        accept=".md,.markdown,text/markdown,text/plain"
        hidden
        onChange={(e) => (import_file(e.target.files?.[0]), (e.target.value = ''))}
      />
    </div>
  );
}
