// The page's query parser: turns the search-box text and the filter-bar state into one
// search request. Filters written in the text (extensions, type keywords, size, date,
// path, files/folders only) become request fields; the rest goes to the native tokenizer.
// Pure: depends only on its inputs (and the current time when none is given).

import type { SearchArgs } from './types';

export const TYPE_BUNDLES: Readonly<Record<string, readonly string[]>> = {
  doc: ['pdf', 'docx', 'doc', 'xlsx', 'xls', 'pptx', 'ppt', 'hwp', 'hwpx', 'txt', 'md', 'csv', 'rtf', 'odt'],
  image: ['jpg', 'jpeg', 'png', 'gif', 'bmp', 'webp', 'heic', 'tif', 'tiff', 'svg', 'psd'],
  video: ['mp4', 'mov', 'avi', 'mkv', 'wmv', 'webm', 'm4v', 'flv'],
  audio: ['mp3', 'wav', 'flac', 'm4a', 'aac', 'ogg', 'wma'],
  archive: ['zip', '7z', 'rar', 'tar', 'gz', 'alz', 'egg', 'bz2', 'xz'],
  exe: ['exe', 'msi', 'bat', 'cmd', 'com', 'ps1'],
};

export const TYPE_KEYWORDS: Readonly<Record<string, string>> = {
  'doc:': 'doc',
  'pic:': 'image',
  'image:': 'image',
  'video:': 'video',
  'audio:': 'audio',
  'zip:': 'archive',
  'archive:': 'archive',
  'exe:': 'exe',
};

const SIZE_UNITS: Readonly<Record<string, number>> = {
  '': 1,
  b: 1,
  kb: 1024,
  mb: 1048576,
  gb: 1073741824,
  tb: 1099511627776,
};

const NAMED_SIZES: Readonly<Record<string, readonly [number, number | null]>> = {
  tiny: [0, 10240],
  small: [10240, 102400],
  medium: [102400, 1048576],
  large: [1048576, 16777216],
  huge: [16777216, 134217728],
  gigantic: [134217728, null],
};

/** What the page hands to `buildSearchArgs`. */
export interface SearchInput {
  query: string;
  now?: Date;
  extFilter?: Iterable<string>;
  mtimeAfter?: number | null;
  sort: string;
  mode: string;
  folderId?: number | null;
  limit?: number;
  offset?: number;
}

/** Filters taken out of the text by `extractFilters`. */
export interface QueryFilters {
  exts: string[];
  onlyDirs?: boolean;
  pathTerms?: string[];
  sizeMin?: number;
  sizeMax?: number;
  mtimeAfter?: number;
  mtimeBefore?: number;
}

type Bounds = Pick<QueryFilters, 'sizeMin' | 'sizeMax' | 'mtimeAfter' | 'mtimeBefore'>;

export const MAX_LIMIT = 2000;

const ALNUM = /^[A-Za-z0-9]+$/;
const STAR_EXT = /^\*\.[A-Za-z0-9]+(?:\.[A-Za-z0-9]+)*$/;
const BRACE_EXT = /^\*\.\{([^}]+)\}$/;

function isSeparator(token: string): boolean {
  return token === 'OR' || token === '|';
}

function isNegation(token: string): boolean {
  return token.length > 1 && (token[0] === '-' || token[0] === '!');
}

/** Removes whitespace inside every "*.{...}" so the brace list is one token. */
export function normalizeBraces(text: string): string {
  return text.replace(/\*\.\{[^}]*\}/g, (m) => m.replace(/\s+/g, ''));
}

function cleanItems(items: string[]): string[] {
  return items.map((s) => s.trim()).filter((s) => ALNUM.test(s));
}

/** The extensions an extension token stands for, or null when it is none. */
export function extensionTokenList(token: string): string[] | null {
  const l = token.toLowerCase();
  const bundle = TYPE_KEYWORDS[l];
  if (bundle !== undefined && Object.prototype.hasOwnProperty.call(TYPE_KEYWORDS, l)) {
    return [...TYPE_BUNDLES[bundle]];
  }
  let list: string[] = [];
  if (STAR_EXT.test(l)) {
    const runs = l.slice(2).split('.');
    list = [runs[runs.length - 1]];
  } else {
    const brace = BRACE_EXT.exec(l);
    if (brace) list = cleanItems(brace[1].split(','));
    else if (l.startsWith('ext:') && l.length > 4) list = cleanItems(l.slice(4).split(';'));
  }
  return list.length > 0 ? list : null;
}

function extForm(list: string[]): string {
  return 'ext:' + [...new Set(list)].join(';');
}

