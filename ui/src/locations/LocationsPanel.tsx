// The location button with its popover (where to search, the registered folders with their
// menu and progress, favourites and saved searches, the footer) and the status-bar progress.

import { useEffect, useRef, useState } from 'react';
import { ContextMenu, type MenuItem } from '../actions/ContextMenu';
import type { SavedSearch } from '../favorites/favorites';
import { focusedElement, returnFocus } from '../focusReturn';
import { formatCount, t } from '../notices/texts';
import {
  classifyProgress,
  folderProgressText,
  folderTooltip,
  folderWarning,
  isWholeDrive,
  shortPath,
  statusProgressText,
  timeLeftText,
  type CacheStatus,
  type FolderView,
  type IndexProgress,
} from './progress';
import './locations.css';

export function FolderProgress({ progress }: { progress: IndexProgress | null }) {
  const shape = progress ? classifyProgress(progress) : { indeterminate: true, percent: 0 };
  return (
    <div className="folder-progress">
      <div className={shape.indeterminate ? 'folder-progress-bar is-indeterminate' : 'folder-progress-bar'}>
        <div className="folder-progress-fill" style={{ width: `${shape.percent}%` }} />
      </div>
      {progress && <div className="folder-progress-text">{folderProgressText(progress)}</div>}
    </div>
  );
}

export function IndexProgressBar({ p, startTime, onCancel }: { p: IndexProgress | null; startTime: number | null; onCancel(): void }) {
  const shape = p ? classifyProgress(p) : { indeterminate: true, percent: 0 };
  const text = p ? statusProgressText(p, timeLeftText(p, startTime, Date.now())) : t('색인 시작 중…', 'Starting indexing…');
  return (
    <div className="progress-wrap">
      <div className={shape.indeterminate ? 'progress-bar is-indeterminate' : 'progress-bar'}>
        <div className="progress-fill" style={{ width: `${shape.percent}%` }} />
      </div>
      <span className="progress-text">{text}</span>
      <button type="button" className="progress-cancel-btn" onClick={onCancel}>{t('취소', 'Cancel')}</button>
    </div>
  );
}

export interface LocationsPanelProps {
  folders: FolderView[];
  initialLoading: boolean;
  selectedId: number | null;
  busy: boolean;
  indexingFolderId: number | null;
  indexingProgress: IndexProgress | null;
  cacheStatus: Record<number, CacheStatus>;
  onSelect(id: number | null): void;
  onAdd(): void;
  onAddSmb(): void;
  onRemove(folder: FolderView): void;
  onReindex(folder: FolderView): void;
  onVerify(folder: FolderView): void;
  favoritesActive: boolean;
  favoritesCount: number;
  onSelectFavorites(): void;
  savedSearches: SavedSearch[];
  onApplySavedSearch(s: SavedSearch): void;
  onRemoveSavedSearch(s: SavedSearch): void;
  footer?: React.ReactNode;
}

