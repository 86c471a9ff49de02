// Appearance set from script: no theme attribute (the style sheet follows the system's light or
// dark mode) and the user's font size.
export const FONT_SIZE_KEY = 'sorvik_font_size';
const DEFAULT_FONT_SIZE = 14;

export function setFontSize(size: number, root: HTMLElement = document.documentElement): void {
  root.style.setProperty('--app-font-size', `${size}px`);
}

export function storedFontSize(storage: Pick<Storage, 'getItem'> | undefined): number {
  try {
    const raw = storage?.getItem(FONT_SIZE_KEY);
    if (raw == null) return DEFAULT_FONT_SIZE;
    const value = Number(raw);
    return Number.isFinite(value) && raw.trim() !== '' ? value : DEFAULT_FONT_SIZE;
  } catch {
    return DEFAULT_FONT_SIZE;
  }
}

export function applyAppearance(root: HTMLElement = document.documentElement): void {
  root.removeAttribute('data-theme');
  let storage: Storage | undefined;
  try {
    storage = localStorage;
  } catch {
    storage = undefined;
  }
  setFontSize(storedFontSize(storage), root);
}
