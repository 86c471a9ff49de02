// @vitest-environment jsdom
// Column layout: stored widths and hidden columns, grid template, resizing, header sorting.
import { beforeEach, expect, test } from 'vitest';
import {
  DEFAULT_WIDTHS,
  gridTemplate,
  headerClickSort,
  HIDDEN_KEY,
  loadHidden,
  loadWidths,
  resizedWidths,
  sortMark,
  WIDTHS_KEY,
  type ColumnKey,
} from '../../src/results/columns';

beforeEach(() => localStorage.clear());

test('stored widths: each valid number is taken, anything else gives its default', () => {
  localStorage.setItem(WIDTHS_KEY, JSON.stringify({ name: -5, path: 200, content: 100, size: 'wide', date: 150 }));
  expect(loadWidths()).toEqual({ name: 320, path: 200, content: 100, size: 90, date: 150 });
  localStorage.setItem(WIDTHS_KEY, 'not json');
  expect(loadWidths()).toEqual(DEFAULT_WIDTHS);
  localStorage.setItem(HIDDEN_KEY, JSON.stringify(['path', 'name', 'size', 7]));
  expect([...loadHidden()]).toEqual(['path', 'size']);
  localStorage.setItem(HIDDEN_KEY, '{}');
  expect(loadHidden().size).toBe(0);
});

test('grid template drops hidden columns', () => {
  expect(gridTemplate(DEFAULT_WIDTHS, new Set())).toBe(
    'minmax(60px, 320fr) minmax(60px, 300fr) minmax(60px, 280fr) 90px 140px',
  );
  expect(gridTemplate(DEFAULT_WIDTHS, new Set<ColumnKey>(['path', 'date']))).toBe(
    'minmax(60px, 320fr) minmax(60px, 280fr) 90px',
  );
});

test('resizing: fixed columns stop at 60 px, flexible ones take about the wanted share', () => {
  const flexPx = { name: 400, path: 300, content: 300 };
  const start = { widths: { ...DEFAULT_WIDTHS }, flexPx, hidden: new Set<ColumnKey>() };
  expect(resizedWidths({ ...start, key: 'size' }, -100).size).toBe(60);
  expect(resizedWidths({ ...start, key: 'date' }, 25).date).toBe(165);
  // name wants 500 px of 1000: its weight equals the other two weights together
  expect(resizedWidths({ ...start, key: 'name' }, 100).name).toBeCloseTo(580);
  // with Path and Content hidden, dragging Name cannot collapse it to a zero weight
  const alone = { ...start, key: 'name' as const, hidden: new Set<ColumnKey>(['path', 'content']), flexPx: { name: 900, path: 0, content: 0 } };
  expect(resizedWidths(alone, -2000).name).toBe(320);
});

test('header clicks alternate within a column and start each column on its first key', () => {
  expect(headerClickSort('name', 'relevance')).toBe('name_asc');
  expect(headerClickSort('name', 'name_asc')).toBe('name_desc');
  expect(headerClickSort('size', 'name_desc')).toBe('size_desc');
  expect(headerClickSort('content', 'size_desc')).toBe('relevance');
  expect(sortMark('date', 'mtime_desc')).toEqual({ sorted: true, arrow: ' ▼' });
  expect(sortMark('name', 'name_asc')).toEqual({ sorted: true, arrow: ' ▲' });
  expect(sortMark('content', 'relevance')).toEqual({ sorted: true, arrow: '' });
  expect(sortMark('date', 'ctime_desc')).toEqual({ sorted: false, arrow: '' });
});
