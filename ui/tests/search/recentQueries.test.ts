// @vitest-environment jsdom
// Recent queries in local storage, suggestions, and the box's hand-on rules.
import { beforeEach, describe, expect, test } from 'vitest';
import {
  endsWithJamo,
  handOnDelay,
  loadRecentQueries,
  OLD_RECENT_KEY,
  RECENT_KEY,
  recentScore,
  recordRecentQuery,
  suggestRecent,
  type RecentQuery,
} from '../../src/search/recentQueries';

const DAY = 86_400_000;
const NOW = Date.UTC(2025, 0, 15, 12);

beforeEach(() => localStorage.clear());

describe('recording', () => {
  test('a query used five times a month ago outranks one used once today', () => {
    localStorage.setItem(RECENT_KEY, JSON.stringify([{ q: 'old favourite', count: 5, ts: NOW - 30 * DAY }]));
    recordRecentQuery('  fresh  ', NOW);
    const list = loadRecentQueries(NOW);
    expect(list.map((e) => e.q)).toEqual(['old favourite', 'fresh']);
    expect(recentScore(list[0], NOW)).toBeCloseTo(5.0275, 3);
    expect(recentScore(list[1], NOW)).toBe(3);
  });

  test('repeats count up by exact text; short texts are not recorded', () => {
    recordRecentQuery('report', NOW);
    recordRecentQuery('report', NOW + 1000);
    recordRecentQuery('Report', NOW + 2000);
    recordRecentQuery(' x ', NOW + 3000);
    const list = loadRecentQueries(NOW + 3000);
    expect(list.map((e) => [e.q, e.count])).toEqual([
      ['report', 2],
      ['Report', 1],
    ]);
  });

  test('a 31st distinct query pushes out the lowest-scoring entry', () => {
    for (let i = 0; i < 30; i++) recordRecentQuery(`query ${i}`, NOW - (30 - i) * DAY);
    recordRecentQuery('newest', NOW);
    const list = loadRecentQueries(NOW);
    expect(list).toHaveLength(30);
    expect(list[0].q).toBe('newest');
    expect(list.some((e) => e.q === 'query 0')).toBe(false);
  });

  test('malformed entries are dropped and broken storage reads as empty', () => {
    localStorage.setItem(RECENT_KEY, JSON.stringify([{ q: 'ok', count: 1, ts: 1 }, { q: 3 }, 'text', null]));
    expect(loadRecentQueries(NOW)).toEqual([{ q: 'ok', count: 1, ts: 1 }]);
    localStorage.setItem(RECENT_KEY, '{not json');
    expect(loadRecentQueries(NOW)).toEqual([]);
  });

  test('the older list of plain texts is converted keeping its order', () => {
    localStorage.setItem(OLD_RECENT_KEY, JSON.stringify(['first', 'second']));
    expect(loadRecentQueries(NOW)).toEqual([
      { q: 'first', count: 1, ts: NOW },
      { q: 'second', count: 1, ts: NOW - 1000 },
    ]);
  });
});

test('suggestions: prefix matches first, never the text itself, at most eight', () => {
  const list: RecentQuery[] = ['old report', 'report 2024', 'rep', 'memo', 'REPLY'].map((q) => ({ q, count: 1, ts: 0 }));
  expect(suggestRecent(' Rep ', list).map((e) => e.q)).toEqual(['report 2024', 'REPLY', 'old report']);
  const many = Array.from({ length: 12 }, (_, i) => ({ q: `q${i}`, count: 1, ts: 0 }));
  expect(suggestRecent('', many).map((e) => e.q)).toEqual(many.slice(0, 8).map((e) => e.q));
});

test('lone Hangul letters and hand-on delays', () => {
  expect(endsWithJamo('보고ㅅ')).toBe(true);
  expect(endsWithJamo('보고ㅅ  ')).toBe(true);
  expect(endsWithJamo('\u1100')).toBe(true);
  expect(endsWithJamo('보고서')).toBe(false);
  expect(endsWithJamo('   ')).toBe(false);
  expect([handOnDelay('a', false), handOnDelay(' ab ', false), handOnDelay('abc', false), handOnDelay('abc', true)]).toEqual([
    150, 150, 100, 250,
  ]);
});