const SCOPE_TOKEN = /-?(?:[A-Za-z]+:)?"[^"]*"?|\S+/g;
const PLAIN_TOKEN = /-?"[^"]*"?|\S+/g;

export interface ScopeResult {
  query: string;
  scoped: boolean;
}

/** Step 1: leaves extension terms of OR groups in the text so they bind to their own group. */
export function scopeExtensionGroups(text: string): ScopeResult {
  const original = normalizeBraces(text).match(SCOPE_TOKEN) ?? [];
  let changed = false;
  const tokens = original.map((tok) => {
    if (!isNegation(tok)) return tok;
    const list = extensionTokenList(tok.slice(1));
    if (!list) return tok;
    changed = true;
    return '-' + extForm(list);
  });

  const groups: { words: number; exts: number }[] = [{ words: 0, exts: 0 }];
  let hasSeparator = false;
  for (const tok of tokens) {
    if (isSeparator(tok)) {
      hasSeparator = true;
      groups.push({ words: 0, exts: 0 });
    } else if (isNegation(tok)) {
      continue;
    } else if (extensionTokenList(tok)) {
      groups[groups.length - 1].exts++;
    } else {
      groups[groups.length - 1].words++;
    }
  }
  const nonEmpty = groups.filter((g) => g.words + g.exts > 0);
  if (!hasSeparator || !nonEmpty.some((g) => g.exts > 0)) {
    return { query: changed ? tokens.join(' ') : text, scoped: false };
  }
  const rewritten = tokens.map((tok) => {
    if (isNegation(tok)) return tok;
    const list = extensionTokenList(tok);
    return list ? extForm(list) : tok;
  });
  return { query: rewritten.join(' '), scoped: nonEmpty.some((g) => g.words > 0) };
}

export interface WildcardResult {
  stripped: string;
  exts: string[];
}

/** Step 2: takes "*.ext" and "*.{a,b}" pieces out and turns the "*" wildcard into "%". */
export function extractWildcardExtensions(text: string): WildcardResult {
  const pieces = normalizeBraces(text).split(/\s+/).filter((p) => p.length > 0);
  const hasSeparator = pieces.some(isSeparator);
  const exts: string[] = [];
  const kept: string[] = [];
  for (const piece of pieces) {
    const brace = BRACE_EXT.exec(piece);
    if (brace) {
      for (const item of brace[1].split(',')) {
        const e = item.trim().toLowerCase();
        if (ALNUM.test(e)) exts.push(e);
      }
      continue;
    }
    if (!hasSeparator && STAR_EXT.test(piece)) {
      const runs = piece.slice(2).split('.');
      exts.push(runs[runs.length - 1].toLowerCase());
      continue;
    }
    if (piece.toLowerCase().startsWith('path:')) {
      kept.push(piece);
      continue;
    }
    kept.push(piece.replace(/\*/g, '%'));
  }
  return { stripped: kept.join(' '), exts };
}

/** Splits text into filter tokens; a quote without a partner is dropped and splits the word. */
export function filterTokens(text: string): string[] {
  const tokens: string[] = [];
  let cur = '';
  let i = 0;
  const flush = () => {
    if (cur.length > 0) tokens.push(cur);
    cur = '';
  };
  while (i < text.length) {
    const ch = text[i];
    if (/\s/.test(ch)) {
      flush();
      i++;
    } else if (ch === '"') {
      const close = text.indexOf('"', i + 1);
      if (close < 0) {
        flush();
        i++;
      } else {
        cur += text.slice(i, close + 1);
        i = close + 1;
      }
    } else {
      cur += ch;
      i++;
    }
  }
  flush();
  return tokens;
}

const SIZE_VALUE = /^(\d+(?:\.\d+)?)(b|kb|mb|gb|tb)?$/;

/** A size written as digits with an optional fraction and unit, in bytes; null when malformed. */
export function parseSizeValue(text: string): number | null {
  const m = SIZE_VALUE.exec(text);
  if (!m) return null;
  return Math.floor(parseFloat(m[1]) * SIZE_UNITS[m[2] ?? ''] + 0.5);
}

const OPERATORS = ['>=', '<=', '>', '<', '='] as const;

function splitOperator(value: string): [string, string] {
  for (const op of OPERATORS) {
    if (value.startsWith(op)) return [op, value.slice(op.length)];
  }
  return ['', value];
}

