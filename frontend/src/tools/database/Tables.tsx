import { RefreshCw, Table2 } from 'lucide-react';
import { useMemo, useState } from 'react';
import { tk } from '../../i18n/translate';
import type { QueryColumn, StructureTab } from './model';
import { SECTIONS, type Engine, type Section } from './sql';
import { section_rows } from './structure';
import type { MenuPlace } from './widgets';

type Translate = (key: string, ...args: unknown[]) => string;

export function TablePanel({
  tables,
  hidden,
  picked,
  expanded,
  columns,
  t,
  onRefresh,
  onPick,
  onInsert,
  onToggle,
  onMenu,
}: {
  tables: string[];
  hidden: string[];
  picked: string | null;
  expanded: string | null;
  columns: QueryColumn[];
  t: Translate;
  onRefresh(): void;
  onPick(table: string): void;
  onInsert(table: string): void;
  onToggle(table: string): void;
  onMenu(table: string, place: MenuPlace): void;
}) {
  const [filter, set_filter] = useState('');
  const [show_hidden, set_show_hidden] = useState(false);
  const hidden_count = useMemo(() => tables.filter((name) => hidden.includes(name)).length, [tables, hidden]);
  const shown = tables
    .filter((name) => show_hidden || !hidden.includes(name))
    .filter((name) => name.toLowerCase().includes(filter.toLowerCase()));
  return (
    <div className="db-tables">
      <div className="db-side-head">
        <strong>{t('表和视图')}</strong>
        <span className="db-count">{tables.length}</span>
        <span className="toolbar-spacer" />
        <button type="button" className="icon-button" aria-label={t('刷新表列表')} title={t('刷新表列表')} onClick={onRefresh}>
          <RefreshCw size={13} aria-hidden="true" />
        </button>
      </div>
      {hidden_count > 0 && (
        <button type="button" className="db-link" aria-pressed={show_hidden} onClick={() => set_show_hidden(!show_hidden)}>
          {hidden_count} {t('张已隐藏')}
          {show_hidden ? t('（显示中）') : ''}
        </button>
      )}
      {tables.length >= 500 && (
        <p className="db-note">
          {t('仅显示前')} 500 {t('张')}
        </p>
      )}
      {tables.length > 5 && <input className="db-filter" aria-label={t('筛选表')} placeholder={t('筛选表')} value={filter} onChange={(event) => set_filter(event.target.value)} />}
      {tables.length === 0 && <p className="db-note">{t('这个库里没有表或视图')}</p>}
      {tables.length > 0 && shown.length === 0 && (
        <p className="db-note">
          {t('没有匹配「')}
          {filter}
          {t('」的表')}
        </p>
      )}
      <ul className="db-table-list">
        {shown.map((name) => {
          const open = expanded === name;
          return (
            <li
              key={name}
              className={`db-table${picked === name ? ' is-picked' : ''}${hidden.includes(name) ? ' is-hidden' : ''}`}
              onPointerDown={(event) => {
                if (event.button === 0 && !(event.target as HTMLElement).closest('.db-caret')) onPick(name);
              }}
              onContextMenu={(event) => {
                event.preventDefault();
                onMenu(name, { x: event.clientX, y: event.clientY });
              }}
            >
              <div className="db-table-line">
                <button type="button" className="db-caret" aria-label={t('{0} {1} 的字段', open ? t('收起') : t('展开'), name)} aria-expanded={open} onClick={() => onToggle(name)}>
                  {open ? '▾' : '▸'}
                </button>
                <button
                  type="button"
                  className="db-table-name"
                  title={name}
                  onClick={(event) => {
                    if (event.detail === 0) onPick(name);
                  }}
                  onDoubleClick={() => onInsert(name)}
                  onKeyDown={(event) => {
                    if (event.key === 'Enter') {
                      event.preventDefault();
                      onInsert(name);
                    } else if (event.key === 'ContextMenu' || (event.key === 'F10' && event.shiftKey)) {
                      event.preventDefault();
                      const box = event.currentTarget.getBoundingClientRect();
                      onMenu(name, { x: box.left, y: box.bottom, from: event.currentTarget });
                    }
                  }}
                >
                  <Table2 size={13} aria-hidden="true" />
                  <span>{name}</span>
                </button>
              </div>
              {open && (
                <div className="db-columns">
                  {columns.length > 0 && <span className="db-columns-head">{t('字段')}</span>}
                  {columns.map((column) => (
                    <div key={column.name} className="db-column">
                      <span>{column.name}</span>
                      {column.primary_key && <span className="db-badge">PK</span>}
                      <span className="db-column-type">{column.data_type || 'ANY'}</span>
                      {!column.nullable && <span className="db-column-flag">NOT NULL</span>}
                    </div>
                  ))}
                </div>
              )}
            </li>
          );
        })}
      </ul>
    </div>
  );
}

