import type { KeyboardEvent as ReactKeyboardEvent } from 'react';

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
