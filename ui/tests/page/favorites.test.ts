// @vitest-environment jsdom
import { beforeEach, describe, expect, test } from 'vitest';
import {
  addFavorite,
  FAVORITES_KEY,
  favoritesAsHits,
  readFavorites,
  readSavedSearches,
  saveSearch,
  SAVED_SEARCHES_KEY,
} from '../../src/favorites/favorites';

const row = (path: string) => ({ path, ext: 'txt', mtime: 10, size: 5 });
const state = { query: 'q', searchMode: 'all', groupBy: 'none', dateFilter: 'all', extFilter: [], folderId: null, sort: 'relevance' };

beforeEach(() => localStorage.clear());

describe('favourites', () => {
  test('one record per path, newest first, 200 kept, negative ids', () => {
    addFavorite(row('/a'));
    addFavorite(row('/a'));
    expect(readFavorites()).toHaveLength(1);
    for (let i = 0; i < 200; i++) addFavorite(row(`/f${i}`));
    const list = readFavorites();
    expect(list).toHaveLength(200);
    expect(list[0].path).toBe('/f199');
    expect(list.some((f) => f.path === '/a')).toBe(false);
    expect(favoritesAsHits(list).slice(0, 2).map((h) => h.id)).toEqual([-1000, -1001]);
  });

  test('unreadable or malformed storage gives what can be read', () => {
    localStorage.setItem(FAVORITES_KEY, '{not json');
    expect(readFavorites()).toEqual([]);
    localStorage.setItem(FAVORITES_KEY, JSON.stringify([{ path: '/ok', name: 'ok', added_at: 1 }, { path: 3 }, null]));
    expect(readFavorites().map((f) => f.path)).toEqual(['/ok']);
  });
});

describe('saved searches', () => {
  test('51st drops the oldest; names are cut to 50', () => {
    for (let i = 0; i < 51; i++) saveSearch(`s${i}`, state);
    const list = readSavedSearches();
    expect(list).toHaveLength(50);
    expect(list[0].name).toBe('s50');
    expect(list.some((s) => s.name === 's0')).toBe(false);
    expect(saveSearch(` ${'n'.repeat(60)} `, state).name).toBe('n'.repeat(50));
    expect(JSON.parse(localStorage.getItem(SAVED_SEARCHES_KEY)!)[0].id).toMatch(/^\d+-[0-9a-z]{6}$/);
  });
});
