import { X } from 'lucide-react';
import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { CodeView } from '../../lib/code-view';
import { cell_copy_text, cell_display_text, type QueryCell, type QueryResult } from '../../ipc';
import { code_points, column_widths, drawn_columns, kept_span, page_count, PAGE_ROWS, shown_cell_text, visible_columns } from './result';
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

/** The parsed value of a text cell that reads as a JSON object or list, else null. */
function json_of(cell: QueryCell | undefined): { value: unknown } | null {
  if (cell?.kind !== 'text') return null;
  const trimmed = cell.value.trim();
  if (!trimmed.startsWith('{') && !trimmed.startsWith('[')) return null;
  try {
    return { value: JSON.parse(cell.value) };
  } catch {
    return null;
  }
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
  const parsed = useMemo(() => json_of(cell), [cell]);
  // Written out only once the JSON mode is chosen.
  const json = useMemo(() => (mode === 'json' && parsed ? JSON.stringify(parsed.value, null, 2) : null), [mode, parsed]);
  const chars = useMemo(() => (cell?.kind === 'text' ? code_points(cell.value) : 0), [cell]);
  const truncated = cell && cell.kind !== 'null' && cell.truncated;
  const copy_label = truncated ? t('复制当前预览') : cell?.kind === 'blob' ? t('复制 Base64') : t('复制完整值');
  let description = '';
  if (!cell || cell.kind === 'null') description = 'SQL NULL';
  else if (cell.kind === 'blob') description = t('BLOB · {0} 字节 · Base64', cell.size_bytes.toLocaleString(locale));
  else if (cell.kind === 'number') description = t('数字 · {0} 字节', cell.size_bytes.toLocaleString(locale));
  else description = t('{0} 字符 · {1} 字节', chars.toLocaleString(locale), cell.size_bytes.toLocaleString(locale));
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
      {parsed && (
        <div className="segmented" role="group" aria-label={t('值的显示方式')}>
          <button type="button" aria-pressed={mode === 'raw'} onClick={() => set_mode('raw')}>
            {t('原文')}
          </button>
          <button type="button" aria-pressed={mode === 'json'} onClick={() => set_mode('json')}>
            JSON
          </button>
        </div>
      )}
      <CodeView className="db-inspector-value" text={json ?? full} wrap={wrap} label={t('{0} 的单元格值', column)} />
    </aside>
  );
}

type Editing = Cell & { initial: string };

// Stable across renders, so rows whose own props did not change are not drawn again.
interface RowActions {
  click(at: Cell, by_keyboard: boolean): void;
  edit(at: Cell, initial: string): void;
  select(at: Cell | null): void;
  move(at: Cell): void;
  finish(text: string | null): void;
}

const STEPS: Record<string, [number, number]> = { ArrowUp: [-1, 0], ArrowDown: [1, 0], ArrowLeft: [0, -1], ArrowRight: [0, 1] };

