// @vitest-environment jsdom
// Filter-bar state: the date window's bound, kept settings, the type candidates.
import { beforeEach, expect, test } from 'vitest';
import {
  bundleOfSet,
  dateWindowStart,
  effectiveSort,
  loadDatePreset,
  loadGroupBy,
  loadSearchMode,
  typeCandidates,
} from '../../src/search/filterState';
import { TYPE_BUNDLES } from '../../src/search/queryParser';

beforeEach(() => localStorage.clear());

test('a date window starts at the current hour minus its days', () => {
  const at1437 = Date.UTC(2025, 0, 15, 14, 37);
  expect(dateWindowStart('1w', at1437)).toBe(Date.UTC(2025, 0, 8, 14) / 1000);
  expect(dateWindowStart('1w', Date.UTC(2025, 0, 15, 15, 0, 1))).toBe(Date.UTC(2025, 0, 8, 15) / 1000);
  expect(dateWindowStart('1d', at1437)).toBe(Date.UTC(2025, 0, 14, 14) / 1000);
  expect(dateWindowStart('all', at1437)).toBeNull();
  expect(dateWindowStart('bogus', at1437)).toBeNull();
});

test('the sort is newest first only for a blank box with best match chosen', () => {
  expect(effectiveSort('relevance', '  ')).toBe('mtime_desc');
  expect(effectiveSort('relevance', 'x')).toBe('relevance');
  expect(effectiveSort('name_asc', '')).toBe('name_asc');
});

test('kept settings fall back to defaults for unknown values', () => {
  expect([loadSearchMode(), loadDatePreset(), loadGroupBy()]).toEqual(['all', 'all', 'none']);
  localStorage.setItem('sorvik_searchmode', 'body');
  localStorage.setItem('sorvik_datefilter', '1m');
  localStorage.setItem('sorvik_groupby', 'version');
  expect([loadSearchMode(), loadDatePreset(), loadGroupBy()]).toEqual(['body', '1m', 'version']);
  localStorage.setItem('sorvik_searchmode', 'ALL');
  localStorage.setItem('sorvik_datefilter', '2d');
  localStorage.setItem('sorvik_groupby', 'size');
  expect([loadSearchMode(), loadDatePreset(), loadGroupBy()]).toEqual(['all', 'all', 'none']);
});

test('type candidates: defaults, then listed extensions once, at most 16', () => {
  expect(typeCandidates(['PNG', 'png', '', 'pdf']).slice(10)).toEqual(['png']);
  expect(typeCandidates(['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'])).toHaveLength(16);
});

test('a set is a bundle only when it holds exactly its extensions', () => {
  expect(bundleOfSet(new Set(TYPE_BUNDLES.video))).toBe('video');
  expect(bundleOfSet(new Set([...TYPE_BUNDLES.video, 'pdf']))).toBeNull();
  expect(bundleOfSet(new Set(TYPE_BUNDLES.exe))).toBeNull();
});
