// The hover prefetch with the real preview cache under fake timers: rest time, the cap of 4,
// the quiet time after arrow keys and the row already shown.
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { HoverPrefetcher } from '../../src/dialogs/hoverPrefetch';
import { PreviewCache, type PreviewResult } from '../../src/dialogs/previewCache';

let asked: string[];
let cache: PreviewCache;
let hover: HoverPrefetcher;

beforeEach(() => {
  vi.useFakeTimers();
  asked = [];
  // requests that never settle: every one stays in flight
  cache = new PreviewCache((path) => { asked.push(path); return new Promise<PreviewResult>(() => {}); });
  hover = new HoverPrefetcher((path) => cache.prefetch(path));
});

afterEach(() => {
  hover.dispose();
  vi.useRealTimers();
});

describe('hover prefetch', () => {
  test('five rows rested on in turn while the earlier requests run start at most 4', () => {
    for (let i = 0; i < 5; i++) {
      hover.hovered(i, `/f${i}`, -1);
      vi.advanceTimersByTime(250);
    }
    expect(asked).toEqual(['/f0', '/f1', '/f2', '/f3']);
  });

  test('passing over rows quicker than 200 ms fetches only the one the pointer rests on', () => {
    hover.hovered(0, '/f0', -1);
    vi.advanceTimersByTime(150);
    hover.hovered(1, '/f1', -1);
    vi.advanceTimersByTime(199);
    expect(asked).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(asked).toEqual(['/f1']);
  });

  test('the row the panel shows and rows hovered within 1000 ms of an arrow key are not fetched', () => {
    hover.hovered(3, '/f3', 3);
    vi.advanceTimersByTime(300);
    hover.arrowKey();
    vi.advanceTimersByTime(900);
    hover.hovered(4, '/f4', 3);
    vi.advanceTimersByTime(300);
    expect(asked).toEqual([]);
    hover.hovered(5, '/f5', 3);
    vi.advanceTimersByTime(300);
    expect(asked).toEqual(['/f5']);
  });
});