const SECTION_LABELS: Record<Section, string> = {
  columns: tk('列'),
  indexes: tk('索引'),
  foreignKeys: tk('外键'),
  triggers: tk('触发器'),
  create: tk('建表语句'),
};

export function StructureView({
  tab,
  engine,
  t,
  locale,
  onSection,
  onRetry,
  onCount,
  onCopy,
}: {
  tab: StructureTab;
  engine: Engine;
  t: Translate;
  locale: string;
  onSection(section: Section): void;
  onRetry(section: Section): void;
  onCount(): void;
  onCopy(text: string): void;
}) {
  const pane = tab.panes[tab.section];
  let body;
  if (!pane) body = <p className="db-note">{t('正在读取…')}</p>;
  else if (pane.error || !pane.result) {
    body = (
      <div className="error-box">
        {pane.error}{' '}
        <button type="button" className="button" onClick={() => onRetry(tab.section)}>
          {t('重试')}
        </button>
      </div>
    );
  } else {
    let rows: string[][] | null = null;
    let problem = '';
    try {
      rows = section_rows(tab.section, pane.result, t, locale);
    } catch (error) {
      problem = error instanceof Error ? error.message : String(error);
    }
    const empty: Record<Section, string> = {
      columns: engine === 'sqlite' ? t('{0} 没有字段，或者它已经不在了', tab.table) : t('{0} 没有字段', tab.table),
      indexes: t('这张表没有索引'),
      foreignKeys: t('这张表没有外键'),
      triggers: t('这张表没有触发器'),
      create: t('没有读到 {0} 的建表语句', tab.table),
    };
    const truncation = pane.result.truncation;
    const note = !pane.result.truncated
      ? ''
      : truncation.bytes
        ? t('已达 4 MiB 结果上限，只显示当前部分')
        : truncation.rows
          ? t('已达 500 行上限，只显示前 500 行')
          : t('大字段仅保留前 256 KiB 预览');
    if (problem) body = <div className="error-box">{problem}</div>;
    else if (!rows || rows.length === 0 || (tab.section === 'create' && !rows[0][0])) body = <p className="db-note">{empty[tab.section]}</p>;
    else if (tab.section === 'create') {
      body = (
        <div className="db-create">
          <button type="button" className="button" onClick={() => onCopy(rows[0][0])}>
            {t('复制建表语句')}
          </button>
          <pre>{rows[0][0]}</pre>
        </div>
      );
    } else {
      body = (
        <div className="db-structure-rows" role="table">
          {rows.map((cells, r) => (
            <div key={r} role="row" className="db-structure-row">
              {cells.map((text, c) => (
                <span key={c} role="cell" title={text}>
                  {text}
                </span>
              ))}
            </div>
          ))}
        </div>
      );
    }
    if (note) body = (
      <>
        {body}
        <p className="db-note">{note}</p>
      </>
    );
  }
  const count_title =
    tab.count === '—'
      ? t('没有取到行数')
      : engine === 'sqlite'
        ? t('精确值：SELECT COUNT(*)')
        : engine === 'postgres'
          ? t('估计值：PostgreSQL 的 pg_class.reltuples')
          : t('估计值：MySQL 的 information_schema.tables.table_rows');
  return (
    <div className="db-structure" data-section={tab.section}>
      <div className="segmented" role="tablist" aria-label={t('{0} 的结构', tab.table)}>
        {SECTIONS.map((section) => (
          <button key={section} type="button" role="tab" aria-selected={tab.section === section} onClick={() => onSection(section)}>
            {t(SECTION_LABELS[section])}
          </button>
        ))}
      </div>
      <div className="db-structure-body">{body}</div>
      <div className="db-structure-foot">
        {tab.count === null ? (
          <button type="button" className="button" onClick={onCount}>
            {t('行数')}
          </button>
        ) : (
          <span title={count_title}>{tab.count}</span>
        )}
      </div>
    </div>
  );
}