export function LocationsPanel(props: LocationsPanelProps) {
  const [menu, setMenu] = useState<{ x: number; y: number; folder: FolderView } | null>(null);
  const folderMenu = (folder: FolderView): MenuItem[] => [
    { label: t('다시 색인', 'Re-index'), disabled: props.busy, onClick: () => props.onReindex(folder) },
    { label: t('없는 파일 정리', 'Remove missing files'), disabled: props.busy, onClick: () => props.onVerify(folder) },
    { label: '', divider: true },
    { label: t('목록에서 제거', 'Remove from list'), onClick: () => props.onRemove(folder) },
  ];
  return (
    <div className="sidebar">
      <div className="sidebar-header">{t('위치', 'Locations', '場所')}</div>
      <button type="button" className="add-btn" disabled={props.busy} onClick={props.onAdd}>
        {props.busy ? t('색인 중…', 'Indexing…') : t('+ 폴더 추가', '+ Add folder')}
      </button>
      <button type="button" className="add-smb-btn" disabled={props.busy} onClick={props.onAddSmb}>
        {t('네트워크 폴더 연결', 'Connect network folder')}
      </button>
      <div className="folder-list">
        <button type="button" className={`folder-item all-item${props.selectedId === null && !props.favoritesActive ? ' is-selected' : ''}`}
                onClick={() => props.onSelect(null)}>
          <span className="folder-path">{t('모든 폴더', 'All folders')}</span>
          <span className="folder-count">{formatCount(props.folders.length)}</span>
        </button>
        <button type="button" className={`folder-item all-item${props.favoritesActive ? ' is-selected' : ''}`} onClick={props.onSelectFavorites}>
          <span className="folder-path">{t('★ 즐겨찾기', '★ Favorites')}</span>
          <span className="folder-count">{formatCount(props.favoritesCount)}</span>
        </button>
        {props.savedSearches.length > 0 && (
          <div className="saved-search-section">
            <div className="folder-section-label">{t('저장된 검색', 'Saved searches')}</div>
            {props.savedSearches.map((s) => (
              <button key={s.id} type="button" className="folder-item saved-search-item"
                      title={`${s.query}\n${t('오른쪽 클릭으로 삭제', 'Right-click to delete')}`}
                      onClick={() => props.onApplySavedSearch(s)}
                      onContextMenu={(e) => {
                        e.preventDefault();
                        props.onRemoveSavedSearch(s);
                      }}>
                <span className="folder-path">{s.name}</span>
              </button>
            ))}
          </div>
        )}
        {props.initialLoading && props.folders.length === 0 && (
          <div className="folder-skeleton" aria-label={t('폴더 불러오는 중', 'Loading folders')}>
            {[0, 1, 2, 3].map((i) => (
              <div key={i} className="folder-skeleton-item"><span className="folder-skeleton-icon" /><span className="folder-skeleton-text" /></div>
            ))}
          </div>
        )}
        {!props.initialLoading && props.folders.length === 0 && (
          <div className="sidebar-onboarding" role="note">
            <div className="sidebar-onboarding-arrow">↑</div>
            <div className="sidebar-onboarding-title">{t('검색할 폴더를 추가하세요', 'Add a folder to search')}</div>
            <div className="sidebar-onboarding-body">{t('색인은 바로 시작됩니다.', 'Indexing starts right away.')}</div>
          </div>
        )}
        {props.folders.map((folder) => {
          const indexing = props.indexingFolderId === folder.id;
          const warning = folderWarning(folder);
          let cls = 'folder-item';
          if (folder.is_network) cls += ' is-network';
          if (folder.state === 'missing') cls += ' is-missing';
          if (props.selectedId === folder.id && !props.favoritesActive) cls += ' is-selected';
          if (indexing) cls += ' is-indexing';
          const openMenuAt = (x: number, y: number) => setMenu({ x, y, folder });
          return (
            <div key={folder.id} className="folder-wrap">
              <div className={cls} role="button" tabIndex={0} title={folderTooltip(folder, props.cacheStatus[folder.id])}
                   onClick={() => props.onSelect(folder.id)}
                   onContextMenu={(e) => {
                     e.preventDefault();
                     openMenuAt(e.clientX, e.clientY);
                   }}
                   onKeyDown={(e) => {
                     if (e.key === 'Enter') props.onSelect(folder.id);
                     if (e.key === 'ContextMenu' || (e.shiftKey && e.key === 'F10')) {
                       e.preventDefault();
                       const r = e.currentTarget.getBoundingClientRect();
                       openMenuAt(r.left + 16, r.bottom);
                     }
                   }}>
                {folder.is_network && <span className="folder-network" title={t('네트워크 공유', 'Network share')}>🌐</span>}
                {indexing && <span className="folder-spinner">↻</span>}
                {warning && !indexing && <span className="folder-warning" title={warning}>⚠</span>}
                <span className="folder-path">{shortPath(folder.path)}</span>
                {folder.state === 'missing' && !indexing && (
                  <span className="folder-state">{t('없음', 'missing', 'なし')}</span>
                )}
                <button type="button" className="folder-action" aria-label={t('폴더 메뉴', 'Folder menu')}
                        onClick={(e) => {
                          e.stopPropagation();
                          if (menu?.folder.id === folder.id) {
                            setMenu(null);
                            return;
                          }
                          const r = e.currentTarget.getBoundingClientRect();
                          openMenuAt(r.left, r.bottom);
                        }}>⋯</button>
              </div>
              {indexing && <FolderProgress progress={props.indexingProgress} />}
              {!indexing && isWholeDrive(folder.path) && (
                <div className="folder-note">
                  {t('여기서는 이름, 크기, 날짜만 검색됩니다. 문서 내용을 검색하려면 그 폴더를 «+ 폴더 추가»로 따로 추가하세요.',
                    'Only names, sizes and dates are searched here. To search document contents, add that folder separately with «+ Add folder».')}
                </div>
              )}
            </div>
          );
        })}
      </div>
      {props.footer}
      {menu && <ContextMenu x={menu.x} y={menu.y} items={folderMenu(menu.folder)} onClose={() => setMenu(null)} />}
    </div>
  );
}

