import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from 'react';

export interface MenuItem {
  label: string;
  run(): void;
}

export interface MenuPlace {
  x: number;
  y: number;
  /** The right edge sits at x. */
  end?: boolean;
  /** Opened above y (the switcher in the status bar). */
  above?: boolean;
  /** The element that opened it; it gets the focus back and the first item is focused. */
  from?: HTMLElement | null;
}

export function PopupMenu({ place, items, label, onClose }: { place: MenuPlace; items: MenuItem[]; label: string; onClose(): void }) {
  const box = useRef<HTMLDivElement>(null);
  const [current, set_current] = useState(place.from ? 0 : -1);
  const closed = useRef(false);
  const close = (refocus: boolean) => {
    if (closed.current) return;
    closed.current = true;
    onClose();
    if (refocus && place.from?.isConnected) place.from.focus();
  };
  useLayoutEffect(() => {
    if (place.from) box.current?.querySelectorAll<HTMLButtonElement>('[role="menuitem"]')[0]?.focus();
  }, [place.from]);
  useEffect(() => {
    const press = (event: PointerEvent) => {
      if (!box.current?.contains(event.target as Node)) close(false);
    };
    document.addEventListener('pointerdown', press, true);
    return () => document.removeEventListener('pointerdown', press, true);
  });
  const focus_item = (index: number) => {
    set_current(index);
    box.current?.querySelectorAll<HTMLButtonElement>('[role="menuitem"]')[index]?.focus();
  };
  const key = (event: ReactKeyboardEvent) => {
    if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      event.preventDefault();
      const step = event.key === 'ArrowDown' ? 1 : -1;
      focus_item((current + step + items.length) % items.length);
    } else if (event.key === 'Escape') {
      event.preventDefault();
      close(true);
    } else if (event.key === 'Enter' && current >= 0) {
      event.preventDefault();
      close(true);
      items[current].run();
    }
  };
  const style: React.CSSProperties = place.end ? { right: window.innerWidth - place.x } : { left: place.x };
  if (place.above) {
    style.bottom = window.innerHeight - place.y;
    style.maxHeight = Math.max(0, place.y - 8);
  } else style.top = place.y;
  return (
    <div
      ref={box}
      className="db-menu"
      role="menu"
      aria-label={label}
      style={style}
      onKeyDown={key}
      onBlur={(event) => {
        if (box.current?.contains(event.relatedTarget as Node)) return;
        close(event.relatedTarget === null);
      }}
    >
      {items.map((item, index) => (
        <button
          key={item.label}
          type="button"
          role="menuitem"
          tabIndex={-1}
          className={index === current ? 'is-current' : undefined}
          onPointerEnter={() => set_current(index)}
          onClick={() => {
            close(true);
            item.run();
          }}
        >
          {item.label}
        </button>
      ))}
    </div>
  );
}

export interface Bounds {
  key: string;
  fallback: number;
  min: number;
  max: number;
}

export function stored_size(bounds: Bounds): number {
  try {
    const raw = localStorage.getItem(bounds.key);
    const value = raw === null ? NaN : Number(raw);
    return Number.isFinite(value) && value >= bounds.min && value <= bounds.max ? value : bounds.fallback;
  } catch {
    return bounds.fallback;
  }
}

export function keep_size(bounds: Bounds, value: number): number {
  const held = Math.min(bounds.max, Math.max(bounds.min, value));
  try {
    localStorage.setItem(bounds.key, String(held));
  } catch {
    // Layout sizes are a convenience.
  }
  return held;
}

/** A focusable separator; `drag` turns the pointer's travel from the press into a new value. */
export function Resizer({
  label,
  title,
  value,
  bounds,
  vertical,
  percent,
  keys,
  drag,
  onChange,
}: {
  label: string;
  title: string;
  value: number;
  bounds: Bounds;
  vertical: boolean;
  percent?: boolean;
  keys: Record<string, number>;
  drag(start: number, dx: number, dy: number, event: PointerEvent): number | null;
  onChange(value: number): void;
}) {
  const shown = (v: number) => (percent ? Math.round(v * 100) : Math.round(v));
  return (
    <div
      className={vertical ? 'db-resizer is-vertical' : 'db-resizer'}
      role="separator"
      tabIndex={0}
      aria-label={label}
      title={title}
      aria-orientation={vertical ? 'vertical' : 'horizontal'}
      aria-valuenow={shown(value)}
      aria-valuemin={shown(bounds.min)}
      aria-valuemax={shown(bounds.max)}
      onDoubleClick={() => onChange(bounds.fallback)}
      onKeyDown={(event) => {
        if (event.key === 'Home') {
          event.preventDefault();
          onChange(bounds.fallback);
        } else if (keys[event.key] !== undefined) {
          event.preventDefault();
          onChange(value + keys[event.key]);
        }
      }}
      onPointerDown={(event) => {
        const target = event.currentTarget;
        target.setPointerCapture(event.pointerId);
        const start = value;
        const x0 = event.clientX;
        const y0 = event.clientY;
        const move = (e: PointerEvent) => {
          const next = drag(start, e.clientX - x0, e.clientY - y0, e);
          if (next !== null) onChange(next);
        };
        const up = () => {
          target.removeEventListener('pointermove', move);
          target.removeEventListener('pointerup', up);
        };
        target.addEventListener('pointermove', move);
        target.addEventListener('pointerup', up);
      }}
    />
  );
}

/** The modal write confirmation: Cancel first, Tab moves between the two buttons only. */
export function ConfirmDialog({
  title,
  sql,
  text,
  cancel_label,
  onCancel,
  onConfirm,
}: {
  title: string;
  sql: string;
  text: { target: string; rows: string; unknown: boolean; confirm: string };
  cancel_label: string;
  onCancel(): void;
  onConfirm(): void;
}) {
  const cancel = useRef<HTMLButtonElement>(null);
  const confirm = useRef<HTMLButtonElement>(null);
  const acted = useRef(false);
  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    cancel.current?.focus();
    return () => {
      if (before?.isConnected) before.focus();
    };
  }, []);
  const act = (action: () => void) => {
    if (acted.current) return;
    acted.current = true;
    action();
  };
  return (
    <div className="db-modal-back">
      <div
        className="db-modal"
        role="dialog"
        aria-modal="true"
        aria-labelledby="db-confirm-title"
        onKeyDown={(event) => {
          if (event.key === 'Escape') {
            event.preventDefault();
            act(onCancel);
          } else if (event.key === 'Enter') event.preventDefault();
          else if (event.key === 'Tab') {
            event.preventDefault();
            (document.activeElement === cancel.current ? confirm : cancel).current?.focus();
          }
        }}
      >
        <h2 id="db-confirm-title">{title}</h2>
        <pre className="db-modal-sql">{sql}</pre>
        <p className="db-modal-target">{text.target}</p>
        <p className={text.unknown ? 'db-modal-rows is-unknown' : 'db-modal-rows'}>{text.rows}</p>
        <div className="db-modal-actions">
          <button ref={cancel} type="button" className="button" onClick={() => act(onCancel)}>
            {cancel_label}
          </button>
          <button ref={confirm} type="button" className="button is-danger" onClick={() => act(onConfirm)}>
            {text.confirm}
          </button>
        </div>
      </div>
    </div>
  );
}
