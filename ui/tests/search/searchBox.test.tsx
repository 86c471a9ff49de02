// @vitest-environment jsdom
// The search box in a DOM: hand-on pauses, the input-method rule and recent-query recording.
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, expect, test, vi } from 'vitest';
import { SearchBox } from '../../src/search/SearchBox';
import { loadRecentQueries } from '../../src/search/recentQueries';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: Root;
let handed: string[];
let input: HTMLInputElement;

const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;

function type(text: string) {
  act(() => {
    setValue.call(input, text);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

function fire(event: Event) {
  act(() => {
    input.dispatchEvent(event);
  });
}

const advance = (ms: number) => act(() => vi.advanceTimersByTime(ms));

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  handed = [];
  host = document.createElement('div');
  document.body.appendChild(host);
  root = createRoot(host);
  act(() => root.render(<SearchBox onQueryChange={(q) => handed.push(q)} />));
  input = host.querySelector('input')!;
  advance(200);
  handed = [];
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
  vi.useRealTimers();
});

test('a short text is handed on after 150 ms, a longer one after 100 ms', () => {
  type('a');
  advance(149);
  expect(handed).toEqual([]);
  advance(1);
  expect(handed).toEqual(['a']);
  type('abc');
  advance(99);
  expect(handed).toEqual(['a']);
  advance(1);
  expect(handed).toEqual(['a', 'abc']);
});

test('while composing, a lone Hangul letter is not handed on; the ended composition is', () => {
  fire(new CompositionEvent('compositionstart', { bubbles: true }));
  type('보고');
  advance(250);
  expect(handed).toEqual(['보고']);
  type('보고ㅅ');
  advance(1000);
  expect(handed).toEqual(['보고']);
  setValue.call(input, '보고서');
  fire(new CompositionEvent('compositionend', { bubbles: true, data: '서' }));
  advance(100);
  expect(handed).toEqual(['보고', '보고서']);
});

test('Enter hands on at once and records the query once, even before the timed record', () => {
  type('budget');
  advance(500);
  fire(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
  expect(handed.at(-1)).toBe('budget');
  advance(3000);
  expect(loadRecentQueries().map((e) => [e.q, e.count])).toEqual([['budget', 1]]);
});

test('a pause of 1.5 s records the text; Escape clears and hands on "" at once', () => {
  type('re');
  advance(1500);
  type('report');
  advance(1500);
  expect(loadRecentQueries().map((e) => e.q).sort()).toEqual(['re', 'report']);
  fire(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
  expect(input.value).toBe('');
  expect(handed.at(-1)).toBe('');
});

test('picking a suggestion records it once and puts it in the box', () => {
  localStorage.setItem('sorvik_recent_queries_v2', JSON.stringify([{ q: 'report 2024', count: 2, ts: Date.now() }]));
  act(() => root.unmount());
  root = createRoot(host);
  act(() => root.render(<SearchBox onQueryChange={(q) => handed.push(q)} />));
  input = host.querySelector('input')!;
  act(() => input.focus());
  type('rep');
  const item = host.querySelector('.search-recent-item')!;
  expect(item.querySelector('mark')!.textContent).toBe('rep');
  act(() => {
    item.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
  });
  expect(input.value).toBe('report 2024');
  advance(3000);
  expect(loadRecentQueries()[0]).toMatchObject({ q: 'report 2024', count: 3 });
  expect(handed.at(-1)).toBe('report 2024');
});