/** The location button and its popover. */
export function LocationButton({ label, active, busy, open, onToggle, children }: {
  label: string;
  active: boolean;
  busy: boolean;
  open: boolean;
  onToggle(open: boolean): void;
  children: React.ReactNode;
}) {
  const [right, setRight] = useState(false);
  const wrap = useRef<HTMLDivElement>(null);
  // The focus before the popover opened (taken at the press on the button, before the button
  // takes it): it goes back there whichever way the popover closes.
  const pressedFrom = useRef<HTMLElement | null>(null);
  const returnTo = useRef<HTMLElement | null>(null);
  const wasOpen = useRef(false);
  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && !document.querySelector('.row-context-menu, .modal')) onToggle(false);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [open, onToggle]);
  useEffect(() => {
    if (open) {
      if (!wasOpen.current) returnTo.current = pressedFrom.current ?? focusedElement();
      pressedFrom.current = null;
      wasOpen.current = true;
      return;
    }
    if (!wasOpen.current) return;
    wasOpen.current = false;
    const to = returnTo.current;
    returnTo.current = null;
    // Only a focus left on nothing, or on the popover's own button, is taken back: a dialog
    // opened from the popover keeps the focus it took.
    const active = focusedElement();
    if (!active || wrap.current?.contains(active)) returnFocus(to);
  }, [open]);
  // A control of the open popover that is disabled while it has the focus ("+ Add folder" once
  // indexing starts) loses it: it goes back where it was before the popover opened.
  useEffect(() => {
    if (!open) return;
    const active = focusedElement();
    if (!active || (wrap.current?.contains(active) && active.matches(':disabled'))) returnFocus(returnTo.current);
  }, [busy, open]);
  let cls = 'location-btn';
  if (open) cls += ' is-open';
  if (active) cls += ' is-active';
  return (
    <div className="location-wrap" ref={wrap}>
      {/* The tooltip tells what the button opens; once open, it would only lie over the popover. */}
      <button type="button" className={cls}
              title={open ? undefined : t('검색 위치 · 폴더 추가 · 저장된 검색', 'Where to search · add folders · saved searches')}
              aria-expanded={open}
              onMouseDown={() => {
                if (!open) pressedFrom.current = focusedElement();
              }}
              onClick={(e) => {
                setRight(e.currentTarget.getBoundingClientRect().left + 340 > window.innerWidth);
                onToggle(!open);
              }}>
        <span className="location-label">{label}</span>
        {busy && <span className="folder-spinner">↻</span>}
        <span aria-hidden="true">▾</span>
      </button>
      {open && (
        <>
          <div className="filter-dropdown-backdrop" onClick={() => onToggle(false)} />
          <div className={right ? 'location-popover is-right' : 'location-popover'}>{children}</div>
        </>
      )}
    </div>
  );
}
