// The search controller: owns the current search. It builds the request, pages through
// long results, counts the total, fetches snippets for rendered rows in batches, serves
// repeated first pages from a short-lived cache, refreshes when the index changes, re-runs
// the search while indexing adds files, and drops answers a newer search has overtaken.
// Framework-free: the page's main component feeds it inputs and renders its state.

import { LruCache } from './lruCache';
import { buildSearchArgs, MAX_LIMIT } from './queryParser';
import { dateWindowStart, effectiveSort } from './filterState';
import { sortLocally } from '../results/cells';
import type { Hit, SearchArgs } from './types';

export const PAGE_SIZE = 300;
export const COUNT_DELAY_MS = 400;
export const SNIPPET_BATCH_MS = 50;
export const REFRESH_DELAY_MS = 300;
export const RESEARCH_THRESHOLD = 500;
export const RESEARCH_DELAY_MS = 600;
export const CACHE_SIZE = 20;
export const CACHE_TTL_MS = 5000;

/** The native commands the controller sends. */
export interface SearchCommands {
  search(args: SearchArgs): Promise<Hit[]>;
  searchCount(args: SearchArgs): Promise<number>;
  searchSnippets(ids: number[], query: string): Promise<Map<number, string>>;
}

export interface ControllerDeps {
  commands: SearchCommands;
  reportError(context: string, error: unknown, quiet?: boolean): void;
  isNasExpired(error: unknown): boolean;
  /** Empties caches owned elsewhere (the preview cache). */
  clearOtherCaches?(): void;
  nowMs?(): number;
}

/** What starts a search when it changes. */
export interface SearchInputs {
  query: string;
  sort: string;
  mode: string;
  folderId: number | null;
  extFilter: ReadonlySet<string>;
  datePreset: string;
  favoritesMode: boolean;
  favorites: Hit[];
}

export interface IndexingInfo {
  running: boolean;
  scanned: number | null;
}

export interface SearchState {
  hits: Hit[];
  hasMore: boolean;
  total: number | null;
  loading: boolean;
  loadingMore: boolean;
  activeIndex: number;
  /** Query text of the answer on screen. */
  shownQuery: string;
}

interface CacheEntry {
  hits: Hit[];
  at: number;
}

interface RunningSearch {
  cancelled: boolean;
  timer: ReturnType<typeof setTimeout> | null;
}

export function searchIdentity(inp: SearchInputs): string {
  return JSON.stringify([inp.query, inp.sort, inp.mode, inp.folderId, [...inp.extFilter].sort(), inp.datePreset]);
}

/** Cache key: the scope and every field of the request; absent fields add nothing. */
export function resultCacheKey(scope: string, a: SearchArgs): string {
  const parts = [
    scope,
    a.query,
    a.sort ?? '',
    a.mode ?? '',
    a.folder_id == null ? 'null' : String(a.folder_id),
    a.limit ?? '',
    a.offset ?? '',
    a.ext_filter ? [...a.ext_filter].sort().join(',') : '',
    a.mtime_after ?? '',
    a.mtime_before ?? '',
    a.size_min ?? '',
    a.size_max ?? '',
    a.only_dirs ?? '',
    a.path_terms ? a.path_terms.join('\u0000') : '',
  ];
  return JSON.stringify(parts);
}

/** A refresh keeps rows scrolled to beyond the fresh first page, without showing one twice. */
export function mergeRefreshed(shown: Hit[], fresh: Hit[], full: boolean, dateBound: number | null): Hit[] {
  if (!full || shown.length <= fresh.length) return fresh;
  const ids = new Set(fresh.map((h) => h.id));
  const rest = shown
    .slice(fresh.length)
    .filter((h) => !ids.has(h.id) && (dateBound == null || h.mtime >= dateBound));
  return [...fresh, ...rest];
}

function sameInputs(a: SearchInputs, b: SearchInputs): boolean {
  return (
    a.query === b.query &&
    a.sort === b.sort &&
    a.mode === b.mode &&
    a.folderId === b.folderId &&
    a.datePreset === b.datePreset &&
    a.favoritesMode === b.favoritesMode &&
    a.favorites === b.favorites &&
    [...a.extFilter].sort().join('\n') === [...b.extFilter].sort().join('\n')
  );
}

const EMPTY_INPUTS: SearchInputs = {
  query: '',
  sort: 'relevance',
  mode: 'all',
  folderId: null,
  extFilter: new Set(),
  datePreset: 'all',
  favoritesMode: false,
  favorites: [],
};

