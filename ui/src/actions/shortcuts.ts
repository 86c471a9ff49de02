// The page-wide keyboard table: save search, focus the box, Escape, undo, and the keys that act
// on the active row (open, show in folder, rename, trash, copy).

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
  if (!s.hasResults || inField || s.dialogOpen || s.rowMenuOpen || s.popoverOpen) return false;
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
  if (ctrl && key === 'c') {
    if (a.copyActive(e.shiftKey)) e.preventDefault();
    return true;
  }
  return false;
}