const GridRow = memo(function GridRow({
  row,
  index,
  line,
  columns,
  drawn,
  locale,
  t,
  selected_col,
  tab_col,
  editing,
  actions,
}: {
  row: QueryCell[];
  index: number;
  line: number;
  columns: string[];
  drawn: number[];
  locale: string;
  t: Translate;
  selected_col: number;
  tab_col: number;
  editing: Editing | null;
  actions: RowActions;
}) {
  return (
    <div className="db-grid-row" role="row" aria-rowindex={index + 2}>
      {drawn.map((c) => {
        const name = columns[c];
        const cell = row[c];
        const place = { gridRow: line, gridColumn: c + 1 };
        if (editing && editing.col === c) {
          return (
            <div key={c} className="db-cell is-editing" role="gridcell" aria-colindex={c + 1} style={place}>
              <input
                autoFocus
                aria-label={t('编辑 {0}', name)}
                defaultValue={editing.initial}
                onKeyDown={(event) => {
                  if (event.key === 'Enter') {
                    event.preventDefault();
                    actions.finish(event.currentTarget.value);
                  } else if (event.key === 'Escape') {
                    event.preventDefault();
                    actions.finish(null);
                  } else if (event.key === 'Tab') actions.finish(null);
                }}
                onBlur={() => actions.finish(null)}
              />
            </div>
          );
        }
        const text = shown_cell_text(cell, locale);
        const is_sel = selected_col === c;
        const cut = cell && cell.kind !== 'null' && cell.truncated;
        return (
          <div
            key={c}
            role="gridcell"
            data-cell={`${index}:${c}`}
            aria-colindex={c + 1}
            style={place}
            tabIndex={tab_col === c ? 0 : -1}
            aria-selected={is_sel}
            aria-label={t('第 {0} 行，{1}：{2}', index + 1, name, text)}
            title={cut ? t('{0}（预览已截断）', text) : text}
            className={`db-cell${cell?.kind === 'null' ? ' is-null' : ''}${cell?.kind === 'blob' ? ' is-blob' : ''}${is_sel ? ' is-selected' : ''}`}
            onClick={(event) => actions.click({ row: index, col: c }, event.detail === 0)}
            onDoubleClick={() => actions.edit({ row: index, col: c }, cell_display_text(cell, locale))}
            onKeyDown={(event) => {
              if (event.key === 'Escape') actions.select(null);
              else if (event.key === 'Enter' || event.key === ' ') {
                event.preventDefault();
                actions.select({ row: index, col: c });
              } else if (STEPS[event.key]) {
                event.preventDefault();
                const [dr, dc] = STEPS[event.key];
                actions.move({ row: index + dr, col: c + dc });
              }
            }}
          >
            {text}
          </div>
        );
      })}
    </div>
  );
});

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
  const [editing, set_editing] = useState<Editing | null>(null);
  const [inspector_width, set_inspector_width] = useState(() => stored_size(INSPECTOR));
  const click_timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const grid = useRef<HTMLDivElement>(null);
  const scroller = useRef<HTMLDivElement>(null);
  const [span, set_span] = useState<[number, number] | null>(null);
  useEffect(() => {
    set_page(0);
    set_selected(null);
    set_editing(null);
  }, [result]);
  useEffect(() => () => clearTimeout(click_timer.current), []);
  const widths = useMemo(() => (result ? column_widths(result, locale) : []), [result, locale]);
  const tracks = useMemo(() => widths.map((px) => `minmax(${px}px, 1fr)`).join(' '), [widths]);

  // Only the columns in view and a margin either side are drawn; the grid's tracks keep every
  // column's width, so the skipped ones stay empty space of the right size.
  useLayoutEffect(() => {
    const box = scroller.current;
    if (!box) return;
    const update = () => {
      const next = visible_columns(widths, box.scrollLeft, box.clientWidth, 480);
      set_span((old) => kept_span(old, next));
    };
    update();
    box.addEventListener('scroll', update, { passive: true });
    const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(update);
    observer?.observe(box);
    return () => {
      box.removeEventListener('scroll', update);
      observer?.disconnect();
    };
  }, [widths]);

  const keep_width = (value: number) => set_inspector_width(keep_size(INSPECTOR, value));

  const pages = result ? page_count(result.rows.length) : 1;
  const shown_page = Math.min(page, pages - 1);
  const first = shown_page * PAGE_ROWS;
  const rows = result ? result.rows.slice(first, first + PAGE_ROWS) : [];

  // The selected and edited cells are always drawn, so the keyboard can reach them when scrolled
  // away; the same list is handed on while its content stays, leaving unchanged rows alone.
  const last_drawn = useRef<number[]>([]);
  const wanted = drawn_columns(result?.columns.length ?? 0, span, [selected?.col ?? 0, editing?.col ?? -1]);
  if (wanted.length !== last_drawn.current.length || wanted.some((c, i) => c !== last_drawn.current[i])) last_drawn.current = wanted;
  const drawn = last_drawn.current;

  // Latest values for the row callbacks, which stay the same object across renders.
  const live = useRef({ result, editing, onEdit });
  live.current = { result, editing, onEdit };
  const actions = useMemo<RowActions>(
    () => ({
      click(at, by_keyboard) {
        clearTimeout(click_timer.current);
        if (by_keyboard) set_selected(at);
        else click_timer.current = setTimeout(() => set_selected(at), 180);
      },
      edit(at, initial) {
        clearTimeout(click_timer.current);
        if (!live.current.onEdit) return;
        set_editing({ ...at, initial });
      },
      select: set_selected,
      move(at) {
        const shown = live.current.result;
        if (!shown) return;
        const row = Math.min(shown.rows.length - 1, Math.max(0, at.row));
        const col = Math.min(shown.columns.length - 1, Math.max(0, at.col));
        set_selected({ row, col });
        requestAnimationFrame(() => {
          const target = grid.current?.querySelector<HTMLElement>(`[data-cell="${row}:${col}"]`);
          target?.focus();
          target?.scrollIntoView({ block: 'nearest', inline: 'nearest' });
        });
      },
      finish(text) {
        const at = live.current.editing;
        if (!at) return;
        set_editing(null);
        if (text !== null && text !== at.initial) live.current.onEdit?.(at.row, at.col, text);
      },
    }),
    [],
  );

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
          <div className="db-grid" role="grid" ref={grid} style={{ gridTemplateColumns: tracks }} aria-rowcount={result.rows.length + 1} aria-colcount={result.columns.length}>
            <div className="db-grid-row is-head" role="row">
              {result.columns.map((name, i) => (
                <div key={i} className="db-grid-head" role="columnheader" title={name}>
                  {name}
                </div>
              ))}
            </div>
            {rows.map((row, r) => {
              const index = first + r;
              const shown = selected?.row === index ? selected.col : -1;
              return (
                <GridRow
                  key={index}
                  row={row}
                  index={index}
                  line={r + 2}
                  columns={result.columns}
                  drawn={drawn}
                  locale={locale}
                  t={t}
                  selected_col={shown}
                  tab_col={focus_cell.row === index ? focus_cell.col : -1}
                  editing={editing?.row === index ? editing : null}
                  actions={actions}
                />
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
        <div className="db-result-body" ref={scroller}>
          {body}
        </div>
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

