// The filter bar: sort, date window, search place, file types and the "More" menu with
// grouping and the list-wide actions; and the filter chips of the status bar.

import { moveMenuFocus } from '../actions/menuKeys';
import { useEffect, useState } from 'react';
import { TYPE_BUNDLES } from './queryParser';
import { BUNDLE_KEYS, bundleOfSet, typeCandidates, type BundleKey } from './filterState';
import { emojiForExt } from '../results/cells';
import { formatCount, t } from './texts';

export interface Option {
  key: string;
  label: string;
}

export const sortOptions = (): Option[] => [
  { key: 'relevance', label: t('관련도순', 'Best match') },
  { key: 'mtime_desc', label: t('최근 수정순', 'Recently modified') },
  { key: 'mtime_asc', label: t('오래된 수정순', 'Oldest modified') },
  { key: 'ctime_desc', label: t('최근 생성순', 'Recently created') },
  { key: 'ctime_asc', label: t('오래된 생성순', 'Oldest created') },
  { key: 'name_asc', label: t('이름 A→Z', 'Name A→Z') },
  { key: 'name_desc', label: t('이름 Z→A', 'Name Z→A') },
  { key: 'runs_desc', label: t('많이 연 순', 'Most opened') },
  { key: 'size_desc', label: t('큰 파일순', 'Largest first') },
  { key: 'size_asc', label: t('작은 파일순', 'Smallest first') },
  { key: 'path_asc', label: t('경로 A→Z', 'Path A→Z') },
  { key: 'path_desc', label: t('경로 Z→A', 'Path Z→A') },
];

export const dateOptions = (): Option[] => [
  { key: 'all', label: t('전체 기간', 'Any time') },
  { key: '1d', label: t('오늘', 'Today') },
  { key: '1w', label: t('지난 1주', 'Past week') },
  { key: '1m', label: t('지난 1개월', 'Past month') },
  { key: '1y', label: t('지난 1년', 'Past year') },
];

export const placeOptions = (): Option[] => [
  { key: 'all', label: t('이름 + 내용', 'Name + content') },
  { key: 'title', label: t('이름만', 'Name only') },
  { key: 'body', label: t('내용만', 'Content only') },
];

export const groupOptions = (): Option[] => [
  { key: 'none', label: t('그룹 없음', 'No grouping') },
  { key: 'folder', label: t('폴더별', 'By folder') },
  { key: 'ext', label: t('형식별', 'By type') },
  { key: 'version', label: t('버전별', 'By version') },
];

export function bundleLabel(key: BundleKey): string {
  switch (key) {
    case 'doc':
      return t('문서', 'Documents');
    case 'image':
      return t('이미지', 'Images');
    case 'video':
      return t('동영상', 'Videos');
    case 'audio':
      return t('오디오', 'Audio');
    default:
      return t('압축 파일', 'Archives');
  }
}

/** The type button's text (without the arrow). */
export function typeButtonText(set: ReadonlySet<string>): string {
  if (set.size === 0) return t('모든 형식', 'All types');
  const bundle = bundleOfSet(set);
  if (bundle) return bundleLabel(bundle);
  const n = set.size;
  return t(`${n}개 형식`, `${n} type${n === 1 ? '' : 's'}`, `${n} 種類`);
}

interface FilterSelectProps {
  value: string;
  options: Option[];
  onChange(key: string): void;
  label: string;
}

export function FilterSelect({ value, options, onChange, label }: FilterSelectProps) {
  const active = options.length > 0 && value !== options[0].key;
  return (
    <select
      className={active ? 'filter-select is-active' : 'filter-select'}
      value={value}
      aria-label={label}
      title={label}
      onChange={(e) => onChange(e.target.value)}
    >
      {options.map((o) => (
        <option key={o.key} value={o.key}>
          {o.label}
        </option>
      ))}
    </select>
  );
}

export interface FilterBarProps {
  sort: string;
  searchMode: string;
  count: number;
  hasMore: boolean;
  copying: boolean;
  selectedCount: number;
  extFilter: ReadonlySet<string>;
  availableExts: string[];
  groupBy: string;
  dateFilter: string;
  onSortChange(key: string): void;
  onSearchModeChange(key: string): void;
  onExtFilterChange(set: Set<string>): void;
  onGroupByChange(key: string): void;
  onDateFilterChange(key: string): void;
  onCopyResults?(): void;
  onSelectAll?(): void;
  onSaveSearch?(): void;
  onExport?(format: 'csv' | 'txt'): void;
}

