// @vitest-environment jsdom
// The page's own tooltips (the window's): the title of the element the pointer rests on, placed
// inside the window, gone on a press and not back for that element until the pointer has left
// it, gone at once when the pointer moves to an element without a title.
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { installPageTooltips, placeTip, TIP_DELAY_MS } from '../../src/notices/pageTooltips';

describe('where the tip goes', () => {
  test.each<[string, [number, number], { x: number; y: number }]>([
    ['below and right of the pointer', [100, 100], { x: 112, y: 120 }],
    ['kept inside the right edge', [950, 100], { x: 1000 - 4 - 200, y: 120 }],
    ['above the pointer near the bottom', [100, 780], { x: 112, y: 780 - 4 - 30 }],
    ['both at the corner', [990, 790], { x: 796, y: 756 }],
  ])('%s', (_, [px, py], at) => expect(placeTip(px, py, 200, 30, 1000, 800)).toEqual(at));
});

describe('the tips of a page', () => {
  let uninstall: () => void;
  let button: HTMLButtonElement;
  let plain: HTMLDivElement;

  const move = (el: Element, x = 10, y = 10) => el.dispatchEvent(new MouseEvent('mousemove', { bubbles: true, clientX: x, clientY: y }));
  const tip = () => document.querySelector<HTMLElement>('.page-tooltip');

  beforeEach(() => {
    vi.useFakeTimers();
    document.body.innerHTML = '<button title="Where to search">All locations <b>▾</b></button><div>no title</div>';
    button = document.querySelector('button')!;
    plain = document.querySelector('div')!;
    uninstall = installPageTooltips(document);
  });

  afterEach(() => {
    uninstall();
    vi.useRealTimers();
    document.body.innerHTML = '';
  });

  test('the title shows after the pointer rests, also over a child of the titled element', () => {
    move(button.querySelector('b')!, 40, 30);
    vi.advanceTimersByTime(TIP_DELAY_MS - 1);
    expect(tip()).toBeNull();
    vi.advanceTimersByTime(1);
    expect(tip()?.textContent).toBe('Where to search');
    expect(tip()?.getAttribute('aria-hidden')).toBe('true');
    expect(tip()?.style.left).toBe('52px');
    // The title stays for assistive technology.
    expect(button.title).toBe('Where to search');
  });

  test('a press hides it; the pressed element shows none again until the pointer has left it', () => {
    move(button);
    vi.advanceTimersByTime(TIP_DELAY_MS);
    expect(tip()).not.toBeNull();
    button.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    expect(tip()).toBeNull();
    move(button, 12, 12);
    vi.advanceTimersByTime(TIP_DELAY_MS * 4);
    expect(tip()).toBeNull();
    move(plain);
    move(button);
    vi.advanceTimersByTime(TIP_DELAY_MS);
    expect(tip()?.textContent).toBe('Where to search');
  });

  test('moving to an element without a title hides it at once; a pending tip never shows', () => {
    move(button);
    vi.advanceTimersByTime(TIP_DELAY_MS);
    move(plain);
    expect(tip()).toBeNull();
    move(button);
    vi.advanceTimersByTime(TIP_DELAY_MS / 2);
    move(plain);
    vi.advanceTimersByTime(TIP_DELAY_MS * 2);
    expect(tip()).toBeNull();
  });

  test.each<[string, () => void]>([
    ['a key', () => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'a', bubbles: true }))],
    ['the wheel', () => button.dispatchEvent(new WheelEvent('wheel', { bubbles: true }))],
    ['the window losing the focus', () => window.dispatchEvent(new Event('blur'))],
    ['its title taken away', () => {
      button.removeAttribute('title');
      move(button, 11, 11);
    }],
  ])('%s hides it', (_, act) => {
    move(button);
    vi.advanceTimersByTime(TIP_DELAY_MS);
    expect(tip()).not.toBeNull();
    act();
    expect(tip()).toBeNull();
  });

  test('an element that went away before the rest ended shows nothing', () => {
    move(button);
    button.remove();
    vi.advanceTimersByTime(TIP_DELAY_MS);
    expect(tip()).toBeNull();
  });
});
