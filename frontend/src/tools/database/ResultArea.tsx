import { X } from 'lucide-react';
import { useEffect, useMemo, useRef, useState } from 'react';
import { cell_copy_text, cell_display_text, type QueryCell, type QueryResult } from '../../ipc';
import { column_tracks, page_count, PAGE_ROWS, shown_cell_text } from './result';
import { keep_size, Resizer, stored_size, type Bounds } from './widgets';

type Translate = (key: string, ...args: unknown[]) => string;

export const INSPECTOR: Bounds = { key: 'pelda.database.cell-inspector-width.v1', fallback: 420, min: 320, max: 640 };

export function row_phrase(result: QueryResult, t: Translate): string {
  return result.affected_rows !== null ? t('影响 {0} 行', result.affected_rows) : t('{0} 行', result.rows.length);
}

interface Cell {
  row: number;
  col: number;
}

function Inspector({ result, at, t, locale, width, onClose }: { result: QueryResult; at: Cell; t: Translate; locale: string; width: number; onClose(): void }) {
  const cell = result.rows[at.row]?.[at.col] as QueryCell;
  const column = result.columns[at.col] ?? '';
  const [wrap, set_wrap] = useState(true);
  const [mode, set_mode] = useState<'raw' | 'json'>('raw');
  const [copied, set_copied] = useState('');
  const full = cell_copy_text(cell);
  useEffect(() => {
    set_mode('raw');
    set_copied('');
  }, [at.row, at.col, full]);
  const json = useMemo(() => {
    if (cell?.kind !== 'text') return null;
    const trimmed = cell.value.trim();
    if (!trimmed.startsWith('{') && !trimmed.startsWith('[')) return null;
    try {
      return JSON.stringify(JSON.parse(cell.value), null, 2);
    } catch {
      return null;
    }
  }, [cell]);
  const truncated = cell && cell.kind !== 'null' && cell.truncated;
  const copy_label = truncated ? t('复制当前预览') : cell?.kind === 'blob' ? t('复制 Base64') : t('复制完整值');
  let description = '';
  if (!cell || cell.kind === 'null') description = 'SQL NULL';
  else if (cell.kind === 'blob') description = t('BLOB · {0} 字节 · Base64', cell.size_bytes.toLocaleString(locale));
  else if (cell.kind === 'number') description = t('数字 · {0} 字节', cell.size_bytes.toLocaleString(locale));
  else description = t('{0} 字符 · {1} 字节', Array.from(cell.value).length.toLocaleString(locale), cell.size_bytes.toLocaleString(locale));
  if (truncated) description += ` · ${t('预览已截断')}`;
  return (
    <aside
      className="db-inspector"
      style={{ width }}
      aria-label={t('{0} 的单元格值', column)}
      onKeyDown={(event) => {
        if (event.key === 'Escape') {
          event.stopPropagation();
          onClose();
        }
      }}
    >
      <div className="db-inspector-head">
        <strong>
          {t('第')} {at.row + 1} {t('行')}
        </strong>
        <span className="db-inspector-column">{column}</span>
        <span className="toolbar-spacer" />
        <button type="button" className="button" onClick={() => set_wrap(!wrap)}>
          {wrap ? t('关闭自动换行') : t('开启自动换行')}
        </button>
        <button
          type="button"
          className="button"
          title={truncated ? t('当前值已截断，只复制预览') : copy_label}
          onClick={async () => {
            try {
              await navigator.clipboard.writeText(full);
              set_copied(t('已复制'));
            } catch {
              set_copied(t('复制失败'));
            }
          }}
        >
          {copy_label}
        </button>
        {copied && <span role="status">{copied}</span>}
        <button type="button" className="icon-button" aria-label={t('关闭单元格查看器')} title={t('关闭')} onClick={onClose}>
          <X size={14} aria-hidden="true" />
        </button>
      </div>
      <p className="db-inspector-desc">{description}</p>
      {json !== null && (
        <div className="segmented" role="group" aria-label={t('值的显示方式')}>
          <button type="button" aria-pressed={mode === 'raw'} onClick={() => set_mode('raw')}>
            {t('原文')}
          </button>
          <button type="button" aria-pressed={mode === 'json'} onClick={() => set_mode('json')}>
            JSON
          </button>
        </div>
      )}
      <pre className={wrap ? 'db-inspector-value is-wrapped' : 'db-inspector-value'}>{mode === 'json' && json !== null ? json : full}</pre>
    </aside>
  );
}

