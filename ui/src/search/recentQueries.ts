// Recent queries of the search box (kept in local storage, ranked by use and age) and
// the small rules of when the box hands its text on.

export interface RecentQuery {
  q: string;
  count: number;
  ts: number;
}

export const RECENT_KEY = 'sorvik_recent_queries_v2';
export const OLD_RECENT_KEY = 'sorvik_recent_queries';
export const MAX_RECENT = 30;
export const MAX_SUGGESTIONS = 8;
export const RECORD_DELAY_MS = 1500;
const DAY_MS = 86_400_000;

function storage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

/** Use count plus a bonus that halves about every five days of age. */
export function recentScore(e: RecentQuery, now: number = Date.now()): number {
  const ageDays = (now - e.ts) / DAY_MS;
  return e.count + 2 * Math.exp(-ageDays / 7);
}

function isEntry(v: unknown): v is RecentQuery {
  if (typeof v !== 'object' || v === null) return false;
  const r = v as Record<string, unknown>;
  return typeof r.q === 'string' && typeof r.count === 'number' && typeof r.ts === 'number';
}

/** The stored list (or the converted older one); any failure gives an empty list. */
export function loadRecentQueries(now: number = Date.now()): RecentQuery[] {
  try {
    const s = storage();
    if (!s) return [];
    const cur: unknown = JSON.parse(s.getItem(RECENT_KEY) ?? 'null');
    if (Array.isArray(cur)) return cur.filter(isEntry).slice(0, MAX_RECENT);
    const old: unknown = JSON.parse(s.getItem(OLD_RECENT_KEY) ?? 'null');
    if (!Array.isArray(old)) return [];
    return old
      .slice(0, MAX_RECENT)
      .filter((q): q is string => typeof q === 'string')
      .map((q, i) => ({ q, count: 1, ts: now - i * 1000 }));
  } catch {
    return [];
  }
}

/** Counts one more use of a query (trimmed, at least 2 characters) and stores the best 30. */
export function recordRecentQuery(text: string, now: number = Date.now()): void {
  const q = text.trim();
  if (q.length < 2) return;
  const list = loadRecentQueries(now);
  const found = list.find((e) => e.q === q);
  if (found) {
    found.count += 1;
    found.ts = now;
  } else {
    list.push({ q, count: 1, ts: now });
  }
  list.sort((a, b) => recentScore(b, now) - recentScore(a, now));
  try {
    storage()?.setItem(RECENT_KEY, JSON.stringify(list.slice(0, MAX_RECENT)));
  } catch {
    // A full or blocked storage only loses the history.
  }
}

export function clearRecentQueries(): void {
  try {
    const s = storage();
    s?.removeItem(RECENT_KEY);
    s?.removeItem(OLD_RECENT_KEY);
  } catch {
    // Nothing to clear when storage is unavailable.
  }
}

/** Up to 8 suggestions: prefix matches first, then matches elsewhere, never the text itself. */
export function suggestRecent(text: string, list: RecentQuery[]): RecentQuery[] {
  const t = text.trim().toLowerCase();
  if (t === '') return list.slice(0, MAX_SUGGESTIONS);
  const prefix: RecentQuery[] = [];
  const inner: RecentQuery[] = [];
  for (const e of list) {
    const q = e.q.toLowerCase();
    if (q === t) continue;
    if (q.startsWith(t)) prefix.push(e);
    else if (q.includes(t)) inner.push(e);
  }
  return [...prefix, ...inner].slice(0, MAX_SUGGESTIONS);
}

function isJamo(cp: number): boolean {
  return (
    (cp >= 0x1100 && cp <= 0x11ff) ||
    (cp >= 0x3130 && cp <= 0x318f) ||
    (cp >= 0xa960 && cp <= 0xa97f) ||
    (cp >= 0xd7b0 && cp <= 0xd7ff)
  );
}

/** True when the text (trailing white space ignored) ends in a lone Hangul letter. */
export function endsWithJamo(text: string): boolean {
  const s = text.trimEnd();
  if (s.length === 0) return false;
  return isJamo(s.charCodeAt(s.length - 1));
}

/** Pause before the text is handed on: longer while an input method composes, shorter for longer texts. */
export function handOnDelay(text: string, composing: boolean): number {
  if (composing) return 250;
  return text.trim().length < 3 ? 150 : 100;
}
