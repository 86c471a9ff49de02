// @vitest-environment jsdom
// Where the focus goes back to after a native dialog: the element that had it, unless that one is
// gone or disabled (then the search box), and never away from an element that took it meanwhile.
import { afterEach, beforeEach, describe, expect, test } from 'vitest';
import { holdFocusAcrossDialog, returnFocus } from '../../src/focusReturn';

let box: HTMLInputElement;
let add: HTMLButtonElement;
let other: HTMLButtonElement;

beforeEach(() => {
  document.body.innerHTML = '<input class="search-input"><button class="add">+</button><button class="other">o</button>';
  box = document.querySelector('input')!;
  add = document.querySelector('.add')!;
  other = document.querySelector('.other')!;
});

afterEach(() => {
  document.body.innerHTML = '';
});

describe('returnFocus', () => {
  test.each([
    ['still there', () => {}, 'add'],
    ['taken out of the page', () => add.remove(), 'search-input'],
    ['disabled', () => { add.disabled = true; }, 'search-input'],
  ])('the element %s', (_, change, expected) => {
    change();
    returnFocus(add);
    expect(document.activeElement?.className).toBe(expected);
  });

  test('nothing remembered: the search box', () => {
    returnFocus(null);
    expect(document.activeElement).toBe(box);
  });
});

describe('holdFocusAcrossDialog', () => {
  test('a focus left on nothing goes back to the element that had it', () => {
    add.focus();
    const giveBack = holdFocusAcrossDialog();
    add.blur();
    expect(document.activeElement).toBe(document.body);
    giveBack();
    expect(document.activeElement).toBe(add);
  });

  test('a focus that went somewhere meanwhile stays there', () => {
    add.focus();
    const giveBack = holdFocusAcrossDialog();
    other.focus();
    giveBack();
    expect(document.activeElement).toBe(other);
  });
});
