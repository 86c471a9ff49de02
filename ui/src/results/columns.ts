// Column layout of the result table: widths and hidden columns (kept in local storage), the
// grid template, resizing and the sort a header click chooses.

export type ColumnKey = 'name' | 'path' | 'content' | 'size' | 'date';
export type ColumnWidths = Record<ColumnKey, number>;

export const COLUMN_KEYS: readonly ColumnKey[] = ['name', 'path', 'content', 'size', 'date'];
export const FLEX_COLUMNS: readonly ColumnKey[] = ['name', 'path', 'content'];
export const FIXED_COLUMNS: readonly ColumnKey[] = ['size', 'date'];
export const HIDEABLE_COLUMNS: readonly ColumnKey[] = ['path', 'content', 'size', 'date'];
export const DEFAULT_WIDTHS: Readonly<ColumnWidths> = { name: 320, path: 300, content: 280, size: 90, date: 140 };
export const MIN_COLUMN_PX = 60;

export const WIDTHS_KEY = 'sorvik_result_cols_v2';
export const HIDDEN_KEY = 'sorvik_result_hidden_cols';

/** The pair of sort keys a header click alternates between; Content always picks best match. */
export const HEADER_SORTS: Readonly<Record<ColumnKey, readonly string[]>> = {
  name: ['name_asc', 'name_desc'],
  path: ['path_asc', 'path_desc'],
  content: ['relevance'],
  size: ['size_desc', 'size_asc'],
  date: ['mtime_desc', 'mtime_asc'],
};

function readJson(key: string): unknown {
  try {
    const raw = globalThis.localStorage?.getItem(key);
    return raw == null ? undefined : JSON.parse(raw);
  } catch {
    return null;
  }
}

function writeJson(key: string, value: unknown): void {
  try {
    globalThis.localStorage?.setItem(key, JSON.stringify(value));
  } catch {
    // The change stays in effect for this page's life.
  }
}

export function loadWidths(): ColumnWidths {
  const stored = readJson(WIDTHS_KEY) ?? {};
  const widths = { ...DEFAULT_WIDTHS };
  if (typeof stored !== 'object' || stored === null || Array.isArray(stored)) return widths;
  for (const key of COLUMN_KEYS) {
    const v = (stored as Record<string, unknown>)[key];
    if (typeof v === 'number' && Number.isFinite(v) && v > 0) widths[key] = v;
  }
  return widths;
}

export function loadHidden(): Set<ColumnKey> {
  const stored = readJson(HIDDEN_KEY) ?? [];
  if (!Array.isArray(stored)) return new Set();
  return new Set(stored.filter((k): k is ColumnKey => HIDEABLE_COLUMNS.includes(k as ColumnKey)));
}

export const saveWidths = (w: ColumnWidths): void => writeJson(WIDTHS_KEY, w);
export const saveHidden = (h: ReadonlySet<ColumnKey>): void => writeJson(HIDDEN_KEY, [...h]);

export function gridTemplate(widths: ColumnWidths, hidden: ReadonlySet<ColumnKey>): string {
  const flex = FLEX_COLUMNS.filter((k) => !hidden.has(k)).map((k) => `minmax(${MIN_COLUMN_PX}px, ${widths[k]}fr)`);
  const fixed = FIXED_COLUMNS.filter((k) => !hidden.has(k)).map((k) => `${widths[k]}px`);
  return [...flex, ...fixed].join(' ');
}

/** What a resize drag starts from. */
export interface ResizeStart {
  key: ColumnKey;
  widths: ColumnWidths;
  /** Pixel widths of the three flexible header cells, 0 for a hidden one. */
  flexPx: Record<'name' | 'path' | 'content', number>;
  hidden: ReadonlySet<ColumnKey>;
}

/** The widths after moving the pointer dx pixels since the drag began. */
export function resizedWidths(start: ResizeStart, dx: number): ColumnWidths {
  const { key, widths } = start;
  if (FIXED_COLUMNS.includes(key)) return { ...widths, [key]: Math.max(MIN_COLUMN_PX, widths[key] + dx) };
  const flexKey = key as 'name' | 'path' | 'content';
  const others = FLEX_COLUMNS.filter((k) => k !== key && !start.hidden.has(k));
  const otherWeight = others.reduce((sum, k) => sum + widths[k], 0);
  // A lone flexible column already takes all the free space; a weight of 0 would collapse it.
  if (otherWeight <= 0) return { ...widths };
  const desired = Math.max(MIN_COLUMN_PX, start.flexPx[flexKey] + dx);
  const totalPx = start.flexPx.name + start.flexPx.path + start.flexPx.content;
  const weight = (desired * otherWeight) / Math.max(1, totalPx - desired);
  return { ...widths, [key]: weight };
}

/** The sort key a click on a header cell chooses. */
export function headerClickSort(key: ColumnKey, current: string): string {
  const pair = HEADER_SORTS[key];
  return pair.length > 1 && current === pair[0] ? pair[1] : pair[0];
}

/** Whether the column shows as sorted, and its arrow (" ▲", " ▼" or ""). */
export function sortMark(key: ColumnKey, current: string): { sorted: boolean; arrow: string } {
  const pair = HEADER_SORTS[key];
  if (!pair.includes(current)) return { sorted: false, arrow: '' };
  if (pair.length === 1) return { sorted: true, arrow: '' };
  return { sorted: true, arrow: current.endsWith('_asc') ? ' ▲' : ' ▼' };
}
