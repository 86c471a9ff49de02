// The hover prefetch of the result table: a row the pointer rests on for 200 ms gets its
// preview fetched ahead (through the preview cache, at most 4 at once). Quiet for 1000 ms after
// an arrow key, since the list then scrolls under a still pointer, and never for the row the
// panel already shows. One instance per main component; `dispose` clears its timers.
import { prefetchPreview } from './previewCache';

export const HOVER_DELAY_MS = 200;
export const KEYBOARD_QUIET_MS = 1000;

export class HoverPrefetcher {
  private timer: ReturnType<typeof setTimeout> | undefined;
  private keyTimer: ReturnType<typeof setTimeout> | undefined;
  private keyboard = false;
  private latest = -1;
  private readonly prefetch: (path: string) => unknown;

  constructor(prefetch: (path: string) => unknown = prefetchPreview) {
    this.prefetch = prefetch;
  }

  // ArrowUp / ArrowDown moved the active row.
  arrowKey(): void {
    this.keyboard = true;
    clearTimeout(this.keyTimer);
    this.keyTimer = setTimeout(() => { this.keyboard = false; }, KEYBOARD_QUIET_MS);
  }

  // The pointer entered row `index` (file `path`); `shownIndex` is the active row when the
  // panel shows it, else -1.
  hovered(index: number, path: string, shownIndex: number): void {
    if (this.keyboard || index === shownIndex) return;
    this.latest = index;
    clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      if (this.latest === index) this.prefetch(path);
    }, HOVER_DELAY_MS);
  }

  dispose(): void {
    clearTimeout(this.timer);
    clearTimeout(this.keyTimer);
  }
}
