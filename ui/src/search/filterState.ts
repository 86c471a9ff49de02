// Filter-bar state that is not markup: the keys of its choices, the date window's lower
// bound, the effective sort, the kept settings and the texts of the type button and chips.

import { TYPE_BUNDLES } from './queryParser';

export type DatePreset = 'all' | '1d' | '1w' | '1m' | '1y';
export type SearchPlace = 'all' | 'title' | 'body';
export type GroupByKey = 'none' | 'folder' | 'ext' | 'version';

export const DATE_WINDOW_DAYS: Readonly<Record<DatePreset, number | null>> = {
  all: null,
  '1d': 1,
  '1w': 7,
  '1m': 30,
  '1y': 365,
};

export const BUNDLE_KEYS = ['doc', 'image', 'video', 'audio', 'archive'] as const;
export type BundleKey = (typeof BUNDLE_KEYS)[number];

export const DEFAULT_TYPE_LIST = ['pdf', 'docx', 'xlsx', 'xls', 'pptx', 'hwp', 'hwpx', 'txt', 'md', 'csv'];
export const MAX_TYPE_CHECKBOXES = 16;

export const SEARCHMODE_KEY = 'sorvik_searchmode';
export const DATEFILTER_KEY = 'sorvik_datefilter';
export const GROUPBY_KEY = 'sorvik_groupby';

/** Lower modification-time bound of a date window: the start of the current hour minus its days. */
export function dateWindowStart(preset: string, nowMs: number = Date.now()): number | null {
  const days = Object.hasOwn(DATE_WINDOW_DAYS, preset) ? DATE_WINDOW_DAYS[preset as DatePreset] : null;
  if (days === null) return null;
  const hourStart = Math.floor(nowMs / 3_600_000) * 3600;
  return hourStart - 86_400 * days;
}

/** "relevance" means newest first while the search box is blank. */
export function effectiveSort(chosen: string, query: string): string {
  return query.trim() === '' && chosen === 'relevance' ? 'mtime_desc' : chosen;
}

function readStored(key: string): string | null {
  try {
    return globalThis.localStorage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeStored(key: string, value: string): void {
  try {
    globalThis.localStorage?.setItem(key, value);
  } catch {
    // A failed write keeps the choice for this page's life only.
  }
}

export function loadSearchMode(): SearchPlace {
  const v = readStored(SEARCHMODE_KEY);
  return v === 'title' || v === 'body' ? v : 'all';
}

export function loadDatePreset(): DatePreset {
  const v = readStored(DATEFILTER_KEY);
  return v === '1d' || v === '1w' || v === '1m' || v === '1y' ? v : 'all';
}

export function loadGroupBy(): GroupByKey {
  const v = readStored(GROUPBY_KEY);
  return v === 'folder' || v === 'ext' || v === 'version' ? v : 'none';
}

/** The bundle whose extensions the set holds exactly, if any. */
export function bundleOfSet(set: ReadonlySet<string>): BundleKey | null {
  for (const key of BUNDLE_KEYS) {
    const list = TYPE_BUNDLES[key];
    if (list.length === set.size && list.every((e) => set.has(e))) return key;
  }
  return null;
}

/** Checkbox candidates: the defaults, then the listed hits' extensions, at most 16. */
export function typeCandidates(availableExts: readonly string[]): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const raw of [...DEFAULT_TYPE_LIST, ...availableExts]) {
    const e = raw.toLowerCase();
    if (e === '' || seen.has(e)) continue;
    seen.add(e);
    out.push(e);
  }
  return out.slice(0, MAX_TYPE_CHECKBOXES);
}

/** Distinct non-empty extensions of the listed hits, in order of first appearance. */
export function availableExtensions(hits: readonly { ext: string }[]): string[] {
  const seen = new Set<string>();
  for (const h of hits) if (h.ext) seen.add(h.ext);
  return [...seen];
}
