// The result table: a header with sortable, resizable and hideable columns over a
// virtualised list that renders only the rows near the view (plus group headers and the
// paging footer), and the empty, loading and one-character states that replace it.

import { forwardRef, useCallback, useEffect, useImperativeHandle, useMemo, useRef, useState } from 'react';
import { useVirtualizer } from '@tanstack/react-virtual';
import type { Hit } from '../search/types';
import { buildDisplayList, displayPositions, nextIndex, rangeIndices, type DisplayItem, type GroupBy } from './grouping';
import {
  gridTemplate,
  HIDEABLE_COLUMNS,
  loadHidden,
  loadWidths,
  saveHidden,
  saveWidths,
  type ColumnKey,
  type ColumnWidths,
} from './columns';
import { ContextMenu, type MenuItem } from '../actions/ContextMenu';
import { ResultHeader, columnLabel } from './ResultHeader';
import { ResultRow, type RowCallbacks, type SelectFlags } from './ResultRow';
import { EmptyState, emptyStateKind } from './EmptyState';
import { formatCount, t } from '../search/texts';
import './results.css';

export const ROW_ESTIMATE = 26;
export const HEADER_ESTIMATE = 36;
export const FOOTER_ESTIMATE = 48;
export const OVERSCAN = 8;
export const BOTTOM_MARGIN_PX = 300;

export interface ResultTableHandle {
  scrollToIndex(hitIndex: number): void;
  rangeIndices(from: number, to: number): number[];
  nextIndex(from: number, step: 1 | -1): number;
  focusList(): void;
  listHasFocus(): boolean;
}

export interface ResultTableProps {
  hits: Hit[];
  query: string;
  loading: boolean;
  selectedIds: ReadonlySet<number>;
  activeIndex: number;
  hasMore: boolean;
  loadingMore: boolean;
  groupBy: GroupBy;
  favoritesMode: boolean;
  sort: string;
  onSortChange(sort: string): void;
  onOpen(path: string): void;
  onContextMenu(e: React.MouseEvent, hit: Hit): void;
  onHover(idx: number): void;
  onSelect(hit: Hit, idx: number, flags: SelectFlags): void;
  onReachBottom(): void;
  onSnippetNeeded(id: number): void;
  onDragOut?(hit: Hit): void;
  /** Rows show their path as a tooltip (default); off while a menu covers them. */
  rowTooltips?: boolean;
}

function estimateFor(item: DisplayItem | undefined): number {
  if (!item || item.kind === 'hit') return ROW_ESTIMATE;
  return item.kind === 'header' ? HEADER_ESTIMATE : FOOTER_ESTIMATE;
}

