// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { PopupMenu, type MenuAction } from './ui';

afterEach(cleanup);

function actions(run = vi.fn()): MenuAction[] {
  return [
    { label: 'one', enabled: true, run },
    { label: 'two', enabled: false, run },
    { label: 'three', enabled: true, run },
  ];
}

describe('PopupMenu', () => {
  it('is pulled back to 8 px inside the window and focuses its first enabled item', () => {
    Object.assign(window, { innerWidth: 1024, innerHeight: 768 });
    const rect = vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockReturnValue({ width: 200, height: 150 } as DOMRect);
    render(<PopupMenu position={{ x: 1000, y: 700 }} label="m" actions={actions()} on_close={() => undefined} />);
    const menu = screen.getByRole('menu');
    expect([menu.style.left, menu.style.top]).toEqual(['816px', '610px']);
    expect(document.activeElement?.textContent).toBe('one');
    rect.mockRestore();
  });

  it('moves over enabled items with wrap-around, closes before running an item, and closes on Escape', () => {
    const order: string[] = [];
    const run = vi.fn(() => order.push('run'));
    const on_close = vi.fn(() => order.push('close'));
    render(<PopupMenu position={{ x: 0, y: 0 }} label="m" actions={actions(run)} on_close={on_close} />);
    const menu = screen.getByRole('menu');
    fireEvent.keyDown(menu, { key: 'ArrowDown' });
    expect(document.activeElement?.textContent).toBe('three');
    fireEvent.keyDown(menu, { key: 'ArrowDown' });
    expect(document.activeElement?.textContent).toBe('one');
    fireEvent.keyDown(menu, { key: 'End' });
    fireEvent.click(document.activeElement as HTMLElement);
    expect(order).toEqual(['close', 'run']);
    fireEvent.keyDown(menu, { key: 'Escape' });
    expect(on_close).toHaveBeenCalledTimes(2);
  });

  it('closes on a press outside the menu and its anchor, not on one inside the anchor', () => {
    const anchor = document.createElement('button');
    document.body.append(anchor);
    const on_close = vi.fn();
    render(<PopupMenu position={{ x: 0, y: 0 }} label="m" actions={actions()} on_close={on_close} anchor={anchor} />);
    act(() => {
      anchor.dispatchEvent(new Event('pointerdown', { bubbles: true }));
    });
    expect(on_close).not.toHaveBeenCalled();
    act(() => {
      document.body.dispatchEvent(new Event('pointerdown', { bubbles: true }));
    });
    expect(on_close).toHaveBeenCalledTimes(1);
    anchor.remove();
  });
});
