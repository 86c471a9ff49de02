// The page-wide keyboard table: save search, focus the box, Escape, undo, and the keys that act
// on the active row (open, show in folder, rename, trash, copy, preview).

export interface ShortcutState {
  /** A dialog (settings, help, about, copy, network folder, Rename, save-search name, drive offer) is open. */
  dialogOpen: boolean;
  popoverOpen: boolean;
  rowMenuOpen: boolean;
  hasResults: boolean;
}

export interface ShortcutActions {
  saveSearch(): void;
  focusBox(): void;
  undo(): void;
  openActive(reveal: boolean): void;
  renameActive(): void;
  trashActive(): void;
  copyActive(asPaths: boolean): boolean;
  /** Shows the active row in the preview panel, or closes the panel when it shows that row. */
  togglePreview(): void;
}

/**
 * Whether the keys of the result rows apply where the focus is: on the result list (or inside
 * it), or on nothing in particular (the page itself). Any other focused control keeps its own
 * keys: Enter on a toolbar button presses that button and does not open the active row.
 */
export function rowKeysApply(el: Element | null): boolean {
  if (!el || el === document.body || el === document.documentElement) return true;
  return el.closest('.result-list-virt') !== null;
}

export function isTextField(el: Element | null): boolean {
  if (!el) return false;
  const tag = el.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA' || (el as HTMLElement).isContentEditable;
}

/** Handles one key press; answers whether it was the page's. */
export function handleShortcut(e: KeyboardEvent, s: ShortcutState, a: ShortcutActions): boolean {
  const ctrl = e.ctrlKey || e.metaKey;
  const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  const inField = isTextField(document.activeElement);
  if (ctrl && !e.shiftKey && key === 'd') {
    e.preventDefault();
    if (!s.dialogOpen) a.saveSearch();
    return true;
  }
  if ((ctrl && key === 'k') || (key === '/' && !ctrl && !inField)) {
    e.preventDefault();
    a.focusBox();
    return true;
  }
  if (ctrl && !e.shiftKey && key === 'z' && !inField && !s.dialogOpen && !s.popoverOpen) {
    e.preventDefault();
    a.undo();
    return true;
  }
  if (!s.hasResults || !rowKeysApply(document.activeElement) || s.dialogOpen || s.rowMenuOpen || s.popoverOpen) return false;
  if (e.key === 'Enter') {
    e.preventDefault();
    a.openActive(ctrl);
    return true;
  }
  if (e.key === 'F2') {
    e.preventDefault();
    a.renameActive();
    return true;
  }
  if (e.key === 'Delete' || (e.metaKey && e.key === 'Backspace')) {
    e.preventDefault();
    a.trashActive();
    return true;
  }
  if (e.key === ' ' && !ctrl && !e.altKey && !e.shiftKey) {
    e.preventDefault();
    a.togglePreview();
    return true;
  }
  if (ctrl && key === 'c') {
    if (a.copyActive(e.shiftKey)) e.preventDefault();
    return true;
  }
  return false;
}