export const ResultTable = forwardRef<ResultTableHandle, ResultTableProps>(function ResultTable(props, ref) {
  const [widths, setWidths] = useState<ColumnWidths>(loadWidths);
  const [hidden, setHidden] = useState<Set<ColumnKey>>(loadHidden);
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null);
  const scrollRef = useRef<HTMLDivElement>(null);

  const groupLabels = useMemo(
    () => ({ root: t('(루트)', '(root)'), folder: t('폴더', 'Folder'), other: t('기타', 'Other') }),
    [],
  );
  const { items, displayOf } = useMemo(() => {
    const list = buildDisplayList(props.hits, props.groupBy, props.hasMore, props.loadingMore, groupLabels);
    return { items: list, displayOf: displayPositions(list) };
  }, [props.hits, props.groupBy, props.hasMore, props.loadingMore, groupLabels]);

  const virtualizer = useVirtualizer({
    count: items.length,
    getScrollElement: () => scrollRef.current,
    estimateSize: (i) => estimateFor(items[i]),
    overscan: OVERSCAN,
    getItemKey: (i) => i,
  });

  // Handle operations in terms of hit indices.
  const lastHit = props.hits.length - 1;
  useImperativeHandle(
    ref,
    () => ({
      scrollToIndex(hitIndex) {
        const pos = displayOf.get(hitIndex);
        if (pos !== undefined) virtualizer.scrollToIndex(pos, { align: 'auto' });
      },
      rangeIndices: (from, to) => rangeIndices(items, displayOf, from, to),
      nextIndex: (from, step) => nextIndex(items, displayOf, from, step, lastHit),
      focusList: () => scrollRef.current?.focus({ preventScroll: true }),
      listHasFocus: () => scrollRef.current !== null && document.activeElement === scrollRef.current,
    }),
    [displayOf, items, lastHit, virtualizer],
  );

  // Ask for the next page whenever the view comes within 300 px of the bottom.
  const onReachBottom = props.onReachBottom;
  const showingTable = emptyStateKind(props) === null;
  useEffect(() => {
    const el = scrollRef.current;
    if (!el) return;
    const check = () => {
      if (el.scrollTop + el.clientHeight >= el.scrollHeight - BOTTOM_MARGIN_PX) onReachBottom();
    };
    el.addEventListener('scroll', check, { passive: true });
    check();
    return () => el.removeEventListener('scroll', check);
  }, [onReachBottom, showingTable]);

  // Stable callbacks so rows re-render only when their own props change.
  const latest = useRef(props);
  latest.current = props;
  const callbacks = useMemo<RowCallbacks>(
    () => ({
      onOpen: (path) => latest.current.onOpen(path),
      onContextMenu: (e, hit) => latest.current.onContextMenu(e, hit),
      onHover: (idx) => latest.current.onHover(idx),
      onSelect: (hit, idx, flags) => latest.current.onSelect(hit, idx, flags),
      onSnippetNeeded: (id) => latest.current.onSnippetNeeded(id),
      onDragOut: (hit) => latest.current.onDragOut?.(hit),
    }),
    [],
  );

  const onResize = useCallback((next: ColumnWidths, done: boolean) => {
    setWidths(next);
    if (done) saveWidths(next);
  }, []);

  const closeMenu = useCallback(() => setMenu(null), []);
  const toggleColumn = (key: ColumnKey) => {
    setHidden((cur) => {
      const next = new Set(cur);
      if (next.has(key)) next.delete(key);
      else next.add(key);
      saveHidden(next);
      return next;
    });
  };

  if (!showingTable) return <EmptyState {...props} />;

  // The header's menu is the page's context menu: kept inside the window, closed by Escape.
  const columnMenu: MenuItem[] = HIDEABLE_COLUMNS.map((key) => ({
    label: `${hidden.has(key) ? '\u3000' : '✓'} ${columnLabel(key)}`,
    onClick: () => toggleColumn(key),
  }));

  const activeIndex = Math.min(props.activeIndex, Math.max(0, lastHit));
  const hideClasses = [...hidden].map((k) => ` hide-${k}`).join('');
  return (
    <div className={`result-table${hideClasses}`} style={{ '--result-cols': gridTemplate(widths, hidden) } as React.CSSProperties}>
      <ResultHeader
        sort={props.sort}
        onSortChange={props.onSortChange}
        widths={widths}
        hidden={hidden}
        onResize={onResize}
        onHeaderMenu={(x, y) => setMenu({ x, y })}
      />
      {menu && <ContextMenu x={menu.x} y={menu.y} items={columnMenu} onClose={closeMenu} />}
      <div className="result-list-virt" role="list" ref={scrollRef} tabIndex={0}
           aria-label={t('검색 결과', 'Search results', '検索結果')}>
        <div className="result-list-inner" style={{ height: virtualizer.getTotalSize(), position: 'relative' }}>
          {virtualizer.getVirtualItems().map((v) => {
            const item = items[v.index];
            return (
              <div
                key={v.key}
                data-index={v.index}
                ref={virtualizer.measureElement}
                className="result-item"
                style={{ position: 'absolute', top: 0, left: 0, width: '100%', transform: `translateY(${v.start}px)` }}
              >
                {item.kind === 'hit' && (
                  <ResultRow
                    hit={item.hit}
                    idx={item.idx}
                    query={props.query}
                    checked={props.selectedIds.has(item.hit.id)}
                    isActive={item.idx === activeIndex}
                    callbacks={callbacks}
                    tooltip={props.rowTooltips !== false}
                  />
                )}
                {item.kind === 'header' && (
                  <div className="result-group-header" role="presentation" title={item.label}>
                    <span className="result-group-label">{item.label || t('(없음)', '(none)')}</span>
                    <span className="result-group-count">{formatCount(item.count)}</span>
                  </div>
                )}
                {item.kind === 'footer' && item.variant === 'loading' && (
                  <div className="result-load-indicator" aria-live="polite">
                    <span className="spinner-sm" /> {t('더 불러오는 중…', 'Loading more…')}
                  </div>
                )}
                {item.kind === 'footer' && item.variant === 'done' && (
                  <div className="result-load-done">
                    {t(
                      `결과 끝 · 총 ${formatCount(item.total)}개`,
                      `End of results · ${formatCount(item.total)} total`,
                      `結果の終わり · 合計 ${formatCount(item.total)} 件`,
                    )}
                  </div>
                )}
              </div>
            );
          })}
        </div>
      </div>
    </div>
  );
});
