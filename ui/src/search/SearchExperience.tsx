// The search part of the page's main component: the search box and filter bar in the top
// bar, the result table, the status bar with counts and filter chips, and the state that
// ties them together (filter settings, selection, active row, the search controller).

import { rowKeysApply } from '../actions/shortcuts';
import { forwardRef, useCallback, useEffect, useImperativeHandle, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from 'react';
import { SearchController, type IndexingInfo } from './controller';
import { searchCommands } from './searchCommands';
import { SearchBox, type SearchBoxHandle } from './SearchBox';
import { FilterBar, FilterChips } from './FilterBar';
import {
  availableExtensions,
  DATEFILTER_KEY,
  effectiveSort,
  GROUPBY_KEY,
  loadDatePreset,
  loadGroupBy,
  loadSearchMode,
  SEARCHMODE_KEY,
  writeStored,
} from './filterState';
import { ResultTable, type ResultTableHandle } from '../results/ResultTable';
import type { SelectFlags } from '../results/ResultRow';
import type { GroupBy } from '../results/grouping';
import type { Hit, SearchArgs } from './types';
import { errorKind, errorText, invoke } from '../bridge';
import { formatCount, resultCountText, t } from './texts';
import './search.css';

const ERROR_CONTEXTS: Record<string, () => string> = {
  'Search failed': () => t('검색 실패', 'Search failed'),
  "Couldn't load more": () => t('더 불러오지 못함', "Couldn't load more"),
  'Re-search failed': () => t('재검색 실패', 'Re-search failed'),
};


export interface SearchExperienceProps {
  /** Controls placed in the top bar after the search box (location button) and at its end. */
  topbarMiddle?: ReactNode;
  topbarEnd?: ReactNode;
  /** Shown at the end of the status bar (the version). */
  statusEnd?: ReactNode;
  folderId?: number | null;
  folderLabel?: string | null;
  onClearFolder?(): void;
  favoritesMode?: boolean;
  favorites?: Hit[];
  onLeaveFavorites?(): void;
  indexing?: IndexingInfo;
  copying?: boolean;
  /** True while a dialog, menu or popover owns the keyboard. */
  keyboardBlocked?: boolean;
  /** Rows show their path as a tooltip; off while the row menu is open. */
  rowTooltips?: boolean;
  onOpen?(path: string): void;
  onContextMenu?(e: React.MouseEvent, hit: Hit): void;
  onPreview?(hit: Hit): void;
  /** A new search started (text, sort, mode, folder, types, date or favourites changed). */
  onNewSearch?(): void;
  /** The pointer rests on row `idx` (not while the arrow keys move the active row). */
  onHoverPrefetch?(hit: Hit, idx: number): void;
  /** The page's cache reset also empties the caches kept outside the search (previews). */
  onCacheReset?(): void;
  onDragOut?(paths: string[]): void;
  onCopyResults?(hits: Hit[]): void;
  onSaveSearch?(): void;
  onExport?(format: 'csv' | 'txt'): void;
  reportError?(context: string, error: unknown, quiet?: boolean): void;
  /** Hands out the controller so other parts can refresh, clear caches and set the cache scope. */
  onController?(controller: SearchController): void;
  /** Replaces the status line (the page's own status text and progress displays). */
  statusLine?: ReactNode;
}

/** The search view's settings as a saved search keeps them. */
export interface SearchSettings {
  query: string;
  sort: string;
  searchMode: string;
  groupBy: string;
  dateFilter: string;
  extFilter: string[];
}

/** What the rest of the page reads and changes of the search view. */
export interface SearchViewHandle {
  hits(): Hit[];
  selectedIds(): ReadonlySet<number>;
  activeIndex(): number;
  setSelection(ids: ReadonlySet<number>): void;
  settings(): SearchSettings;
  apply(settings: Partial<SearchSettings>): void;
  clearQuery(): void;
  focusBox(): void;
  exportArgs(): SearchArgs;
}

const NO_FAVORITES: Hit[] = [];
const NOT_INDEXING: IndexingInfo = { running: false, scanned: null };

export const SearchExperience = forwardRef<SearchViewHandle, SearchExperienceProps>(function SearchExperience(props, ref) {
  const favoritesMode = props.favoritesMode ?? false;
  const favorites = props.favorites ?? NO_FAVORITES;
  const folderId = props.folderId ?? null;

  const [query, setQuery] = useState('');
  const [sort, setSort] = useState('relevance');
  const [searchMode, setSearchMode] = useState<string>(loadSearchMode);
  const [dateFilter, setDateFilter] = useState<string>(loadDatePreset);
  const [groupBy, setGroupBy] = useState<GroupBy>(loadGroupBy);
  const [extFilter, setExtFilter] = useState<ReadonlySet<string>>(() => new Set());
  const [selectedIds, setSelectedIds] = useState<ReadonlySet<number>>(() => new Set());
  const [statusText, setStatusText] = useState('');
  const boxRef = useRef<SearchBoxHandle>(null);
  const tableRef = useRef<ResultTableHandle>(null);
  const keyNav = useRef(false);
  const keyNavTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const propsRef = useRef(props);
  propsRef.current = props;

  const reportError = useCallback((context: string, error: unknown, quiet = false) => {
    if (propsRef.current.reportError) {
      propsRef.current.reportError(ERROR_CONTEXTS[context]?.() ?? context, error, quiet);
      return;
    }
    const text = errorText(error);
    const ctx = ERROR_CONTEXTS[context]?.() ?? context;
    setStatusText(ctx ? `${ctx}: ${text}` : text);
  }, []);

  const [controller] = useState(
    () =>
      new SearchController({
        commands: searchCommands,
        reportError: (c, e, q) => reportError(c, e, q),
        isNasExpired: (e) => errorKind(e) === 'auth_expired',
        clearOtherCaches: () => propsRef.current.onCacheReset?.(),
      }),
  );
  useEffect(() => () => controller.dispose(), [controller]);
  const { onController } = props;
  useEffect(() => onController?.(controller), [controller, onController]);

  const state = useSyncExternalStore(controller.subscribe, controller.getState);
  const { hits, hasMore, total, loading, loadingMore } = state;

  // Inputs that start a search.
  useEffect(() => {
    controller.setInputs({ query, sort, mode: searchMode, folderId, extFilter, datePreset: dateFilter, favoritesMode, favorites });
  }, [controller, query, sort, searchMode, folderId, extFilter, dateFilter, favoritesMode, favorites]);

  useEffect(() => controller.setIndexing(props.indexing ?? NOT_INDEXING), [controller, props.indexing]);

  // A new search (not a grouping change or a further page) empties the selection and tells the
  // page, whose preview shows a row of the old list (not at the first render: nothing is shown).
  const firstSearch = useRef(true);
  useEffect(() => {
    setSelectedIds(new Set());
    setStatusText('');
    if (firstSearch.current) {
      firstSearch.current = false;
      return;
    }
    propsRef.current.onNewSearch?.();
  }, [query, sort, searchMode, folderId, extFilter, dateFilter, favoritesMode]);

  // Kept settings are written back whenever they change, and once at start.
  useEffect(() => writeStored(SEARCHMODE_KEY, searchMode), [searchMode]);
  useEffect(() => writeStored(DATEFILTER_KEY, dateFilter), [dateFilter]);
  useEffect(() => writeStored(GROUPBY_KEY, groupBy), [groupBy]);

  const onQueryChange = useCallback((text: string) => {
    setQuery(text);
    if (text.trim() !== '') propsRef.current.onLeaveFavorites?.();
  }, []);

  const shownSort = effectiveSort(sort, query);
  const lastHit = hits.length - 1;
  const activeIndex = Math.max(0, Math.min(state.activeIndex, lastHit));

  const onSelect = useCallback(
    (hit: Hit, idx: number, { toggle, range }: SelectFlags) => {
      const list = controller.getState().hits;
      if (range) {
        const anchor = Math.max(0, Math.min(controller.getState().activeIndex, list.length - 1));
        const ids = (tableRef.current?.rangeIndices(anchor, idx) ?? [idx]).map((i) => list[i].id);
        setSelectedIds((cur) => new Set(toggle ? [...cur, ...ids] : ids));
        return;
      }
      if (toggle) {
        setSelectedIds((cur) => {
          const next = new Set(cur);
          if (next.has(hit.id)) next.delete(hit.id);
          else next.add(hit.id);
          return next;
        });
        controller.setActiveIndex(idx);
        return;
      }
      setSelectedIds(new Set([hit.id]));
      controller.setActiveIndex(idx);
      propsRef.current.onPreview?.(hit);
    },
    [controller],
  );

  const selectAll = useCallback(() => {
    const list = controller.getState().hits;
    setSelectedIds((cur) => (list.length > 0 && list.every((h) => cur.has(h.id)) ? new Set() : new Set(list.map((h) => h.id))));
  }, [controller]);

  const viewState = useRef({ query, sort, searchMode, groupBy, dateFilter, extFilter, selectedIds });
  viewState.current = { query, sort, searchMode, groupBy, dateFilter, extFilter, selectedIds };
  useImperativeHandle(ref, () => ({
    hits: () => controller.getState().hits,
    selectedIds: () => viewState.current.selectedIds,
    activeIndex: () => Math.max(0, Math.min(controller.getState().activeIndex, controller.getState().hits.length - 1)),
    setSelection: (ids) => setSelectedIds(new Set(ids)),
    settings: () => {
      const v = viewState.current;
      return { query: v.query, sort: v.sort, searchMode: v.searchMode, groupBy: v.groupBy, dateFilter: v.dateFilter, extFilter: [...v.extFilter] };
    },
    apply: (next) => {
      if (next.sort !== undefined) setSort(next.sort);
      if (next.searchMode !== undefined) setSearchMode(next.searchMode);
      if (next.groupBy !== undefined) setGroupBy(next.groupBy as GroupBy);
      if (next.dateFilter !== undefined) setDateFilter(next.dateFilter);
      if (next.extFilter !== undefined) setExtFilter(new Set(next.extFilter));
      if (next.query !== undefined) {
        setQuery(next.query);
        boxRef.current?.setValue(next.query);
      }
    },
    clearQuery: () => {
      setQuery('');
      boxRef.current?.setValue('');
    },
    focusBox: () => boxRef.current?.focus(),
    exportArgs: () => controller.exportArgs(),
  }), [controller]);

  // From the search box, ↓ moves into the results: the list takes the focus and the active row
  // is selected; ↑ on the first row goes back to the box.
  const enterResults = useCallback(() => {
    const list = controller.getState().hits;
    if (list.length === 0) return;
    const idx = Math.max(0, Math.min(controller.getState().activeIndex, list.length - 1));
    controller.setActiveIndex(idx);
    setSelectedIds(new Set([list[idx].id]));
    tableRef.current?.scrollToIndex(idx);
    tableRef.current?.focusList();
  }, [controller]);

  // Keys of the list: arrows move the active row, Ctrl+A selects every hit; Ctrl+K focuses the box.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && !e.altKey && e.key.toLowerCase() === 'k') {
        e.preventDefault();
        boxRef.current?.focus();
        return;
      }
      const list = controller.getState().hits;
      if (list.length === 0 || propsRef.current.keyboardBlocked || !rowKeysApply(document.activeElement)) return;
      if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
        if (e.defaultPrevented) return;  // already handled, e.g. ↓ from the box into the list
        e.preventDefault();
        keyNav.current = true;
        if (keyNavTimer.current) clearTimeout(keyNavTimer.current);
        keyNavTimer.current = setTimeout(() => (keyNav.current = false), 1000);
        const from = Math.min(controller.getState().activeIndex, list.length - 1);
        if (e.key === 'ArrowUp' && from === 0 && tableRef.current?.listHasFocus()) {
          boxRef.current?.focus();
          return;
        }
        const next = tableRef.current?.nextIndex(from, e.key === 'ArrowDown' ? 1 : -1) ?? from;
        tableRef.current?.scrollToIndex(next);
        controller.setActiveIndex(next);
        setSelectedIds(new Set([list[next].id]));
        return;
      }
      if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 'a') {
        e.preventDefault();
        setSelectedIds(new Set(list.map((h) => h.id)));
      }
    };
    const onSummon = () => boxRef.current?.focus();
    window.addEventListener('keydown', onKey);
    window.addEventListener('sorvik-summon', onSummon);
    return () => {
      window.removeEventListener('keydown', onKey);
      window.removeEventListener('sorvik-summon', onSummon);
      if (keyNavTimer.current) clearTimeout(keyNavTimer.current);
    };
  }, [controller]);

  const onHover = useCallback(
    (idx: number) => {
      if (keyNav.current) return;
      const hit = controller.getState().hits[idx];
      if (hit) propsRef.current.onHoverPrefetch?.(hit, idx);
    },
    [controller],
  );

  const onOpen = useCallback(
    (path: string) => {
      if (propsRef.current.onOpen) {
        propsRef.current.onOpen(path);
        return;
      }
      invoke('open_path', { path }).then(
        () => controller.clearCaches(),
        (err) => setStatusText(errorText(err)),
      );
    },
    [controller],
  );

  const onDragOut = useCallback(
    (hit: Hit) => {
      const list = controller.getState().hits;
      const paths = selectedIds.has(hit.id)
        ? list.filter((h) => selectedIds.has(h.id) && !h.host).map((h) => h.path)
        : hit.host
          ? []
          : [hit.path];
      if (paths.length === 0) return;
      if (propsRef.current.onDragOut) propsRef.current.onDragOut(paths);
      else invoke('start_file_drag', { paths }).catch(() => undefined);
    },
    [controller, selectedIds],
  );

  // A new function after every change of the list or its paging state, so the table checks
  // the bottom again (a short first page keeps loading until the view is filled).
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const onReachBottom = useMemo(() => () => controller.loadMore(), [controller, hits, hasMore, loading, loadingMore, query]);

  const availableExts = useMemo(() => availableExtensions(hits), [hits]);
  const selectedCount = selectedIds.size;
  const countText = total !== null ? resultCountText(total) : resultCountText(hits.length, hasMore);
  const selectedText =
    selectedCount > 0 ? t(` · ${formatCount(selectedCount)}개 선택`, ` · ${formatCount(selectedCount)} selected`, ` · ${formatCount(selectedCount)} 件選択`) : '';

  return (
    <>
      <header className="topbar">
        <SearchBox ref={boxRef} onQueryChange={onQueryChange} onArrowDown={enterResults} />
        {props.topbarMiddle}
        {!favoritesMode && (
          <FilterBar
            sort={shownSort}
            searchMode={searchMode}
            count={hits.length}
            hasMore={hasMore}
            copying={props.copying ?? false}
            selectedCount={selectedCount}
            extFilter={extFilter}
            availableExts={availableExts}
            groupBy={groupBy}
            dateFilter={dateFilter}
            onSortChange={setSort}
            onSearchModeChange={setSearchMode}
            onExtFilterChange={setExtFilter}
            onGroupByChange={(g) => setGroupBy(g as GroupBy)}
            onDateFilterChange={setDateFilter}
            onSelectAll={hits.length > 0 ? selectAll : undefined}
            onCopyResults={
              hits.length > 0 && props.onCopyResults
                ? () => props.onCopyResults?.(selectedCount > 0 ? hits.filter((h) => selectedIds.has(h.id)) : hits)
                : undefined
            }
            onSaveSearch={query.trim() !== '' ? props.onSaveSearch : undefined}
            onExport={props.onExport}
          />
        )}
        {props.topbarEnd}
      </header>
      <ResultTable
        ref={tableRef}
        hits={hits}
        query={favoritesMode ? '' : query}
        loading={loading}
        selectedIds={selectedIds}
        activeIndex={activeIndex}
        hasMore={hasMore}
        loadingMore={loadingMore}
        groupBy={groupBy}
        favoritesMode={favoritesMode}
        sort={shownSort}
        onSortChange={setSort}
        onOpen={onOpen}
        onContextMenu={(e, hit) => props.onContextMenu?.(e, hit)}
        onHover={onHover}
        onSelect={onSelect}
        onReachBottom={onReachBottom}
        onSnippetNeeded={controller.requestSnippet}
        onDragOut={onDragOut}
        rowTooltips={props.rowTooltips}
      />
      <footer className="status-bar">
        <span className="status-count">
          {countText}
          {selectedText}
        </span>
        {props.statusLine ?? <span className="status-text">{statusText}</span>}
        <FilterChips
          favoritesMode={favoritesMode}
          folderLabel={folderId !== null ? (props.folderLabel ?? '?') : null}
          dateFilter={dateFilter}
          extFilter={extFilter}
          searchMode={searchMode}
          onClearFavorites={() => props.onLeaveFavorites?.()}
          onClearFolder={() => props.onClearFolder?.()}
          onClearDate={() => setDateFilter('all')}
          onClearTypes={() => setExtFilter(new Set())}
          onClearMode={() => setSearchMode('all')}
        />
        {props.statusEnd}
      </footer>
    </>
  );
});
