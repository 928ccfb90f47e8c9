// Pieces every part of the SSH page shares: the notice bar, the popup menu and a modal frame.
import { X, type LucideIcon } from 'lucide-react';
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { useDialogKeys } from '../../lib/focus-trap';

type Translate = (key: string, ...args: unknown[]) => string;

export type ShowNotice = (text: string, duration?: number) => void;

/** The notice bar's text and its show function; a new notice replaces the shown one. */
export function useNotice(): [string, ShowNotice] {
  const [text, set_text] = useState('');
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const show = useCallback<ShowNotice>((next, duration = 8000) => {
    clearTimeout(timer.current);
    set_text(next);
    if (next) timer.current = setTimeout(() => set_text(''), duration);
  }, []);
  useEffect(() => () => clearTimeout(timer.current), []);
  return [text, show];
}

export function NoticeBar({ text, on_close, t }: { text: string; on_close: () => void; t: Translate }) {
  if (!text) return null;
  return (
    <div className="toast ssh-notice" role="status">
      <span>{text}</span>
      <button type="button" className="ssh-icon-button" aria-label={t('关闭提示')} title={t('关闭提示')} onClick={on_close}>
        <X size={14} aria-hidden="true" />
      </button>
    </div>
  );
}

export interface MenuAction {
  label: string;
  icon?: LucideIcon;
  shortcut?: string;
  destructive?: boolean;
  enabled: boolean;
  run: () => void;
}

export interface MenuPoint {
  x: number;
  y: number;
}

const MARGIN = 8;

export function PopupMenu({
  position,
  label,
  actions,
  on_close,
  anchor,
}: {
  position: MenuPoint;
  label: string;
  actions: MenuAction[];
  on_close: () => void;
  anchor?: HTMLElement | null;
}) {
  const menu = useRef<HTMLDivElement>(null);
  const [place, set_place] = useState(position);
  const before = useRef<Element | null>(typeof document === 'undefined' ? null : document.activeElement);
  const close = useRef(on_close);
  close.current = on_close;

  useLayoutEffect(() => {
    const node = menu.current;
    if (!node) return;
    const rect = node.getBoundingClientRect();
    set_place({
      x: Math.max(MARGIN, Math.min(position.x, window.innerWidth - rect.width - MARGIN)),
      y: Math.max(MARGIN, Math.min(position.y, window.innerHeight - rect.height - MARGIN)),
    });
    const first = node.querySelector<HTMLButtonElement>('button:not(:disabled)');
    (first ?? node).focus();
  }, [position.x, position.y]);

  useEffect(() => {
    const outside = (event: PointerEvent) => {
      const target = event.target as Node;
      if (menu.current?.contains(target) || anchor?.contains(target)) return;
      close.current();
    };
    const dismiss = () => close.current();
    document.addEventListener('pointerdown', outside, true);
    window.addEventListener('resize', dismiss);
    window.addEventListener('scroll', dismiss, true);
    const node = menu.current;
    const previous = before.current;
    return () => {
      document.removeEventListener('pointerdown', outside, true);
      window.removeEventListener('resize', dismiss);
      window.removeEventListener('scroll', dismiss, true);
      if (node && node.contains(document.activeElement) && previous instanceof HTMLElement) previous.focus();
    };
  }, [anchor]);

  const on_key = (event: React.KeyboardEvent) => {
    const items = [...(menu.current?.querySelectorAll<HTMLButtonElement>('button:not(:disabled)') ?? [])];
    const at = items.indexOf(document.activeElement as HTMLButtonElement);
    const go = (index: number) => items[(index + items.length) % items.length]?.focus();
    if (event.key === 'Escape' || event.key === 'Tab') {
      event.preventDefault();
      on_close();
    } else if (event.key === 'ArrowDown') {
      event.preventDefault();
      go(at + 1);
    } else if (event.key === 'ArrowUp') {
      event.preventDefault();
      go(at < 0 ? -1 : at - 1);
    } else if (event.key === 'Home') {
      event.preventDefault();
      go(0);
    } else if (event.key === 'End') {
      event.preventDefault();
      go(-1);
    }
  };

  return createPortal(
    <div
      ref={menu}
      className="ssh-menu"
      role="menu"
      aria-label={label}
      tabIndex={-1}
      style={{ left: place.x, top: place.y }}
      onKeyDown={on_key}
      onContextMenu={(event) => event.preventDefault()}
    >
      {actions.map((action, index) => {
        const Icon = action.icon;
        return (
          <button
            key={`${index}-${action.label}`}
            type="button"
            role="menuitem"
            className={action.destructive ? 'is-destructive' : undefined}
            disabled={!action.enabled}
            onClick={() => {
              on_close();
              action.run();
            }}
          >
            {Icon ? <Icon size={14} aria-hidden="true" /> : <span className="ssh-menu-gap" />}
            <span className="ssh-menu-label">{action.label}</span>
            {action.shortcut ? <kbd>{action.shortcut}</kbd> : null}
          </button>
        );
      })}
    </div>,
    document.body,
  );
}

/** A modal frame above the whole page: focus starts on its first control and returns on closing. */
export function Modal({
  label,
  on_escape,
  children,
  initial,
}: {
  label: string;
  on_escape: (() => void) | null;
  children: ReactNode;
  initial?: string;
}) {
  const panel = useRef<HTMLDivElement>(null);
  useDialogKeys(panel, on_escape);
  useEffect(() => {
    const previous = document.activeElement;
    const node = panel.current;
    const first = (initial ? node?.querySelector<HTMLElement>(initial) : null) ?? node?.querySelector<HTMLElement>('button:not(:disabled)');
    first?.focus();
    return () => {
      if (previous instanceof HTMLElement) previous.focus();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  return createPortal(
    <div className="ssh-modal-backdrop">
      <div ref={panel} className="ssh-modal" role="dialog" aria-modal="true" aria-label={label}>
        {children}
      </div>
    </div>,
    document.body,
  );
}