/** Bounds of a "size:" value (already lower-case), or null when it does not parse. */
export function parseSizeFilter(value: string): Bounds | null {
  if (value === 'empty') return { sizeMin: 0, sizeMax: 0 };
  if (Object.prototype.hasOwnProperty.call(NAMED_SIZES, value)) {
    const [low, high] = NAMED_SIZES[value];
    return high === null ? { sizeMin: low + 1 } : { sizeMin: low + 1, sizeMax: high };
  }
  const parts = value.split('..');
  if (parts.length === 2) {
    const a = parseSizeValue(parts[0]);
    const b = parseSizeValue(parts[1]);
    if (a === null || b === null || a > b) return null;
    return { sizeMin: a, sizeMax: b };
  }
  const [op, rest] = splitOperator(value);
  const n = parseSizeValue(rest);
  if (n === null) return null;
  switch (op) {
    case '>':
      return { sizeMin: n + 1 };
    case '>=':
      return { sizeMin: n };
    case '<':
      return n === 0 ? null : { sizeMax: n - 1 };
    case '<=':
      return { sizeMax: n };
    default:
      return { sizeMin: n, sizeMax: n };
  }
}

function unixSeconds(d: Date): number {
  return Math.floor(d.getTime() / 1000);
}

function localMidnight(y: number, m: number, d: number): number {
  return unixSeconds(new Date(y, m, d, 0, 0, 0, 0));
}

function daysInMonth(year: number, month1: number): number {
  return new Date(year, month1, 0).getDate();
}

const DATE_PERIOD = /^(\d{4})(?:-(\d{1,2})(?:-(\d{1,2}))?)?$/;

/** The half-open interval [start, end) in Unix seconds of a named or written period. */
export function parsePeriod(text: string, now: Date): [number, number] | null {
  const y = now.getFullYear();
  const mo = now.getMonth();
  const d = now.getDate();
  switch (text) {
    case 'today':
      return [localMidnight(y, mo, d), localMidnight(y, mo, d + 1)];
    case 'yesterday':
      return [localMidnight(y, mo, d - 1), localMidnight(y, mo, d)];
    case 'thisweek': {
      const back = (now.getDay() + 6) % 7;
      return [localMidnight(y, mo, d - back), localMidnight(y, mo, d - back + 7)];
    }
    case 'thismonth':
      return [localMidnight(y, mo, 1), localMidnight(y, mo + 1, 1)];
    case 'thisyear':
      return [localMidnight(y, 0, 1), localMidnight(y + 1, 0, 1)];
  }
  const m = DATE_PERIOD.exec(text);
  if (!m) return null;
  const year = Number(m[1]);
  if (m[2] === undefined) return [localMidnight(year, 0, 1), localMidnight(year + 1, 0, 1)];
  const month = Number(m[2]);
  if (month < 1 || month > 12) return null;
  if (m[3] === undefined) return [localMidnight(year, month - 1, 1), localMidnight(year, month, 1)];
  const day = Number(m[3]);
  if (day < 1 || day > daysInMonth(year, month)) return null;
  return [localMidnight(year, month - 1, day), localMidnight(year, month - 1, day + 1)];
}

/** Bounds of a "dm:" value (already lower-case), or null when it does not parse. */
export function parseDateFilter(value: string, now: Date): Bounds | null {
  const parts = value.split('..');
  if (parts.length === 2) {
    const a = parsePeriod(parts[0], now);
    const b = parsePeriod(parts[1], now);
    if (!a || !b || !(a[0] < b[1])) return null;
    return { mtimeAfter: a[0], mtimeBefore: b[1] };
  }
  const [op, rest] = splitOperator(value);
  const p = parsePeriod(rest, now);
  if (!p) return null;
  const [start, end] = p;
  switch (op) {
    case '>':
      return { mtimeAfter: end };
    case '>=':
      return { mtimeAfter: start };
    case '<':
      return { mtimeBefore: start };
    case '<=':
      return { mtimeBefore: end };
    default:
      return { mtimeAfter: start, mtimeBefore: end };
  }
}

function maxDefined(a: number | undefined, b: number | undefined): number | undefined {
  if (a === undefined) return b;
  if (b === undefined) return a;
  return Math.max(a, b);
}

function minDefined(a: number | undefined, b: number | undefined): number | undefined {
  if (a === undefined) return b;
  if (b === undefined) return a;
  return Math.min(a, b);
}

/** Intersects new bounds with those already found. */
export function mergeBounds(f: QueryFilters, b: Bounds): void {
  f.sizeMin = maxDefined(f.sizeMin, b.sizeMin);
  f.sizeMax = minDefined(f.sizeMax, b.sizeMax);
  f.mtimeAfter = maxDefined(f.mtimeAfter, b.mtimeAfter);
  f.mtimeBefore = minDefined(f.mtimeBefore, b.mtimeBefore);
}