export class SearchController {
  private deps: ControllerDeps;
  private state: SearchState = {
    hits: [],
    hasMore: false,
    total: null,
    loading: false,
    loadingMore: false,
    activeIndex: 0,
    shownQuery: '',
  };
  private listeners = new Set<() => void>();
  private inputs: SearchInputs = EMPTY_INPUTS;
  private started = false;

  private generation = 0;
  private current: RunningSearch | null = null;
  private researchCounter = 0;
  private shownIdentity = '';
  private snippetQuery = '%';
  private dateBound: number | null = null;
  private scannedMark = 0;
  private asked = new Set<number>();
  private waiting = new Set<number>();
  private batchTimer: ReturnType<typeof setTimeout> | null = null;
  private refreshTimer: ReturnType<typeof setTimeout> | null = null;
  private researchTimer: ReturnType<typeof setTimeout> | null = null;
  private indexing: IndexingInfo = { running: false, scanned: null };
  private cacheScope = '';
  readonly resultCache = new LruCache<string, CacheEntry>(CACHE_SIZE);

  constructor(deps: ControllerDeps) {
    this.deps = deps;
  }

  // ---- observation ----

  getState = (): SearchState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private set(patch: Partial<SearchState>): void {
    this.state = { ...this.state, ...patch };
    for (const l of this.listeners) l();
  }

  private now(): number {
    return this.deps.nowMs ? this.deps.nowMs() : Date.now();
  }

  // ---- inputs ----

  /** Hands in the current inputs; a change (or the first call) starts a search. */
  setInputs(inputs: SearchInputs): void {
    const changed = !this.started || !sameInputs(inputs, this.inputs);
    const queryChanged = inputs.query !== this.inputs.query;
    this.inputs = inputs;
    this.started = true;
    if (changed) this.startSearch();
    if (queryChanged) this.considerResearch();
  }

  setActiveIndex(index: number): void {
    if (index !== this.state.activeIndex) this.set({ activeIndex: index });
  }

  /** Indexing display changes: a running job re-runs the search as files are added. */
  setIndexing(info: IndexingInfo): void {
    this.indexing = info;
    this.considerResearch();
  }

  /** Index or settings changed: caches go now, the search re-runs 300 ms after the last call. */
  refresh(): void {
    this.clearCaches();
    if (this.refreshTimer) clearTimeout(this.refreshTimer);
    this.refreshTimer = setTimeout(() => {
      this.refreshTimer = null;
      this.startSearch();
    }, REFRESH_DELAY_MS);
  }

  /** Takes rows out of the list on screen (files moved away or gone). */
  removeHits(gone: (hit: Hit) => boolean): void {
    const hits = this.state.hits.filter((h) => !gone(h));
    if (hits.length !== this.state.hits.length) this.set({ hits });
  }

  /** Gives one row on screen a new path (a rename). */
  replaceHitPath(id: number, path: string): void {
    this.set({ hits: this.state.hits.map((h) => (h.id === id ? { ...h, path } : h)) });
  }

  /** The current request without paging, for exporting the whole result list. */
  exportArgs(): SearchArgs {
    const args = this.requestFor(0, 0, dateWindowStart(this.inputs.datePreset, this.now()));
    delete args.limit;
    delete args.offset;
    return args;
  }

  clearCaches(): void {
    this.resultCache.clear();
    this.deps.clearOtherCaches?.();
  }

  setCacheScope(user: string): void {
    if (user !== this.cacheScope) this.resultCache.clear();
    this.cacheScope = user;
  }

  dispose(): void {
    for (const t of [this.batchTimer, this.refreshTimer, this.researchTimer, this.current?.timer ?? null]) {
      if (t) clearTimeout(t);
    }
    this.batchTimer = this.refreshTimer = this.researchTimer = null;
    if (this.current) this.current.cancelled = true;
    this.generation++;
    // A component mounted again hands in its inputs anew; that must start a search.
    this.started = false;
  }

  // ---- first page ----

  private newGeneration(): void {
    this.generation++;
    this.asked.clear();
    this.waiting.clear();
    if (this.batchTimer) clearTimeout(this.batchTimer);
    this.batchTimer = null;
  }

