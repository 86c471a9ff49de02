// Tooltips drawn by the page itself, for the window, whose shell shows no tooltip windows of its
// own (a toolkit tooltip is a window above the page: it can cover a control that a popover has
// just put under it, take that control's click, and linger as an empty box). The tip shows the
// `title` of the element under the pointer after a rest, never takes the pointer, and goes away
// on any press, key, scroll or wheel; an element pressed shows no tip again until the pointer has
// left it. The `title` attributes stay as they are for assistive technology and for browsers,
// which show their own tooltips (this layer is installed in the window only).

export const TIP_DELAY_MS = 500;
/** The tip's corner lies this far right of and below the pointer. */
export const TIP_OFFSET_X = 12;
export const TIP_OFFSET_Y = 20;
/** Space kept between the tip and the window's edges. */
export const TIP_MARGIN = 4;

/** Where the tip goes: below and right of the pointer, inside the window (above the pointer when there is no room below). */
export function placeTip(pointerX: number, pointerY: number, tipW: number, tipH: number, viewW: number, viewH: number): { x: number; y: number } {
  let x = pointerX + TIP_OFFSET_X;
  if (x + tipW > viewW - TIP_MARGIN) x = viewW - TIP_MARGIN - tipW;
  let y = pointerY + TIP_OFFSET_Y;
  if (y + tipH > viewH - TIP_MARGIN) y = pointerY - TIP_MARGIN - tipH;
  return { x: Math.max(TIP_MARGIN, x), y: Math.max(TIP_MARGIN, y) };
}

/** The element whose title the pointer is over, or null. */
function titledElement(target: EventTarget | null): HTMLElement | null {
  if (!(target instanceof Element)) return null;
  const el = target.closest<HTMLElement>('[title]');
  return el && el.title.trim() !== '' ? el : null;
}

/** Installs the layer on a document; answers the function that removes it. */
export function installPageTooltips(doc: Document = document, delayMs = TIP_DELAY_MS): () => void {
  const win = doc.defaultView as Window;
  // State of the layer, touched by its listeners only (the page's one script thread).
  let over: HTMLElement | null = null;  // the titled element under the pointer
  let pressed: HTMLElement | null = null;  // pressed since the pointer entered it: no tip
  let pointer = { x: 0, y: 0 };
  let timer: ReturnType<typeof setTimeout> | null = null;
  let tip: HTMLDivElement | null = null;

  const hide = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    tip?.remove();
    tip = null;
  };

  const show = () => {
    timer = null;
    if (!over || !over.isConnected || over === pressed) return;
    const text = over.title.trim();
    if (text === '') return;
    tip = doc.createElement('div');
    tip.className = 'page-tooltip';
    tip.setAttribute('aria-hidden', 'true');
    tip.textContent = text;
    doc.body.appendChild(tip);
    const box = tip.getBoundingClientRect();
    const at = placeTip(pointer.x, pointer.y, box.width, box.height, win.innerWidth, win.innerHeight);
    tip.style.left = `${at.x}px`;
    tip.style.top = `${at.y}px`;
  };

  const onMove = (e: MouseEvent) => {
    pointer = { x: e.clientX, y: e.clientY };
    const el = titledElement(e.target);
    if (el === over) {
      // The same element: a tip that is up stays; its title may have gone meanwhile.
      if (tip && el && el.title.trim() === '') hide();
      return;
    }
    hide();
    over = el;
    if (pressed && pressed !== el) pressed = null;
    if (el && el !== pressed) timer = setTimeout(show, delayMs);
  };

  const onLeaveWindow = (e: MouseEvent) => {
    if (e.relatedTarget === null) {
      hide();
      over = null;
      pressed = null;
    }
  };

  const onPress = (e: Event) => {
    hide();
    pressed = titledElement(e.target) ?? over;
  };

  const onQuiet = () => hide();

  doc.addEventListener('mousemove', onMove, true);
  doc.addEventListener('mouseover', onMove, true);
  doc.addEventListener('mouseout', onLeaveWindow, true);
  doc.addEventListener('mousedown', onPress, true);
  doc.addEventListener('contextmenu', onPress, true);
  doc.addEventListener('keydown', onQuiet, true);
  doc.addEventListener('wheel', onQuiet, { capture: true, passive: true });
  doc.addEventListener('scroll', onQuiet, { capture: true, passive: true });
  win.addEventListener('blur', onQuiet);
  return () => {
    hide();
    doc.removeEventListener('mousemove', onMove, true);
    doc.removeEventListener('mouseover', onMove, true);
    doc.removeEventListener('mouseout', onLeaveWindow, true);
    doc.removeEventListener('mousedown', onPress, true);
    doc.removeEventListener('contextmenu', onPress, true);
    doc.removeEventListener('keydown', onQuiet, true);
    doc.removeEventListener('wheel', onQuiet, true);
    doc.removeEventListener('scroll', onQuiet, true);
    win.removeEventListener('blur', onQuiet);
  };
}
