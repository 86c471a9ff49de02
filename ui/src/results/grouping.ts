// Builds what the result table shows from the hit list: the hits in list order or grouped
// by folder, type or version under headers, then one footer about further pages.

import type { Hit } from '../search/types';
import { baseName, folderKey } from './paths';

export type GroupBy = 'none' | 'folder' | 'ext' | 'version';

export type DisplayItem =
  | { kind: 'hit'; hit: Hit; idx: number }
  | { kind: 'header'; key: string; label: string; count: number }
  | { kind: 'footer'; variant: 'loading' | 'done'; total: number };

/** Texts of the page's language used as group labels. */
export interface GroupLabels {
  root: string;
  folder: string;
  other: string;
}

export const DEFAULT_GROUP_LABELS: GroupLabels = { root: '(root)', folder: 'Folder', other: 'Other' };

const SEP = '[_\\-\\s]?';
const VERSION_PATTERNS: readonly RegExp[] = [
  new RegExp(`${SEP}[vV](?:er|ersion)?\\s*\\d+(?:\\.\\d+)?`, 'g'),
  new RegExp(`${SEP}버전\\s*\\d+`, 'g'),
  new RegExp(`${SEP}\\d{4}[_-]?\\d{2}[_-]?\\d{2}`, 'g'),
  new RegExp(`${SEP}\\d{2}[_-]?\\d{2}[_-]?\\d{2}`, 'g'),
  new RegExp(`${SEP}\\d{6,8}`, 'g'),
  new RegExp(`${SEP}\\d{4}년\\s*\\d{1,2}월(?:\\s*\\d{1,2}일)?`, 'g'),
  /\(\d+\)/g,
  new RegExp(`${SEP}(?:final|FINAL|최종|확정|수정|복사본|copy|Copy|COPY)`, 'g'),
  new RegExp(`${SEP}\\d+$`, 'g'),
];

/** The name with its extension, version numbers, dates and copy words removed. */
export function versionStem(fileName: string): string {
  const dot = fileName.lastIndexOf('.');
  let stem = dot > 0 ? fileName.slice(0, dot) : fileName;
  for (const re of VERSION_PATTERNS) stem = stem.replace(re, '');
  return stem
    .replace(/[_\-\s]+/g, '_')
    .replace(/^_+|_+$/g, '')
    .trim();
}

export interface VersionEntry {
  hit: Hit;
  idx: number;
  path: string;
}

/** Entries keyed by folder + "/" + stem; a short stem gets a key of its own. */
export function groupByVersionStem(entries: VersionEntry[], minStemLength = 6): Map<string, VersionEntry[]> {
  const groups = new Map<string, VersionEntry[]>();
  for (const e of entries) {
    const stem = versionStem(baseName(e.path));
    const key = stem.length < minStemLength ? `\u0000${e.idx}` : `${folderKey(e.path)}/${stem}`;
    const list = groups.get(key);
    if (list) list.push(e);
    else groups.set(key, [e]);
  }
  return groups;
}

function headerWith(key: string, label: string, members: DisplayItem[]): DisplayItem[] {
  return [{ kind: 'header', key, label, count: members.length }, ...members];
}

function groupByKey(hits: Hit[], keyOf: (h: Hit) => [string, string]): DisplayItem[] {
  const groups = new Map<string, { label: string; items: DisplayItem[] }>();
  hits.forEach((hit, idx) => {
    const [key, label] = keyOf(hit);
    let g = groups.get(key);
    if (!g) {
      g = { label, items: [] };
      groups.set(key, g);
    }
    g.items.push({ kind: 'hit', hit, idx });
  });
  return [...groups].flatMap(([key, g]) => headerWith(key, g.label, g.items));
}

function groupVersions(hits: Hit[]): DisplayItem[] {
  const groups = groupByVersionStem(hits.map((hit, idx) => ({ hit, idx, path: hit.path })));
  const alone: DisplayItem[] = [];
  const grouped: DisplayItem[] = [];
  for (const [key, members] of groups) {
    if (members.length < 2) {
      alone.push({ kind: 'hit', hit: members[0].hit, idx: members[0].idx });
      continue;
    }
    const label = versionStem(baseName(members[0].path));
    const ordered = [...members].sort((a, b) => b.hit.mtime - a.hit.mtime);
    grouped.push(...headerWith(key, label, ordered.map((e) => ({ kind: 'hit', hit: e.hit, idx: e.idx }) as DisplayItem)));
  }
  alone.sort((a, b) => (a.kind === 'hit' && b.kind === 'hit' ? a.idx - b.idx : 0));
  return [...alone, ...grouped];
}

function groupedItems(hits: Hit[], groupBy: GroupBy, labels: GroupLabels): DisplayItem[] {
  switch (groupBy) {
    case 'folder':
      return groupByKey(hits, (h) => {
        const dir = folderKey(h.path);
        return h.path.includes('/') ? [dir, dir] : ['\u0000root', labels.root];
      });
    case 'ext':
      return groupByKey(hits, (h) => {
        if (h.is_dir) return ['\u0000dir', labels.folder];
        const ext = (h.ext ?? '').toLowerCase();
        return ext ? [ext, ext.toUpperCase()] : ['\u0000other', labels.other];
      });
    case 'version':
      return groupVersions(hits);
    default:
      return hits.map((hit, idx) => ({ kind: 'hit', hit, idx }));
  }
}

/** The display list: hits (grouped or not) followed by the loading or end footer. */
export function buildDisplayList(
  hits: Hit[],
  groupBy: GroupBy,
  hasMore: boolean,
  loadingMore: boolean,
  labels: GroupLabels = DEFAULT_GROUP_LABELS,
): DisplayItem[] {
  const items = groupedItems(hits, groupBy, labels);
  if (loadingMore) items.push({ kind: 'footer', variant: 'loading', total: hits.length });
  else if (!hasMore && hits.length > 0) items.push({ kind: 'footer', variant: 'done', total: hits.length });
  return items;
}

/** Map from hit index to its position in the display list. */
export function displayPositions(items: DisplayItem[]): Map<number, number> {
  const map = new Map<number, number>();
  items.forEach((it, i) => {
    if (it.kind === 'hit') map.set(it.idx, i);
  });
  return map;
}

/** Hit indices from one hit to another, both included, in display order. */
export function rangeIndices(items: DisplayItem[], positions: Map<number, number>, from: number, to: number): number[] {
  const a = positions.get(from);
  const b = positions.get(to);
  if (a === undefined || b === undefined) return [to];
  const out: number[] = [];
  for (let i = Math.min(a, b); i <= Math.max(a, b); i++) {
    const it = items[i];
    if (it.kind === 'hit') out.push(it.idx);
  }
  return out;
}

/** The next hit in display order from a hit index, skipping headers and footers. */
export function nextIndex(items: DisplayItem[], positions: Map<number, number>, from: number, step: 1 | -1, lastHit: number): number {
  const clamped = Math.min(from, lastHit);
  const pos = positions.get(clamped);
  if (pos === undefined) return clamped;
  for (let i = pos + step; i >= 0 && i < items.length; i += step) {
    const it = items[i];
    if (it.kind === 'hit') return it.idx;
  }
  return clamped;
}