  private requestFor(limit: number, offset: number, bound: number | null): SearchArgs {
    const inp = this.inputs;
    return buildSearchArgs({
      query: inp.query,
      now: new Date(this.now()),
      sort: effectiveSort(inp.sort, inp.query),
      mode: inp.mode,
      folderId: inp.folderId,
      extFilter: inp.extFilter,
      mtimeAfter: bound,
      limit,
      offset,
    });
  }

  private startSearch(): void {
    if (this.current) {
      this.current.cancelled = true;
      if (this.current.timer) clearTimeout(this.current.timer);
    }
    const search: RunningSearch = { cancelled: false, timer: null };
    this.current = search;
    this.newGeneration();
    this.set({ loadingMore: false, total: null });
    const inp = this.inputs;

    if (inp.favoritesMode) {
      this.snippetQuery = '%';
      this.shownIdentity = '';
      this.set({
        hits: sortLocally(inp.favorites, inp.sort),
        shownQuery: '',
        hasMore: false,
        loading: false,
        activeIndex: 0,
      });
      return;
    }
    if (inp.query.trim().length === 1) {
      this.shownIdentity = '';
      this.set({ hits: [], shownQuery: '', hasMore: false, loading: false });
      return;
    }

    this.scannedMark = this.indexing.scanned ?? 0;
    const identity = searchIdentity(inp);
    const refresh = identity === this.shownIdentity;
    const bound = dateWindowStart(inp.datePreset, this.now());
    const args = this.requestFor(refresh ? Math.max(PAGE_SIZE, this.state.hits.length) : PAGE_SIZE, 0, bound);
    const pageLimit = args.limit ?? PAGE_SIZE;
    this.dateBound = bound;
    this.snippetQuery = args.query === '' ? '%' : args.query;
    const gen = this.generation;
    const key = resultCacheKey(this.cacheScope, args);

    const cached = this.resultCache.get(key);
    if (cached && this.now() - cached.at < CACHE_TTL_MS) {
      this.applyFirstPage(cached.hits, args, identity, pageLimit, refresh, true);
      this.set({ loading: false });
      this.countStep(cached.hits.length, pageLimit, args, search, gen);
      return;
    }

    this.set({ loading: true });
    search.timer = setTimeout(() => {
      search.timer = null;
      this.deps.commands.search(args).then(
        (answer) => {
          if (search.cancelled || gen !== this.generation) {
            if (!search.cancelled) this.set({ loading: false });
            return;
          }
          this.applyFirstPage(answer, args, identity, pageLimit, refresh, false);
          this.resultCache.set(key, { hits: answer, at: this.now() });
          this.set({ loading: false });
          this.countStep(answer.length, pageLimit, args, search, gen);
        },
        (err) => {
          if (search.cancelled) return;
          if (gen === this.generation) this.deps.reportError('Search failed', err);
          this.set({ loading: false });
        },
      );
    }, 0);
  }

  private applyFirstPage(
    answer: Hit[],
    args: SearchArgs,
    identity: string,
    pageLimit: number,
    refresh: boolean,
    fromCache: boolean,
  ): void {
    const sameText = this.state.shownQuery === args.query;
    const shown = this.state.hits;
    this.shownIdentity = identity;
    const full = answer.length >= pageLimit;
    let list: Hit[];
    if (fromCache) {
      list = refresh ? mergeRefreshed(shown, answer, full, this.dateBound) : answer;
    } else if (!sameText) {
      list = answer;
    } else {
      list = this.carrySnippets(shown, answer);
      if (refresh) list = mergeRefreshed(shown, list, full, this.dateBound);
    }
    const patch: Partial<SearchState> = { hits: list, hasMore: full, shownQuery: args.query };
    if ((!fromCache && !sameText) || (fromCache && !refresh)) patch.activeIndex = 0;
    this.set(patch);
  }

  /** Rows without a snippet take the one already shown for the same id. */
  private carrySnippets(shown: Hit[], answer: Hit[]): Hit[] {
    const known = new Map<number, string>();
    for (const h of shown) if (h.snippet) known.set(h.id, h.snippet);
    return answer.map((h) => {
      if (h.snippet) return h;
      const s = known.get(h.id);
      if (!s) return h;
      this.asked.add(h.id);
      return { ...h, snippet: s };
    });
  }

  private countStep(n: number, pageLimit: number, args: SearchArgs, search: RunningSearch, gen: number): void {
    if (n < pageLimit) return;
    const current = () => !search.cancelled && gen === this.generation;
    setTimeout(() => {
      if (!current()) return;
      this.deps.commands.searchCount(args).then(
        (total) => {
          if (current()) this.set({ total });
        },
        () => undefined,
      );
    }, COUNT_DELAY_MS);
  }

