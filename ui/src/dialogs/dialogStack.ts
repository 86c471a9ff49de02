// The stack of open dialogs (hidden state of the page, touched only on its one script thread):
// Escape closes the topmost one only, and while any dialog is open a key pressed outside it is
// swallowed, so typing never reaches the search box behind it. A passive dialog on top (one the
// page opened by itself) acts only on keys pressed inside it.

interface Entry {
  id: number;
  close: () => void;
  contains: (node: Node | null) => boolean;
  passive: boolean;
}

const stack: Entry[] = [];
let nextId = 1;
let installed = false;

function onKeyDown(e: KeyboardEvent): void {
  const top = stack[stack.length - 1];
  if (!top) return;
  const target = e.target instanceof Node ? e.target : null;
  if (top.passive && !top.contains(target)) return;
  if (e.key === 'Escape') {
    if (e.isComposing) return;
    e.preventDefault();
    e.stopImmediatePropagation();
    top.close();
    return;
  }
  if (top.contains(target)) return;
  // A key aimed at the page behind the dialog: keep it from the search box and its shortcuts.
  e.stopImmediatePropagation();
  if (!e.ctrlKey && !e.metaKey && !e.altKey) e.preventDefault();
}

function install(): void {
  if (installed || typeof window === 'undefined') return;
  installed = true;
  window.addEventListener('keydown', onKeyDown, true);
}

// Puts a dialog on top; returns the function that takes it off again.
export function pushDialog(close: () => void, contains: (node: Node | null) => boolean, passive = false): () => void {
  install();
  const entry: Entry = { id: nextId++, close, contains, passive };
  stack.push(entry);
  return () => {
    const at = stack.findIndex((x) => x.id === entry.id);
    if (at >= 0) stack.splice(at, 1);
  };
}

// True while any dialog that holds the keys is open (the host's keyboard table stands aside then).
export function anyDialogOpen(): boolean {
  return stack.some((x) => !x.passive);
}