export function ResultArea({
  result,
  error,
  durationMs,
  t,
  locale,
  canExport,
  onExport,
  onEdit,
}: {
  result: QueryResult | null;
  error: string;
  durationMs: number;
  t: Translate;
  locale: string;
  canExport: boolean;
  onExport(anchor: HTMLElement): void;
  onEdit: ((row: number, col: number, text: string) => void) | null;
}) {
  const [page, set_page] = useState(0);
  const [selected, set_selected] = useState<Cell | null>(null);
  const [editing, set_editing] = useState<(Cell & { initial: string }) | null>(null);
  const [inspector_width, set_inspector_width] = useState(() => stored_size(INSPECTOR));
  const click_timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const grid = useRef<HTMLDivElement>(null);
  useEffect(() => {
    set_page(0);
    set_selected(null);
    set_editing(null);
  }, [result]);
  useEffect(() => () => clearTimeout(click_timer.current), []);
  const tracks = useMemo(() => (result ? column_tracks(result, locale) : []), [result, locale]);

  const keep_width = (value: number) => set_inspector_width(keep_size(INSPECTOR, value));

  const pages = result ? page_count(result.rows.length) : 1;
  const shown_page = Math.min(page, pages - 1);
  const first = shown_page * PAGE_ROWS;
  const rows = result ? result.rows.slice(first, first + PAGE_ROWS) : [];

  const move = (cell: Cell) => {
    if (!result) return;
    const row = Math.min(result.rows.length - 1, Math.max(0, cell.row));
    const col = Math.min(result.columns.length - 1, Math.max(0, cell.col));
    set_selected({ row, col });
    requestAnimationFrame(() => {
      grid.current?.querySelector<HTMLElement>(`[data-cell="${row}:${col}"]`)?.focus();
    });
  };

  const finish_edit = (text: string | null) => {
    if (!editing) return;
    const at = editing;
    set_editing(null);
    if (text !== null && text !== at.initial) onEdit?.(at.row, at.col, text);
  };

  let body;
  if (!result && !error) {
    body = (
      <div className="db-empty">
        <strong>{t('执行查询后在这里查看结果')}</strong>
        <span>Ctrl + Enter / Ctrl + Shift + Enter</span>
      </div>
    );
  } else if (error) {
    body = <div className="error-box db-result-error">{error}</div>;
  } else if (result) {
    const focus_cell = selected ?? { row: first, col: 0 };
    body = (
      <>
        {result.columns.length > 0 && (
          <div className="db-grid" role="grid" ref={grid} style={{ gridTemplateColumns: tracks.join(' ') }} aria-rowcount={result.rows.length + 1}>
            <div className="db-grid-row is-head" role="row">
              {result.columns.map((name, i) => (
                <div key={i} className="db-grid-head" role="columnheader" title={name}>
                  {name}
                </div>
              ))}
            </div>
            {rows.map((row, r) => {
              const index = first + r;
              return (
                <div className="db-grid-row" role="row" key={index}>
                  {result.columns.map((name, c) => {
                    const cell = row[c];
                    const text = shown_cell_text(cell, locale);
                    const is_sel = selected?.row === index && selected.col === c;
                    const tab_stop = focus_cell.row === index && focus_cell.col === c;
                    const cut = cell && cell.kind !== 'null' && cell.truncated;
                    if (editing && editing.row === index && editing.col === c) {
                      return (
                        <div key={c} className="db-cell is-editing" role="gridcell">
                          <input
                            autoFocus
                            aria-label={t('编辑 {0}', name)}
                            defaultValue={editing.initial}
                            onKeyDown={(event) => {
                              if (event.key === 'Enter') {
                                event.preventDefault();
                                finish_edit(event.currentTarget.value);
                              } else if (event.key === 'Escape') {
                                event.preventDefault();
                                finish_edit(null);
                              } else if (event.key === 'Tab') finish_edit(null);
                            }}
                            onBlur={() => finish_edit(null)}
                          />
                        </div>
                      );
                    }
                    return (
                      <div
                        key={c}
                        role="gridcell"
                        data-cell={`${index}:${c}`}
                        tabIndex={tab_stop ? 0 : -1}
                        aria-selected={is_sel}
                        aria-label={t('第 {0} 行，{1}：{2}', index + 1, name, text)}
                        title={cut ? t('{0}（预览已截断）', text) : text}
                        className={`db-cell${cell?.kind === 'null' ? ' is-null' : ''}${cell?.kind === 'blob' ? ' is-blob' : ''}${is_sel ? ' is-selected' : ''}`}
                        onClick={(event) => {
                          clearTimeout(click_timer.current);
                          if (event.detail === 0) set_selected({ row: index, col: c });
                          else click_timer.current = setTimeout(() => set_selected({ row: index, col: c }), 180);
                        }}
                        onDoubleClick={() => {
                          clearTimeout(click_timer.current);
                          if (!onEdit) return;
                          set_editing({ row: index, col: c, initial: cell_display_text(cell, locale) });
                        }}
                        onKeyDown={(event) => {
                          const steps: Record<string, [number, number]> = { ArrowUp: [-1, 0], ArrowDown: [1, 0], ArrowLeft: [0, -1], ArrowRight: [0, 1] };
                          if (event.key === 'Escape') set_selected(null);
                          else if (event.key === 'Enter' || event.key === ' ') {
                            event.preventDefault();
                            set_selected({ row: index, col: c });
                          } else if (steps[event.key]) {
                            event.preventDefault();
                            const [dr, dc] = steps[event.key];
                            move({ row: index + dr, col: c + dc });
                          }
                        }}
                      >
                        {text}
                      </div>
                    );
                  })}
                </div>
              );
            })}
          </div>
        )}
        {result.affected_rows !== null ? (
          <p className="db-result-note">
            {row_phrase(result, t)} {t('· 语句在')} {durationMs} {t('ms 内完成')}
          </p>
        ) : (
          result.rows.length === 0 && (
            <p className="db-result-note">
              {t('0 行 · 查询在')} {durationMs} {t('ms 内没有返回任何行')}
            </p>
          )
        )}
        {result.rows.length > PAGE_ROWS && (
          <div className="db-pager">
            <button type="button" className="button" aria-label={t('上一页')} disabled={shown_page === 0} onClick={() => set_page(shown_page - 1)}>
              ‹
            </button>
            <span>
              {t('第')} {shown_page + 1} / {pages} {t('页 · 共')} {result.rows.length} {t('行')}
            </span>
            <button type="button" className="button" aria-label={t('下一页')} disabled={shown_page >= pages - 1} onClick={() => set_page(shown_page + 1)}>
              ›
            </button>
          </div>
        )}
      </>
    );
  }

  const inspected = result && selected && result.rows[selected.row] ? selected : null;
  return (
    <div className="db-result">
      <div className="db-result-head">
        <strong>{t('查询结果')}</strong>
        {result && (
          <span>
            {row_phrase(result, t)} · {durationMs} ms
          </span>
        )}
        <span className="toolbar-spacer" />
        <button type="button" className="button" disabled={!canExport || !result || result.columns.length === 0} onClick={(event) => onExport(event.currentTarget)}>
          {t('导出')} ▾
        </button>
      </div>
      <div className="db-result-main">
        <div className="db-result-body">{body}</div>
        {inspected && result && (
          <>
            <Resizer
              label={t('调整单元格查看器宽度')}
              title={t('拖动调整单元格查看器宽度，双击恢复默认')}
              value={inspector_width}
              bounds={INSPECTOR}
              vertical
              keys={{ ArrowLeft: 12, ArrowRight: -12 }}
              drag={(start, dx) => start - dx}
              onChange={keep_width}
            />
            <Inspector result={result} at={inspected} t={t} locale={locale} width={inspector_width} onClose={() => set_selected(null)} />
          </>
        )}
      </div>
    </div>
  );
}

