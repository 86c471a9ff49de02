// The page's context menu: drawn into the body at a fixed position, kept inside the window,
// closed by Escape, a press outside it, or after an enabled entry ran; the arrow keys move
// through its entries.

import { useEffect, useRef } from 'react';
import './actions.css';
import { moveMenuFocus } from './menuKeys';
import { createPortal } from 'react-dom';

export interface MenuItem {
  label: string;
  shortcut?: string;
  disabled?: boolean;
  divider?: boolean;
  onClick?(): void;
}

export const MENU_WIDTH = 220;
export const MENU_ITEM_HEIGHT = 32;

/** The menu's corner, moved inside the window with an 8 px margin. */
export function placeMenu(x: number, y: number, count: number, width: number, height: number): { x: number; y: number } {
  const h = count * MENU_ITEM_HEIGHT + 8;
  return {
    x: x + MENU_WIDTH > width ? width - MENU_WIDTH - 8 : x,
    y: y + h > height ? height - h - 8 : y,
  };
}

export function ContextMenu({ x, y, items, onClose }: { x: number; y: number; items: MenuItem[]; onClose(): void }) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const onDown = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) onClose();
    };
    const onKey = (e: KeyboardEvent) => {
      if (moveMenuFocus(e, ref.current)) {
        e.stopPropagation();
        return;
      }
      if (e.key !== 'Escape') return;
      e.stopPropagation();
      onClose();
    };
    document.addEventListener('mousedown', onDown, true);
    window.addEventListener('keydown', onKey, true);
    ref.current?.querySelector<HTMLButtonElement>('.context-menu-item:not(:disabled)')?.focus();
    return () => {
      document.removeEventListener('mousedown', onDown, true);
      window.removeEventListener('keydown', onKey, true);
    };
  }, [onClose]);
  const at = placeMenu(x, y, items.length, window.innerWidth, window.innerHeight);
  return createPortal(
    <div ref={ref} className="context-menu row-context-menu" role="menu" style={{ position: 'fixed', left: at.x, top: at.y, width: MENU_WIDTH }}
         onContextMenu={(e) => e.preventDefault()}>
      {items.map((item, i) =>
        item.label === '' && !item.onClick ? (
          <div key={i} className="context-menu-divider" role="separator" />
        ) : (
          <div key={i}>
            {item.divider && <div className="context-menu-divider" role="separator" />}
            <button type="button" role="menuitem" className="context-menu-item" disabled={item.disabled}
                    onClick={() => {
                      if (item.disabled) return;
                      onClose();
                      item.onClick?.();
                    }}>
              <span>{item.label}</span>
              {item.shortcut && <span className="context-menu-shortcut">{item.shortcut}</span>}
            </button>
          </div>
        ),
      )}
    </div>,
    document.body,
  );
}
