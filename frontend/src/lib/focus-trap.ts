import { useEffect, useRef, type KeyboardEvent as ReactKeyboardEvent, type RefObject } from 'react';

export const FIELDS_AND_BUTTONS = 'button, input, textarea, select, a[href], [tabindex]:not([tabindex="-1"])';

/** The enabled, focusable elements of a dialog in document order. */
export function focusable_in(container: HTMLElement, selector = FIELDS_AND_BUTTONS): HTMLElement[] {
  return [...container.querySelectorAll<HTMLElement>(selector)].filter(
    (el) => !(el as HTMLButtonElement).disabled && el.getAttribute('aria-hidden') !== 'true' && el.tabIndex >= 0,
  );
}

/** Keeps Tab and Shift+Tab inside the dialog: past the last element comes the first, and the reverse. */
export function keep_tab_inside(event: KeyboardEvent | ReactKeyboardEvent, container: HTMLElement | null, selector?: string): void {
  if (event.key !== 'Tab' || !container) return;
  const items = focusable_in(container, selector);
  if (items.length === 0) {
    event.preventDefault();
    return;
  }
  const first = items[0];
  const last = items[items.length - 1];
  const active = document.activeElement as HTMLElement | null;
  const inside = !!active && items.includes(active);
  if (event.shiftKey && (!inside || active === first)) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && (!inside || active === last)) {
    event.preventDefault();
    first.focus();
  }
}

/**
 * While a modal dialog is mounted: Escape and Tab are handled at the document, so that they still
 * work when the focused control was disabled and the focus fell back to the page.
 */
export function useDialogKeys(
  panel: RefObject<HTMLElement | null>,
  on_escape: (() => void) | null,
  tab_selector: string | null = FIELDS_AND_BUTTONS,
): void {
  const escape = useRef(on_escape);
  escape.current = on_escape;
  useEffect(() => {
    const on_key = (event: KeyboardEvent) => {
      if (event.key === 'Escape' && escape.current) {
        event.preventDefault();
        event.stopPropagation();
        escape.current();
      } else if (tab_selector !== null) {
        keep_tab_inside(event, panel.current, tab_selector);
      }
    };
    document.addEventListener('keydown', on_key);
    return () => document.removeEventListener('keydown', on_key);
  }, [panel, tab_selector]);
}
