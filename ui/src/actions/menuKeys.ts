// Arrow keys in the page's menus: ↓ and ↑ move the focus to the next or previous enabled item
// (wrapping around), Home and End to the first and last. One rule for the row menu, the folder
// menu and the filter bar's "More" menu.

const ITEMS = '[role="menuitem"]:not(:disabled), [role="menuitemradio"]:not(:disabled)';

/** Moves the focus among the menu's items for an arrow, Home or End key; answers whether it did. */
export function moveMenuFocus(e: { key: string; preventDefault(): void }, menu: HTMLElement | null): boolean {
  if (!menu || !['ArrowDown', 'ArrowUp', 'Home', 'End'].includes(e.key)) return false;
  const items = Array.from(menu.querySelectorAll<HTMLElement>(ITEMS));
  if (items.length === 0) return false;
  e.preventDefault();
  const at = items.indexOf(document.activeElement as HTMLElement);
  let next: number;
  if (e.key === 'Home') next = 0;
  else if (e.key === 'End') next = items.length - 1;
  else if (at < 0) next = e.key === 'ArrowDown' ? 0 : items.length - 1;
  else next = (at + (e.key === 'ArrowDown' ? 1 : -1) + items.length) % items.length;
  items[next].focus();
  return true;
}
