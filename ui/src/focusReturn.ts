// Where the keyboard focus goes when something that took it over closes (the locations
// popover, the native folder picker): back to the element that had it before, or to the search
// box when that element is gone or can no longer take it. Typed text then lands where the user
// left off instead of nowhere.

/** The element that has the focus now, or null when none has (the document body). */
export function focusedElement(): HTMLElement | null {
  const active = document.activeElement;
  if (!(active instanceof HTMLElement) || active === document.body || active === document.documentElement) return null;
  // An element taken out of the page may still be reported until the focus is fixed up.
  if (!active.isConnected) return null;
  return active;
}

/** No element has the focus. */
export function focusIsLost(): boolean {
  return focusedElement() === null;
}

/** Focuses `to` when it is still in the page and can take the focus, else the search box. */
export function returnFocus(to: Element | null): void {
  if (to instanceof HTMLElement && to.isConnected) {
    to.focus({ preventScroll: true });
    if (document.activeElement === to) return;
  }
  document.querySelector<HTMLInputElement>('input.search-input')?.focus({ preventScroll: true });
}

/**
 * Remembers the focused element before a native dialog (which takes the window's focus) opens;
 * the function returned puts the focus back after it closed, unless something else took it
 * meanwhile. When the window gets its focus back only after the dialog's answer has reached the
 * page, a focus lost then is put back too (until the user acts first).
 */
export function holdFocusAcrossDialog(): () => void {
  const before = focusedElement();
  return () => {
    if (focusIsLost()) returnFocus(before);
    if (document.hasFocus()) return;
    const stop = () => {
      window.removeEventListener('focus', onWindowFocus);
      window.removeEventListener('pointerdown', stop, true);
      window.removeEventListener('keydown', stop, true);
    };
    const onWindowFocus = () => {
      stop();
      if (focusIsLost()) returnFocus(before);
    };
    window.addEventListener('focus', onWindowFocus);
    window.addEventListener('pointerdown', stop, true);
    window.addEventListener('keydown', stop, true);
  };
}
