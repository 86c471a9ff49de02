// @vitest-environment jsdom
// Appearance at start: the theme attribute goes, the stored font size applies, bad values fall back.
import { beforeEach, describe, expect, test } from 'vitest';
import { applyAppearance, FONT_SIZE_KEY, storedFontSize } from '../src/appearance';

describe('font size', () => {
  test.each([
    ['16', 16],
    ['12', 12],
    [null, 14],
    ['abc', 14],
    ['', 14],
  ])('stored %j gives %d px', (value, size) => {
    expect(storedFontSize({ getItem: () => value })).toBe(size);
  });
});

describe('applyAppearance', () => {
  beforeEach(() => localStorage.clear());
  test('removes a theme attribute and sets the stored size on the root', () => {
    const root = document.documentElement;
    root.setAttribute('data-theme', 'dark');
    localStorage.setItem(FONT_SIZE_KEY, '16');
    applyAppearance(root);
    expect(root.hasAttribute('data-theme')).toBe(false);
    expect(root.style.getPropertyValue('--app-font-size')).toBe('16px');
  });
});
