// Favourites and saved searches: two lists kept in local storage, newest first, with their
// limits; unreadable storage gives empty lists and failed writes are ignored.

import type { Hit } from '../search/types';

export const FAVORITES_KEY = 'sorvik_favorites_v1';
export const SAVED_SEARCHES_KEY = 'sorvik_saved_searches_v1';
export const FAVORITES_LIMIT = 200;
export const SAVED_SEARCHES_LIMIT = 50;
export const NAME_LIMIT = 50;

export interface Favorite {
  path: string;
  name: string;
  ext: string;
  mtime: number;
  size: number;
  added_at: number;
}

export interface SavedSearch {
  id: string;
  name: string;
  createdAt: number;
  query: string;
  searchMode: string;
  groupBy: string;
  dateFilter: string;
  extFilter: string[];
  folderId: number | null;
  sort: string;
}

export function fileName(path: string): string {
  const name = path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);
  return name === '' ? path : name;
}

function readArray(key: string): unknown[] {
  try {
    const value = JSON.parse(localStorage.getItem(key) ?? '[]') as unknown;
    return Array.isArray(value) ? value : [];
  } catch {
    return [];
  }
}

function write(key: string, list: unknown[]): void {
  try {
    localStorage.setItem(key, JSON.stringify(list));
  } catch {
    // a failed write is ignored
  }
}

export function readFavorites(): Favorite[] {
  return readArray(FAVORITES_KEY).filter(
    (f): f is Favorite =>
      typeof f === 'object' && f !== null &&
      typeof (f as Favorite).path === 'string' && typeof (f as Favorite).name === 'string' &&
      typeof (f as Favorite).added_at === 'number',
  );
}

export const isFavorite = (path: string): boolean => readFavorites().some((f) => f.path === path);

export function addFavorite(hit: Pick<Hit, 'path' | 'ext' | 'mtime' | 'size'>, now = Date.now()): void {
  const list = readFavorites();
  if (list.some((f) => f.path === hit.path)) return;
  const record: Favorite = {
    path: hit.path, name: fileName(hit.path), ext: hit.ext ?? '', mtime: hit.mtime ?? 0, size: hit.size ?? 0,
    added_at: Math.floor(now / 1000),
  };
  write(FAVORITES_KEY, [record, ...list].slice(0, FAVORITES_LIMIT));
}

export function removeFavorite(path: string): void {
  write(FAVORITES_KEY, readFavorites().filter((f) => f.path !== path));
}

/** The favourites as result rows, with ids −1000, −1001, … that never clash with the index's. */
export function favoritesAsHits(list: Favorite[] = readFavorites()): Hit[] {
  return list.map((f, i) => ({
    id: -1000 - i, path: f.path, ext: f.ext, mtime: f.mtime, ctime: f.mtime, size: f.size,
    has_content: false, snippet: '', score: 0, run_count: 0,
  }));
}

export function readSavedSearches(): SavedSearch[] {
  return readArray(SAVED_SEARCHES_KEY).filter(
    (s): s is SavedSearch =>
      typeof s === 'object' && s !== null &&
      typeof (s as SavedSearch).id === 'string' && typeof (s as SavedSearch).name === 'string' &&
      typeof (s as SavedSearch).query === 'string',
  );
}

export function saveSearch(name: string, state: Omit<SavedSearch, 'id' | 'name' | 'createdAt'>, now = Date.now()): SavedSearch {
  const record: SavedSearch = {
    id: `${now}-${Math.random().toString(36).slice(2, 8).padEnd(6, '0')}`,
    name: name.trim().slice(0, NAME_LIMIT),
    createdAt: Math.floor(now / 1000),
    ...state,
    extFilter: [...state.extFilter],
  };
  write(SAVED_SEARCHES_KEY, [record, ...readSavedSearches()].slice(0, SAVED_SEARCHES_LIMIT));
  return record;
}

export function deleteSavedSearch(id: string): void {
  write(SAVED_SEARCHES_KEY, readSavedSearches().filter((s) => s.id !== id));
}