  // ---- further pages ----

  loadMore = (): void => {
    const s = this.state;
    if (this.inputs.query.trim().length === 1 || s.loadingMore || !s.hasMore || s.loading) return;
    const gen = this.generation;
    const args = this.requestFor(PAGE_SIZE, s.hits.length, this.dateBound);
    this.set({ loadingMore: true });
    this.deps.commands.search(args).then(
      (page) => {
        if (gen !== this.generation) return;
        this.set({ hits: [...this.state.hits, ...page], hasMore: page.length >= PAGE_SIZE, loadingMore: false });
      },
      (err) => {
        if (gen !== this.generation) return;
        this.deps.reportError("Couldn't load more", err);
        this.set({ hasMore: false, loadingMore: false });
      },
    );
  };

  // ---- snippets ----

  requestSnippet = (id: number): void => {
    if (this.asked.has(id) || this.waiting.has(id)) return;
    this.waiting.add(id);
    if (this.batchTimer) return;
    this.batchTimer = setTimeout(() => this.sendSnippetBatch(), SNIPPET_BATCH_MS);
  };

  private sendSnippetBatch(): void {
    this.batchTimer = null;
    const ids = [...this.waiting];
    this.waiting.clear();
    for (const id of ids) this.asked.add(id);
    if (this.snippetQuery === '%' || ids.length === 0) return;
    const gen = this.generation;
    this.deps.commands.searchSnippets(ids, this.snippetQuery).then(
      (answer) => {
        if (gen !== this.generation) return;
        for (const id of ids) if (!answer.get(id)) this.asked.delete(id);
        if (answer.size === 0) return;
        this.set({
          hits: this.state.hits.map((h) => {
            const s = answer.get(h.id);
            return s ? { ...h, snippet: s } : h;
          }),
        });
      },
      (err) => {
        if (this.deps.isNasExpired(err)) this.deps.reportError('', err, true);
        if (gen !== this.generation) return;
        for (const id of ids) this.asked.delete(id);
      },
    );
  }

  // ---- re-search while indexing ----

  private researchWanted(): boolean {
    const { running, scanned } = this.indexing;
    return (
      this.inputs.query.trim().length !== 1 &&
      !this.inputs.favoritesMode &&
      running &&
      scanned !== null &&
      scanned - this.scannedMark >= RESEARCH_THRESHOLD
    );
  }

  private considerResearch(): void {
    if (this.researchTimer || !this.started || !this.researchWanted()) return;
    this.researchTimer = setTimeout(() => {
      this.researchTimer = null;
      if (this.researchWanted()) this.research();
    }, RESEARCH_DELAY_MS);
  }

  private research(): void {
    this.scannedMark = this.indexing.scanned ?? 0;
    const gen = this.generation;
    const rc = ++this.researchCounter;
    const bound = dateWindowStart(this.inputs.datePreset, this.now());
    this.dateBound = bound;
    const identity = searchIdentity(this.inputs);
    const args = this.requestFor(Math.min(MAX_LIMIT, Math.max(PAGE_SIZE, this.state.hits.length)), 0, bound);
    const pageLimit = args.limit ?? PAGE_SIZE;
    this.deps.commands.search(args).then(
      (answer) => {
        if (gen !== this.generation || rc !== this.researchCounter) return;
        this.newGeneration();
        const newGen = this.generation;
        const full = answer.length >= pageLimit;
        const same = identity === this.shownIdentity;
        this.shownIdentity = identity;
        this.snippetQuery = args.query === '' ? '%' : args.query;
        const hits = same ? mergeRefreshed(this.state.hits, answer, full, bound) : answer;
        const activeIndex = Math.max(0, Math.min(this.state.activeIndex, answer.length - 1));
        const patch: Partial<SearchState> = { hits, hasMore: full, loadingMore: false, shownQuery: args.query, activeIndex };
        if (!full) patch.total = null;
        this.set(patch);
        if (!full) return;
        this.deps.commands.searchCount(args).then(
          (total) => {
            if (newGen === this.generation && rc === this.researchCounter) this.set({ total });
          },
          () => undefined,
        );
      },
      (err) => {
        if (gen !== this.generation || rc !== this.researchCounter) return;
        this.deps.reportError('Re-search failed', err, true);
      },
    );
  }
}