type OpenMenu = 'types' | 'more' | null;

export function FilterBar(p: FilterBarProps) {
  const [open, setOpen] = useState<OpenMenu>(null);

  useEffect(() => {
    if (!open) return;
    // The keyboard goes into the "More" menu as it opens, so the arrows move through its items.
    if (open === 'more') document.querySelector<HTMLElement>('.filter-more-menu [role="menuitem"]:not(:disabled)')?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') setOpen(null);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [open]);

  const toggle = (menu: OpenMenu) => setOpen((cur) => (cur === menu ? null : menu));
  const activeBundle = bundleOfSet(p.extFilter);
  const candidates = typeCandidates(p.availableExts);
  const allSelected = p.count > 0 && p.selectedCount >= p.count;
  const act = (fn: () => void) => () => {
    setOpen(null);
    fn();
  };

  const setExt = (ext: string, on: boolean) => {
    const next = new Set(p.extFilter);
    if (on) next.add(ext);
    else next.delete(ext);
    p.onExtFilterChange(next);
  };

  return (
    <div className="filter-bar">
      <FilterSelect value={p.sort} options={sortOptions()} onChange={p.onSortChange} label={t('정렬', 'Sort')} />
      <FilterSelect value={p.dateFilter} options={dateOptions()} onChange={p.onDateFilterChange} label={t('수정한 날짜', 'Modified')} />
      <FilterSelect value={p.searchMode} options={placeOptions()} onChange={p.onSearchModeChange} label={t('검색 범위', 'Search in')} />

      <div className="filter-dropdown-wrap">
        <button
          type="button"
          className={p.extFilter.size > 0 ? 'filter-select filter-types is-active' : 'filter-select filter-types'}
          aria-expanded={open === 'types'}
          onClick={() => toggle('types')}
        >
          {typeButtonText(p.extFilter)} ▾
        </button>
        {open === 'types' && (
          <>
            <div className="filter-backdrop" onClick={() => setOpen(null)} />
            <div className="filter-dropdown">
              <div className="filter-bundles">
                {BUNDLE_KEYS.map((key) => (
                  <button
                    key={key}
                    type="button"
                    className={activeBundle === key ? 'filter-bundle is-active' : 'filter-bundle'}
                    title={TYPE_BUNDLES[key].join(', ')}
                    onClick={() => p.onExtFilterChange(activeBundle === key ? new Set() : new Set(TYPE_BUNDLES[key]))}
                  >
                    {bundleLabel(key)}
                  </button>
                ))}
              </div>
              {p.extFilter.size > 0 && (
                <button type="button" className="filter-clear" onClick={() => p.onExtFilterChange(new Set())}>
                  {t('모두 해제', 'Clear all')}
                </button>
              )}
              {candidates.map((ext) => (
                <label key={ext} className="filter-dropdown-item">
                  <input type="checkbox" checked={p.extFilter.has(ext)} onChange={(e) => setExt(ext, e.target.checked)} />
                  <span className={`result-ext ext-${ext}`} title={ext.toUpperCase()}>
                    {emojiForExt(ext)}
                  </span>
                  <span className="filter-ext-label">{ext.toUpperCase()}</span>
                </label>
              ))}
            </div>
          </>
        )}
      </div>

      <div className="filter-dropdown-wrap">
        <button
          type="button"
          className={p.groupBy !== 'none' ? 'filter-select filter-more is-active' : 'filter-select filter-more'}
          aria-label={t('더 보기', 'More')}
          aria-haspopup="menu"
          aria-expanded={open === 'more'}
          title={t('그룹 · 선택 · 저장 · 내보내기 · 복사', 'Group · select · save · export · copy')}
          onClick={() => toggle('more')}
        >
          ⋯
        </button>
        {open === 'more' && (
          <>
            <div className="filter-backdrop" onClick={() => setOpen(null)} />
            <div className="filter-dropdown filter-more-menu is-right" role="menu"
                 onKeyDown={(e) => {
                   if (moveMenuFocus(e, e.currentTarget)) e.stopPropagation();
                 }}>
              <label className="filter-more-row">
                <span>{t('그룹', 'Group')}</span>
                <FilterSelect value={p.groupBy} options={groupOptions()} onChange={p.onGroupByChange} label={t('그룹', 'Group')} />
              </label>
              {p.onSelectAll && (
                <button type="button" className="filter-more-item" role="menuitem" onClick={act(p.onSelectAll)}>
                  {allSelected
                    ? t('선택 해제', 'Deselect')
                    : p.hasMore
                      ? t(`표시된 ${formatCount(p.count)}개 선택`, `Select ${formatCount(p.count)} shown`, `表示中の ${formatCount(p.count)} 件を選択`)
                      : t('모두 선택', 'Select all')}
                </button>
              )}
              {p.onSaveSearch && (
                <button type="button" className="filter-more-item" role="menuitem" onClick={act(p.onSaveSearch)}>
                  {t('이 검색 저장 (Ctrl+D)', 'Save this search (Ctrl+D)')}
                </button>
              )}
              {p.onExport && p.count > 0 && (
                <>
                  <button type="button" className="filter-more-item" role="menuitem" onClick={act(() => p.onExport?.('csv'))}>
                    {t('CSV로 내보내기 (Excel)', 'Export to CSV (Excel)')}
                  </button>
                  <button type="button" className="filter-more-item" role="menuitem" onClick={act(() => p.onExport?.('txt'))}>
                    {t('TXT로 내보내기 (한 줄에 경로 하나)', 'Export to TXT (one path per line)')}
                  </button>
                </>
              )}
              {p.onCopyResults && (
                <button
                  type="button"
                  className="filter-more-item"
                  role="menuitem"
                  disabled={p.copying}
                  onClick={act(p.onCopyResults)}
                >
                  {p.selectedCount > 0
                    ? t(
                        `선택한 ${formatCount(p.selectedCount)}개를 다른 폴더로 복사`,
                        `Copy ${formatCount(p.selectedCount)} selected to another folder`,
                        `選択した ${formatCount(p.selectedCount)} 件を別のフォルダーにコピー`,
                      )
                    : t(
                        `표시된 ${formatCount(p.count)}개를 다른 폴더로 복사`,
                        `Copy ${formatCount(p.count)} shown to another folder`,
                        `表示中の ${formatCount(p.count)} 件を別のフォルダーにコピー`,
                      )}
                </button>
              )}
            </div>
          </>
        )}
      </div>
    </div>
  );
}

export interface FilterChipsProps {
  favoritesMode: boolean;
  folderLabel: string | null;
  dateFilter: string;
  extFilter: ReadonlySet<string>;
  searchMode: string;
  onClearFavorites(): void;
  onClearFolder(): void;
  onClearDate(): void;
  onClearTypes(): void;
  onClearMode(): void;
}

/** The active filters as chips in the status bar; a click clears one. */
export function FilterChips(p: FilterChipsProps) {
  const chips: { key: string; label: string; clear(): void }[] = [];
  if (p.favoritesMode) chips.push({ key: 'fav', label: t('★ 즐겨찾기', '★ Favorites'), clear: p.onClearFavorites });
  if (p.folderLabel !== null) {
    chips.push({ key: 'folder', label: t(`폴더: ${p.folderLabel}`, `Folder: ${p.folderLabel}`, `フォルダー: ${p.folderLabel}`), clear: p.onClearFolder });
  }
  if (p.dateFilter !== 'all') {
    const label = dateOptions().find((o) => o.key === p.dateFilter)?.label ?? p.dateFilter;
    chips.push({ key: 'date', label: t(`수정: ${label}`, `Modified: ${label}`, `更新: ${label}`), clear: p.onClearDate });
  }
  if (p.extFilter.size > 0) {
    const exts = [...p.extFilter];
    const n = exts.length;
    const what = n <= 3 ? exts.join(', ') : t(`${n}개 형식`, `${n} types`, `${n} 種類`);
    chips.push({ key: 'type', label: t(`형식: ${what}`, `Type: ${what}`, `種類: ${what}`), clear: p.onClearTypes });
  }
  if (p.searchMode !== 'all') {
    const label = p.searchMode === 'title' ? t('이름만', 'Name only') : t('내용만', 'Content only');
    chips.push({ key: 'mode', label, clear: p.onClearMode });
  }
  if (chips.length === 0) return null;
  return (
    <span className="status-filters">
      {chips.map((c) => (
        <button key={c.key} type="button" className="status-filter" title={t('클릭하여 해제', 'Click to clear')} onClick={c.clear}>
          {c.label} ×
        </button>
      ))}
    </span>
  );
}
