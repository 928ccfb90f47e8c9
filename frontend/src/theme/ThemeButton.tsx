import { Palette } from 'lucide-react';
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import { useLanguage } from '../i18n/LanguageProvider';
import { ThemeOptions } from './ThemeOptions';

export interface PopoverPlacement {
  left: number;
  top: number;
}

/** Keeps the popover 8 px inside the viewport, right-aligned under its button. */
export function place_popover(
  button: { right: number; bottom: number },
  popover: { width: number; height: number },
  viewport: { width: number; height: number },
): PopoverPlacement {
  return {
    left: Math.max(8, Math.min(button.right - popover.width, viewport.width - popover.width - 8)),
    top: Math.max(8, Math.min(button.bottom + 8, viewport.height - popover.height - 8)),
  };
}

export function ThemeButton() {
  const { t } = useLanguage();
  const [open, set_open] = useState(false);
  const [placement, set_placement] = useState<PopoverPlacement>({ left: 8, top: 8 });
  const button_ref = useRef<HTMLButtonElement>(null);
  const popover_ref = useRef<HTMLDivElement>(null);

  const close = useCallback((refocus: boolean) => {
    set_open(false);
    if (refocus) button_ref.current?.focus();
  }, []);

  const reposition = useCallback(() => {
    const button = button_ref.current;
    const popover = popover_ref.current;
    if (!button || !popover) return;
    const rect = button.getBoundingClientRect();
    set_placement(
      place_popover(rect, { width: popover.offsetWidth, height: popover.offsetHeight }, { width: window.innerWidth, height: window.innerHeight }),
    );
  }, []);

  useLayoutEffect(() => {
    if (!open) return;
    reposition();
    popover_ref.current?.querySelector<HTMLButtonElement>('[aria-pressed="true"]')?.focus();
  }, [open, reposition]);

  useEffect(() => {
    if (!open) return;
    const inside = (target: EventTarget | null) =>
      target instanceof Node && (popover_ref.current?.contains(target) || button_ref.current?.contains(target));
    const on_pointer = (event: PointerEvent) => {
      if (!inside(event.target)) close(false);
    };
    const on_focus = (event: FocusEvent) => {
      if (!inside(event.target)) close(false);
    };
    const on_key = (event: KeyboardEvent) => {
      if (event.key === 'Escape') {
        event.preventDefault();
        event.stopPropagation();
        close(true);
      }
    };
    window.addEventListener('resize', reposition);
    window.addEventListener('scroll', reposition, true);
    document.addEventListener('pointerdown', on_pointer, true);
    document.addEventListener('focusin', on_focus, true);
    document.addEventListener('keydown', on_key, true);
    return () => {
      window.removeEventListener('resize', reposition);
      window.removeEventListener('scroll', reposition, true);
      document.removeEventListener('pointerdown', on_pointer, true);
      document.removeEventListener('focusin', on_focus, true);
      document.removeEventListener('keydown', on_key, true);
    };
  }, [open, close, reposition]);

  return (
    <>
      <button
        ref={button_ref}
        type="button"
        className="icon-button"
        title={t('选择主题')}
        aria-label={t('选择主题')}
        aria-haspopup="dialog"
        aria-expanded={open}
        onClick={() => set_open((value) => !value)}
      >
        <Palette size={15} aria-hidden="true" />
      </button>
      {open &&
        createPortal(
          <div
            ref={popover_ref}
            className="theme-popover"
            role="dialog"
            aria-label={t('选择主题')}
            style={{ left: placement.left, top: placement.top }}
          >
            <div className="theme-popover-title">{t('主题')}</div>
            <ThemeOptions compact onSelected={() => close(true)} />
          </div>,
          document.body,
        )}
    </>
  );
}