export interface FilterResult {
  stripped: string;
  f: QueryFilters;
}

const KEYED_FILTER = /^(ext|size|dm|datemodified|path):([\s\S]+)$/i;

/** Step 3 for one key:value token: true when the token was taken out as a filter. */
function applyKeyedFilter(key: string, value: string, f: QueryFilters, now: Date, scoped: boolean): boolean {
  switch (key) {
    case 'path': {
      let v = value;
      if (v.startsWith('"')) v = v.slice(1);
      if (v.endsWith('"')) v = v.slice(0, -1);
      v = v.replace(/[*%]/g, '');
      if (v.length === 0) return false;
      f.pathTerms = [...(f.pathTerms ?? []), v];
      return true;
    }
    case 'ext': {
      if (scoped) return false;
      const items = value.split(';').filter((s) => ALNUM.test(s));
      if (items.length === 0) return false;
      f.exts.push(...items);
      return true;
    }
    case 'size': {
      const b = parseSizeFilter(value);
      if (!b) return false;
      mergeBounds(f, b);
      return true;
    }
    default: {
      const b = parseDateFilter(value, now);
      if (!b) return false;
      mergeBounds(f, b);
      return true;
    }
  }
}

/** Step 3: takes keywords and key:value filters out of the text. */
export function extractFilters(text: string, now: Date, scoped: boolean): FilterResult {
  const f: QueryFilters = { exts: [] };
  const kept: string[] = [];
  for (const t of filterTokens(text)) {
    const l = t.toLowerCase();
    if (t.length > 1 && t[0] === '!') {
      kept.push('-' + t.slice(1));
      continue;
    }
    if (Object.prototype.hasOwnProperty.call(TYPE_KEYWORDS, l)) {
      f.exts.push(...TYPE_BUNDLES[TYPE_KEYWORDS[l]]);
      continue;
    }
    if (l === 'file:' || l === 'folder:') {
      f.onlyDirs = l === 'folder:';
      continue;
    }
    const keyed = KEYED_FILTER.exec(t);
    if (keyed && applyKeyedFilter(keyed[1].toLowerCase(), keyed[2].toLowerCase(), f, now, scoped)) continue;
    kept.push(t);
  }
  return { stripped: kept.join(' '), f };
}

function onlyNegations(tokens: string[]): boolean {
  return tokens.length > 0 && tokens.every((t) => isSeparator(t) || (t.length >= 2 && t[0] === '-'));
}

/** The whole parser: search-box text plus filter-bar state to the request record. */
export function buildSearchArgs(input: SearchInput): SearchArgs {
  const now = input.now ?? new Date();
  const r1 = scopeExtensionGroups(input.query);
  const r2 = extractWildcardExtensions(r1.query);
  const r3 = extractFilters(r2.stripped, now, r1.scoped);
  const f = r3.f;

  const exts = [...new Set([...(input.extFilter ?? []), ...r2.exts, ...f.exts])];
  const mtimeAfter = maxDefined(input.mtimeAfter ?? undefined, f.mtimeAfter);
  const hasFilters =
    exts.length > 0 ||
    mtimeAfter !== undefined ||
    f.mtimeBefore !== undefined ||
    f.sizeMin !== undefined ||
    f.sizeMax !== undefined ||
    f.onlyDirs !== undefined ||
    f.pathTerms !== undefined;

  const tokens = r3.stripped.match(PLAIN_TOKEN) ?? [];
  let query: string;
  if (hasFilters && onlyNegations(tokens)) {
    query = ['%', ...tokens.filter((t) => !isSeparator(t))].join(' ');
  } else if (r3.stripped.length > 0) {
    query = r3.stripped;
  } else {
    query = hasFilters ? '%' : '';
  }

  const args: SearchArgs = {
    query,
    sort: input.sort,
    mode: input.mode,
    folder_id: input.folderId ?? null,
  };
  if (input.limit !== undefined) args.limit = Math.min(input.limit, MAX_LIMIT);
  if (input.offset !== undefined) args.offset = input.offset;
  if (exts.length > 0) args.ext_filter = exts;
  if (mtimeAfter !== undefined) args.mtime_after = mtimeAfter;
  if (f.mtimeBefore !== undefined) args.mtime_before = f.mtimeBefore;
  if (f.sizeMin !== undefined) args.size_min = f.sizeMin;
  if (f.sizeMax !== undefined) args.size_max = f.sizeMax;
  if (f.onlyDirs !== undefined) args.only_dirs = f.onlyDirs;
  if (f.pathTerms !== undefined) args.path_terms = f.pathTerms;
  return args;
}
