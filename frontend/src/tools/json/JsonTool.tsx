import { Check, Copy, Eraser, FolderOpen, Minimize2, Save, Sparkles } from 'lucide-react';
import { startTransition, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { is_desktop, open_dialog, read_text_file, save_dialog, write_text_file } from '../../ipc';
import { useLanguage } from '../../i18n/LanguageProvider';
import { offer_download } from '../../lib/download';
import type { ToolPageProps } from '../../shell/tool-pages';
import { CheckerGone, start_checker, type CheckerClient } from './checker-client';
import type { DataNode } from './data-node';
import {
  describe_parse_error,
  format_of_path,
  LARGE_TEXT,
  parse_data_steps,
  parse_outcome,
  rewrite_data_steps,
  rewrite_data_text,
  run_in_slices,
  SAMPLE_TEXT,
  text_of_file,
  type DataFormat,
} from './data';
import { doc_string, doc_string_steps, JsonEditor, type DocText } from './JsonEditor';
import { JsonTreeNode } from './JsonTree';
import { local_item, remote_item, type TreeItem } from './tree-items';
import './json.css';

// Above LARGE_TEXT characters the live check waits for a pause in typing, and it and Format run in
// a worker (or, without one, in slices on the page) with their progress shown, so that typing
// stays fluid and the window never stalls.
const PAUSE_MS = 250;

/** What the page shows of a parse: the tree of its value (none for null), or the error. */
interface Shown {
  tree: TreeItem | null;
  error: string;
}
const NOTHING_YET: Shown = { tree: null, error: '' };

interface LargeCheck {
  text: DocText;
  format: DataFormat;
  shown: Shown;
  /** The worker's check that read the text, for a Format of the same text. */
  check?: number;
  /** The value as read on the page, `null` included, for a Format of the same text. */
  value: DataNode | null;
}

function shown_of(value: DataNode | null, error = ''): Shown {
  return { tree: value && value.kind !== 'null' ? local_item(value) : null, error };
}

function shell_error_text(error: unknown, fallback: string): string {
  return typeof error === 'string' ? error : fallback;
}

function download_text(text: string, name: string): void {
  offer_download(new Blob([text], { type: 'text/plain;charset=utf-8' }), name);
}

export function JsonTool({ accountAction }: ToolPageProps) {
  const { t, locale } = useLanguage();
  const [format, set_format] = useState<DataFormat>('json');
  const [text, set_text] = useState<DocText>(SAMPLE_TEXT);
  const [toast, set_toast] = useState('');
  const [action_error, set_action_error] = useState('');
  const [copied, set_copied] = useState(false);
  const live = useRef(true);
  const copy_timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  // Started with the first large document; null once it failed, and the work stays on the page.
  const checker_ref = useRef<CheckerClient | null | undefined>(undefined);
  const checker = () => {
    if (checker_ref.current === undefined) checker_ref.current = start_checker();
    return checker_ref.current;
  };
  const checker_gone = () => {
    checker_ref.current?.close();
    checker_ref.current = null;
  };

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
      clearTimeout(copy_timer.current);
      checker_ref.current?.close();
      checker_ref.current = undefined;
    };
  }, []);

  const large = text.length > LARGE_TEXT;
  const [checked, set_checked] = useState<LargeCheck | null>(null);
  const [check_share, set_check_share] = useState<number | null>(null);
  const [busy_share, set_busy_share] = useState<number | null>(null);
  useEffect(() => {
    if (!large) return;
    let wanted = true;
    const still = () => wanted && live.current;
    const finish = (entry: LargeCheck) => {
      if (!still()) return;
      // The new tree renders in slices of its own, so that typing meanwhile goes first.
      startTransition(() => {
        set_checked(entry);
        set_check_share(null);
      });
    };
    const fail = (failure: unknown) => {
      if (!still()) return;
      set_checked({ text, format, shown: shown_of(null, describe_parse_error(failure, t)), value: null });
      set_check_share(null);
    };
    const on_page = () => {
      const steps = (function* () {
        return yield* parse_data_steps(yield* doc_string_steps(text), format);
      })();
      run_in_slices(steps, set_check_share, still)
        .then((value) => {
          if (value !== null) finish({ text, format, shown: shown_of(value), value });
        })
        .catch(fail);
    };
    const timer = setTimeout(() => {
      set_check_share(0);
      const client = checker();
      if (!client) return on_page();
      client.check(text, format, (share) => still() && set_check_share(share), still).then(
        (read) => {
          if (!read) return;
          const tree = read.root && remote_item(read.root, [], client.entries(read.check));
          finish({ text, format, shown: { tree, error: '' }, check: read.check, value: null });
        },
        (failure) => {
          if (!(failure instanceof CheckerGone)) return fail(failure);
          checker_gone();
          if (still()) on_page();
        },
      );
    }, PAUSE_MS);
    return () => {
      wanted = false;
      clearTimeout(timer);
    };
  }, [text, format, large, locale]);
  const small_shown = useMemo(() => {
    if (large) return null;
    const outcome = parse_outcome(doc_string(text), format, t);
    return shown_of(outcome.value, outcome.error);
  }, [text, format, large, locale]);
  // A large text shows its last finished check until the running one ends.
  const checking = large && (checked === null || checked.text !== text || checked.format !== format);
  const shown: Shown = small_shown ?? checked?.shown ?? NOTHING_YET;
  const parse_count = useRef(0);
  // A new tree for every new parse: open and closed branches start over, as on first display.
  const tree_key = useMemo(() => (parse_count.current += 1), [shown]);

  // The text now, for work that ends later: a result for an older text must not overwrite typing.
  const current_text = useRef(text);
  current_text.current = text;

  const on_editor_change = useCallback((next: DocText) => {
    set_text(next);
    set_action_error('');
  }, []);

  const done_rewrite = (next: DocText, minify: boolean) => {
    set_text(next);
    set_action_error('');
    set_toast(minify ? t('已压缩') : t('已格式化'));
  };
  const failed_rewrite = (failure: unknown) => {
    set_action_error(describe_parse_error(failure, t));
    set_toast(t('内容格式不正确'));
  };

  const rewrite = (minify: boolean) => {
    if (!large) {
      try {
        done_rewrite(rewrite_data_text(doc_string(text), format, minify), minify);
      } catch (failure) {
        failed_rewrite(failure);
      }
      return;
    }
    if (busy_share !== null) return;
    // The live check may have read this very text already.
    const read = !checking ? checked : null;
    const source = text;
    set_busy_share(0);
    set_toast(t('正在处理… {0}%', 0));
    const progress = (share: number) => {
      if (!still_wanted()) return;
      set_busy_share(share);
      set_toast(t('正在处理… {0}%', Math.floor(share * 100)));
    };
    const still_wanted = () => live.current && current_text.current === source;
    const on_page = () => {
      const steps = (function* () {
        return yield* rewrite_data_steps(yield* doc_string_steps(source), format, minify, read?.value ?? undefined);
      })();
      return run_in_slices(steps, progress, still_wanted);
    };
    const client = checker();
    const work: Promise<DocText | null> = !client
      ? on_page()
      : client.rewrite(source, read?.check, format, minify, progress, still_wanted).catch((failure) => {
          if (!(failure instanceof CheckerGone)) throw failure;
          checker_gone();
          return on_page();
        });
    work
      .then((next) => {
        if (next !== null && still_wanted()) done_rewrite(next, minify);
        else if (live.current) set_toast('');
      })
      .catch((failure) => {
        if (still_wanted()) failed_rewrite(failure);
      })
      .finally(() => {
        if (live.current) set_busy_share(null);
      });
  };

  const open_file = async () => {
    if (!is_desktop()) {
      set_toast(t('浏览器预览请直接粘贴内容'));
      return;
    }
    try {
      const picked = await open_dialog({
        multiple: false,
        directory: false,
        title: t('打开 JSON/YAML 文件'),
        filters: [{ name: t('数据文件'), extensions: ['json', 'yaml', 'yml'] }],
      });
      if (typeof picked !== 'string') return;
      const content = text_of_file(await read_text_file(picked));
      if (!live.current) return;
      set_text(content);
      set_format(format_of_path(picked));
      set_action_error('');
      set_toast(t('文件已打开'));
    } catch (error) {
      if (live.current) set_toast(shell_error_text(error, t('文件读取失败')));
    }
  };

  const save_file = async () => {
    const name = format === 'yaml' ? 'data.yaml' : 'data.json';
    if (!is_desktop()) {
      download_text(doc_string(text), name);
      return;
    }
    const content = doc_string(text);
    try {
      const picked = await save_dialog({
        title: t('保存数据文件'),
        defaultPath: name,
        filters: [{ name: t('数据文件'), extensions: format === 'yaml' ? ['yaml', 'yml'] : ['json'] }],
      });
      if (typeof picked !== 'string') return;
      await write_text_file(picked, content);
      if (live.current) set_toast(t('文件已保存'));
    } catch (error) {
      if (live.current) set_toast(shell_error_text(error, t('文件保存失败')));
    }
  };

  const copy_text = async () => {
    try {
      await navigator.clipboard.writeText(doc_string(text));
      if (!live.current) return;
      set_copied(true);
      clearTimeout(copy_timer.current);
      copy_timer.current = setTimeout(() => set_copied(false), 1400);
    } catch {
      if (live.current) set_toast(t('复制失败'));
    }
  };

  const alert = action_error || (checking ? '' : shown.error);

  return (
    <div className="tool-shell json-shell">
      <header className="tool-header">
        <div className="tool-header-title">
          <span className="kicker">DATA TOOL</span>
          <h1>JSON / YAML</h1>
        </div>
        {accountAction}
      </header>
      <main className="tool-main json-main">
        <section className="json-editor-panel">
          <div className="json-toolbar">
            <div className="segmented" role="tablist" aria-label={t('数据格式')}>
              {(['json', 'yaml'] as const).map((id) => (
                <button key={id} type="button" role="tab" aria-selected={format === id} onClick={() => set_format(id)}>
                  {id === 'json' ? 'JSON' : 'YAML'}
                </button>
              ))}
            </div>
            <div className="toolbar-spacer" />
            <button type="button" className="tool-button" title={t('打开文件')} onClick={open_file}>
              <FolderOpen size={14} aria-hidden="true" />
              {t('打开')}
            </button>
            <button type="button" className="tool-button" title={t('保存文件')} onClick={save_file}>
              <Save size={14} aria-hidden="true" />
              {t('保存')}
            </button>
            <button type="button" className="tool-button" title={t('格式化')} disabled={busy_share !== null} onClick={() => rewrite(false)}>
              <Sparkles size={14} aria-hidden="true" />
              {t('格式化')}
            </button>
            <button type="button" className="tool-button" title={t('压缩')} disabled={busy_share !== null} onClick={() => rewrite(true)}>
              <Minimize2 size={14} aria-hidden="true" />
              {t('压缩')}
            </button>
            <button type="button" className="tool-button" title={t('复制')} onClick={copy_text}>
              {copied ? <Check size={14} aria-hidden="true" /> : <Copy size={14} aria-hidden="true" />}
              {copied ? t('已复制') : t('复制')}
            </button>
          </div>
          <JsonEditor value={text} format={format} label={t('JSON 或 YAML 内容')} onChange={on_editor_change} />
          {alert ? (
            <div className="validity is-error" role="alert">
              {alert}
            </div>
          ) : checking ? (
            <div className="validity is-checking" role="status">
              {t('正在检查格式… {0}%', Math.floor((check_share ?? 0) * 100))}
            </div>
          ) : shown.tree ? (
            <div className="validity is-valid">
              <Check size={14} aria-hidden="true" />
              {t('格式有效')}
            </div>
          ) : null}
        </section>
        <section className="json-structure-panel">
          <div className="structure-heading">
            <div>
              <h2>{t('结构预览')}</h2>
              <span className="structure-note">{shown.error ? t('等待有效内容') : t('可展开查看字段')}</span>
            </div>
            <button type="button" className="icon-button" title={t('清空')} aria-label={t('清空内容')} onClick={() => set_text('')}>
              <Eraser size={15} aria-hidden="true" />
            </button>
          </div>
          <div className="structure-body" role="tree">
            {shown.tree && !shown.error ? (
              <JsonTreeNode key={tree_key} node={shown.tree} depth={0} t={t} />
            ) : (
              <div className="empty-state">{t('修正格式后查看结构')}</div>
            )}
          </div>
        </section>
      </main>
      {toast && (
        <div className="toast" role="status">
          {toast}
        </div>
      )}
    </div>
  );
}
