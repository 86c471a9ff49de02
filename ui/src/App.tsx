// The main component: the page's frame (banners, top bar, result area, status bar) and the state
// the parts share: notices, the folders and indexing, file actions, favourites and saved
// searches, and which dialog is open (each dialog a module of its own loaded when it opens).
import { lazy, Suspense, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { applyAppearance } from './appearance';
import { errorText, invoke, listen } from './bridge';
import type { CopyMode, CopyStructure } from './dialogs/CopyModal';
import { copyStartText, copyWithOptions, serverLoginText } from './dialogs/hostActions';
import type { LoginResp } from './dialogs/nasTypes';
import { readLocal, readToken, REMOTE_URL_KEY, SESSION_TOKEN, writeToken } from './dialogs/nasTokens';
import { restoreNasSession } from './dialogs/nasSession';
import { HoverPrefetcher } from './dialogs/hoverPrefetch';
import { resetPreviewCache } from './dialogs/previewCache';
import { sendLanguage } from './commands';
import { ContextMenu } from './actions/ContextMenu';
import { RenameDialog } from './actions/RenameDialog';
import { useConfirm } from './dialogs/ConfirmDialog';
import { handleShortcut } from './actions/shortcuts';
import { useFileActions } from './actions/useFileActions';
import {
  deleteSavedSearch,
  favoritesAsHits,
  readFavorites,
  readSavedSearches,
  saveSearch,
  type SavedSearch,
} from './favorites/favorites';
import { NamePrompt } from './favorites/NamePrompt';
import { DriveOfferDialog } from './locations/DriveOfferDialog';
import { offerMayOpen, useDriveOffers, useQuietMoment } from './locations/driveOffers';
import { IndexProgressBar, LocationButton, LocationsPanel } from './locations/LocationsPanel';
import { shortPath } from './locations/progress';
import { useLocations } from './locations/useLocations';
import {
  AboutDialog, AppFooter, CopyProgressBar, copyDoneText, DonationBanner, ServiceBanner, ToastStack, UpdateBanner, VerifyBanner, type CopyProgress,
} from './notices/Notices';
import { isNasExpired, recoveryNotice, useNotices } from './notices/notices';
import { t } from './notices/texts';
import type { SearchController, IndexingInfo } from './search/controller';
import { SearchExperience, type SearchViewHandle } from './search/SearchExperience';
import type { Hit } from './search/types';

const SettingsModal = lazy(() => import('./dialogs/SettingsModal'));
const HelpModal = lazy(() => import('./dialogs/HelpModal'));
const CopyModal = lazy(() => import('./dialogs/CopyModal'));
const SmbModal = lazy(() => import('./dialogs/SmbModal'));
const PreviewPanel = lazy(() => import('./dialogs/PreviewPanel'));

export type DialogName = 'settings' | 'help' | 'copy' | 'smb' | null;

/** At a first start the locations popover waits this long at most for the drive offer. */
export const FIRST_OFFER_WAIT_MS = 5_000;

/** Forgets the stored NAS session; answers whether one was stored. */
async function forgetSession(): Promise<boolean> {
  const had = await readToken(SESSION_TOKEN).catch(() => null);
  await writeToken(SESSION_TOKEN, null).catch(() => {});
  return typeof had === 'string' && had !== '';
}

/** Plain text to the clipboard: the web view's clipboard, else a copy command on a hidden field. */
async function writeClipboard(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
    return;
  } catch {
    // fall back below
  }
  const area = document.createElement('textarea');
  area.value = text;
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.appendChild(area);
  area.select();
  document.execCommand('copy');
  area.remove();
}

export function App() {
  const [dialog, setDialog] = useState<DialogName>(null);
  const [previewOpen, setPreviewOpen] = useState(false);
  const [aboutOpen, setAboutOpen] = useState(false);
  const [popoverOpen, setPopoverOpen] = useState(false);
  const [savePrompt, setSavePrompt] = useState<string | null>(null);
  const [favoritesMode, setFavoritesMode] = useState(false);
  const [favorites, setFavorites] = useState<Hit[]>([]);
  const [favoritesCount, setFavoritesCount] = useState(() => readFavorites().length);
  const [savedSearches, setSavedSearches] = useState<SavedSearch[]>(readSavedSearches);
  const [copyTargets, setCopyTargets] = useState<string[]>([]);
  const [smbBusy, setSmbBusy] = useState(false);
  const [smbError, setSmbError] = useState<string | null>(null);
  const [previewHit, setPreviewHit] = useState<Hit | null>(null);
  const [copying, setCopying] = useState(false);
  const [copyProgress, setCopyProgress] = useState<CopyProgress | null>(null);
  const controllerRef = useRef<SearchController | null>(null);
  const viewRef = useRef<SearchViewHandle>(null);

  const previewOpenRef = useRef(previewOpen);
  previewOpenRef.current = previewOpen;
  const previewHitRef = useRef(previewHit);
  previewHitRef.current = previewHit;

  const confirm = useConfirm();
  const ask = confirm.ask;
  const notices = useNotices({ forgetSession });
  const { setStatus, pushToast, reportError } = notices;
  const refreshSearch = useCallback(() => controllerRef.current?.refresh(), []);
  const locations = useLocations({ setStatus, pushToast, reportError, isNasExpired, refreshSearch, confirm: ask });

  const offers = useDriveOffers(locations.folders, !locations.initialLoading, locations.startIndexing, locations.busy);

  const favoritesModeRef = useRef(favoritesMode);
  favoritesModeRef.current = favoritesMode;
  const onFavoritesChanged = useCallback(() => {
    setFavoritesCount(readFavorites().length);
    if (favoritesModeRef.current) setFavorites(favoritesAsHits());
  }, []);

  const actions = useFileActions({
    view: () => viewRef.current,
    controller: () => controllerRef.current,
    pushToast,
    confirm: ask,
    writeClipboard,
    onFavoritesChanged,
    previewPath: () => (previewOpenRef.current ? previewHitRef.current?.path ?? null : null),
    closePreview: () => setPreviewOpen(false),
  });

  useEffect(() => {
    applyAppearance();
    sendLanguage();
    // Reloaded after its web process ended: say so once (a later reload starts clean).
    const recovered = recoveryNotice(location.search);
    if (recovered) {
      pushToast('warn', recovered);
      history.replaceState(null, '', location.pathname + location.hash);
    }
    // A stored server mode and sign-in come back; results and folders then come from the server.
    if (!readLocal(REMOTE_URL_KEY)) return;
    restoreNasSession(() => {}).then(() => {
      refreshSearch();
      locations.loadFolders().catch(() => {});
    });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // A copy's progress; its end goes to the status line.
  useEffect(() => {
    const stop = listen<CopyProgress>('copy-progress', (p) => {
      setCopyProgress(p);
      if (!p.done) return;
      setCopying(false);
      setStatus(copyDoneText(p));
    });
    return () => {
      stop.then((s) => s(), () => {});
    };
  }, [setStatus]);
  const startCopy = (destination: string, mode: CopyMode, structure: CopyStructure, name: string) => {
    setDialog(null);
    setCopying(true);
    setCopyProgress(null);
    setStatus(copyStartText(mode, copyTargets.length));
    copyWithOptions(copyTargets, { destination, mode, structure, subfolder_or_zipname: name }).catch((e) => {
      setCopying(false);
      reportError(e, t('복사 실패', 'Copy failed', 'コピーに失敗しました'));
    });
  };

  // Network folders from the network-folder dialog: a typed address is connected first.
  const connectSmb = async (url: string) => {
    setSmbBusy(true);
    setSmbError(null);
    let path: string;
    try {
      path = await invoke<string>('connect_smb', { url });
    } catch (e) {
      setSmbError(errorText(e));
      setSmbBusy(false);
      return;
    }
    setSmbBusy(false);
    setDialog(null);
    await locations.startIndexing(path, (text) =>
      pushToast('error', t(`폴더를 추가하지 못함: ${text}`, `Couldn't add folder: ${text}`, `フォルダーを追加できませんでした: ${text}`)));
  };
  const useMount = (path: string) => {
    setDialog(null);
    locations.startIndexing(path);
  };
  const onServerLogin = (resp: LoginResp) => {
    setStatus(serverLoginText(resp));
    refreshSearch();
    locations.loadFolders().catch(() => {});
  };

  // An empty folder list, once known, opens the popover so a new user sees where to add one. At a
  // first start the drive offer comes first: the popover waits for the first drive check (at most
  // FIRST_OFFER_WAIT_MS) and for an offer to be answered.
  const noFolders = !locations.initialLoading && locations.folders.length === 0;
  const [offerWaitOver, setOfferWaitOver] = useState(false);
  useEffect(() => {
    if (!noFolders) return;
    const timer = setTimeout(() => setOfferWaitOver(true), FIRST_OFFER_WAIT_MS);
    return () => clearTimeout(timer);
  }, [noFolders]);
  const offerPending = offers.driveOffers.length > 0 || (!offers.checked && !offerWaitOver);
  useEffect(() => {
    if (noFolders && !offerPending) setPopoverOpen(true);
  }, [noFolders, offerPending]);

  const close = () => setDialog(null);
  // The preview belongs to the list it was opened from: a new search closes it.
  const closePreview = useCallback(() => {
    setPreviewOpen(false);
    setPreviewHit(null);
  }, []);
  const selectFolder = (id: number | null) => {
    locations.setSelectedId(id);
    setFavoritesMode(false);
    setPopoverOpen(false);
  };
  const enterFavorites = () => {
    locations.setSelectedId(null);
    setFavorites(favoritesAsHits());
    setFavoritesMode(true);
    setPopoverOpen(false);
    viewRef.current?.clearQuery();
  };
  const applySaved = (s: SavedSearch) => {
    setPopoverOpen(false);
    setFavoritesMode(false);
    locations.setSelectedId(typeof s.folderId === 'number' ? s.folderId : null);
    viewRef.current?.apply({
      query: s.query, searchMode: s.searchMode, groupBy: s.groupBy, dateFilter: s.dateFilter,
      extFilter: Array.isArray(s.extFilter) ? s.extFilter : [], ...(s.sort ? { sort: s.sort } : {}),
    });
  };
  const removeSaved = async (s: SavedSearch) => {
    const yes = await ask({
      title: t('저장된 검색 삭제', 'Delete saved search', '保存した検索を削除'),
      text: t(`저장된 검색 "${s.name}"을(를) 삭제할까요?`, `Delete saved search "${s.name}"?`, `保存した検索「${s.name}」を削除しますか？`),
      confirm: t('삭제', 'Delete', '削除'),
    });
    if (!yes) return;
    deleteSavedSearch(s.id);
    setSavedSearches(readSavedSearches());
  };
  const startSaveSearch = useCallback(() => {
    const query = viewRef.current?.settings().query ?? '';
    if (query.trim() === '') {
      pushToast('warn', t('먼저 검색어를 입력하세요', 'Enter a search first'));
      return;
    }
    setSavePrompt(query.trim().slice(0, 30));
  }, [pushToast]);
  const finishSaveSearch = (name: string) => {
    const settings = viewRef.current?.settings();
    if (!settings) return;
    const record = saveSearch(name, { ...settings, folderId: locations.selectedId });
    setSavedSearches(readSavedSearches());
    pushToast('success', t(`저장됨: ${record.name}`, `Saved: ${record.name}`, `保存しました: ${record.name}`));
  };

  // Rows the pointer rests on get their preview fetched ahead; not the row the panel shows.
  const [hover] = useState(() => new HoverPrefetcher());
  useEffect(() => () => hover.dispose(), [hover]);
  const onHoverPrefetch = useCallback((hit: Hit, idx: number) => {
    const shown = previewOpenRef.current && previewHitRef.current ? viewRef.current?.activeIndex() ?? -1 : -1;
    hover.hovered(idx, hit.path, shown);
  }, [hover]);

  // Reset the index: asked first, since it removes every folder and the whole index.
  const resetIndex = async () => {
    const yes = await ask({
      title: t('색인 초기화', 'Reset index', 'インデックスをリセット'),
      text: t('전체 색인을 초기화할까요? 추가한 모든 폴더와 색인된 문서가 삭제됩니다.',
        'Reset the entire index? All added folders and indexed documents will be deleted.',
        'インデックス全体をリセットしますか？追加したすべてのフォルダーとインデックス済みの文書が削除されます。'),
      confirm: t('초기화', 'Reset', 'リセット'),
    });
    if (!yes) return;
    try {
      await invoke('reset_index');
    } catch (e) {
      setStatus(errorText(e));
      return;
    }
    await locations.loadFolders().catch(() => {});
    viewRef.current?.clearQuery();
    refreshSearch();
    setStatus(t('색인을 초기화했습니다. 폴더를 다시 추가하세요.', 'Index reset. Add your folders again.',
      'インデックスをリセットしました。フォルダーを追加し直してください。'));
  };

  // The drive offer opens at a quiet moment only, and stays once open unless another dialog
  // covers it; it never holds the page's keys (they are for the page unless typed inside it).
  const offerWaiting = offers.driveOffers.length > 0;
  const otherOpen = popoverOpen || dialog !== null || aboutOpen || savePrompt !== null || actions.renaming !== null
    || actions.rowMenu !== null || confirm.open;
  const quiet = useQuietMoment(offerWaiting);
  const offerOpen = useRef(false);
  const offerShown = offerWaiting && !otherOpen && (offerOpen.current || offerMayOpen({
    now: Date.now(), lastKeyAt: quiet.lastKeyAt, composing: quiet.composing, lastUndoableAt: actions.lastUndoableAt,
    actionPending: actions.pending > 0, otherOpen,
  }));
  offerOpen.current = offerShown;

  // The page-wide keys.
  const dialogOpen = dialog !== null || aboutOpen || savePrompt !== null || actions.renaming !== null
    || confirm.open;
  const keyState = useRef({ dialogOpen, popoverOpen, rowMenuOpen: actions.rowMenu !== null });
  keyState.current = { dialogOpen, popoverOpen, rowMenuOpen: actions.rowMenu !== null };
  const actionsRef = useRef(actions);
  actionsRef.current = actions;
  useEffect(() => {
    const activeRow = (): Hit | null => {
      const v = viewRef.current;
      if (!v) return null;
      return v.hits()[v.activeIndex()] ?? null;
    };
    const onKey = (e: KeyboardEvent) => {
      const a = actionsRef.current;
      if (e.key === 'Escape' && !keyState.current.dialogOpen && !keyState.current.rowMenuOpen && !keyState.current.popoverOpen) {
        setPreviewOpen(false);
      }
      handleShortcut(e, { ...keyState.current, hasResults: (viewRef.current?.hits().length ?? 0) > 0 }, {
        saveSearch: startSaveSearch,
        focusBox: () => viewRef.current?.focusBox(),
        undo: () => a.undo(),
        openActive: (reveal) => {
          const row = activeRow();
          if (row) (reveal ? a.reveal : a.open)(row.path);
        },
        renameActive: () => {
          const row = activeRow();
          if (row && !row.host) a.setRenaming(row);
        },
        trashActive: () => a.trash(a.targetsOf(activeRow())),
        togglePreview: () => {
          const row = activeRow();
          if (!row) return;
          if (previewOpenRef.current && previewHitRef.current?.id === row.id) {
            setPreviewOpen(false);
            return;
          }
          setPreviewHit(row);
          setPreviewOpen(true);
        },
        copyActive: (asPaths) => {
          const v = viewRef.current;
          if (!v) return false;
          const selected = v.selectedIds();
          const rows = selected.size > 0 ? v.hits().filter((h) => selected.has(h.id)) : [activeRow()].filter((h): h is Hit => h !== null);
          if (rows.length === 0) return false;
          if (asPaths) a.copyPaths(rows.map((h) => h.path));
          else a.copyFiles(rows);
          return true;
        },
      });
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [startSaveSearch]);

  const indexing = useMemo<IndexingInfo>(
    () => ({ running: locations.busy, scanned: locations.progress && !locations.progress.done ? locations.progress.scanned : null }),
    [locations.busy, locations.progress],
  );
  const selectedFolder = locations.folders.find((f) => f.id === locations.selectedId) ?? null;
  const locationLabel = favoritesMode
    ? t('★ 즐겨찾기', '★ Favorites')
    : selectedFolder
      ? shortPath(selectedFolder.path)
      : t('모든 위치', 'All locations');
  const onController = useCallback((c: SearchController) => {
    controllerRef.current = c;
  }, []);

  const statusLine = locations.busy ? (
    <IndexProgressBar p={locations.progress && !locations.progress.done ? locations.progress : null}
                      startTime={locations.startTime} onCancel={locations.cancelIndexing} />
  ) : copying ? (
    <CopyProgressBar p={copyProgress} onCancel={() => invoke('cancel_copy').catch(() => {})} />
  ) : (
    <span className="status-text">{notices.status || t('준비됨', 'Ready')}</span>
  );

  return (
    <div className="app-root">
      <UpdateBanner />
      <ServiceBanner />
      <DonationBanner />
      <VerifyBanner p={locations.verify} onCancel={locations.cancelVerify} />
      <div className={previewOpen ? 'layout is-open' : 'layout'}>
        <main className="main">
          <SearchExperience
            ref={viewRef}
            topbarMiddle={
              <LocationButton label={locationLabel} active={favoritesMode || selectedFolder !== null} busy={locations.busy}
                              open={popoverOpen} onToggle={setPopoverOpen}>
                <LocationsPanel
                  folders={locations.folders}
                  initialLoading={locations.initialLoading}
                  selectedId={locations.selectedId}
                  busy={locations.busyForActions}
                  indexingFolderId={locations.indexingFolderId}
                  indexingProgress={locations.progress && !locations.progress.done ? locations.progress : null}
                  cacheStatus={locations.cacheStatus}
                  onSelect={selectFolder}
                  onAdd={() => locations.addFolder()}
                  onAddSmb={() => setDialog('smb')}
                  onRemove={(f) => locations.remove(f)}
                  onReindex={(f) => locations.reindex(f)}
                  onVerify={(f) => locations.verifyFolder(f)}
                  favoritesActive={favoritesMode}
                  favoritesCount={favoritesCount}
                  onSelectFavorites={enterFavorites}
                  savedSearches={savedSearches}
                  onApplySavedSearch={applySaved}
                  onRemoveSavedSearch={removeSaved}
                  footer={<AppFooter onOpenAbout={() => setAboutOpen(true)} />}
                />
              </LocationButton>
            }
            topbarEnd={
              <>
                <button type="button" className="topbar-icon" title={t('도움말', 'Help')} aria-label={t('도움말', 'Help')}
                        onClick={() => setDialog('help')}>?</button>
                <button type="button" className="topbar-icon" title={t('설정', 'Settings')} aria-label={t('설정', 'Settings')}
                        onClick={() => setDialog('settings')}>⚙</button>
              </>
            }
            statusLine={statusLine}
            folderId={favoritesMode ? null : locations.selectedId}
            folderLabel={selectedFolder ? shortPath(selectedFolder.path) : null}
            onClearFolder={() => locations.setSelectedId(null)}
            favoritesMode={favoritesMode}
            favorites={favorites}
            onLeaveFavorites={() => setFavoritesMode(false)}
            indexing={indexing}
            keyboardBlocked={dialogOpen || popoverOpen || actions.rowMenu !== null}
            rowTooltips={actions.rowMenu === null}
            onOpen={actions.open}
            onContextMenu={actions.onRowContextMenu}
            onDragOut={actions.onDragOut}
            onHoverPrefetch={onHoverPrefetch}
            onCacheReset={resetPreviewCache}
            onPreview={(hit) => {
              setPreviewHit(hit);
              setPreviewOpen(true);
            }}
            onNewSearch={closePreview}
            copying={copying}
            onCopyResults={(hits) => {
              setCopyTargets(hits.filter((h) => !h.host).map((h) => h.path));
              setDialog('copy');
            }}
            onSaveSearch={startSaveSearch}
            onExport={actions.exportResults}
            reportError={(context, error, quiet) => reportError(error, context, quiet)}
            onController={onController}
          />
        </main>
        <aside className="preview-col">
          {previewOpen && (
            <Suspense fallback={null}>
              <PreviewPanel hit={previewHit} query={viewRef.current?.settings().query ?? ''} onClose={() => setPreviewOpen(false)}
                            onOpen={actions.open} onReveal={actions.reveal} />
            </Suspense>
          )}
        </aside>
      </div>
      <ToastStack toasts={notices.toasts} onDismiss={notices.dismissToast} />
      {actions.rowMenu && (
        <ContextMenu x={actions.rowMenu.x} y={actions.rowMenu.y}
                     items={actions.rowMenuItems(actions.rowMenu.x, actions.rowMenu.y, actions.rowMenu.row)}
                     onClose={() => actions.setRowMenu(null)} />
      )}
      {confirm.element}
      {actions.renaming && (
        <RenameDialog path={actions.renaming.path} isDir={actions.renaming.is_dir === true}
                      onClose={() => actions.setRenaming(null)}
                      onRename={(name) => actions.rename(actions.renaming as Hit, name)} />
      )}
      {savePrompt !== null && (
        <NamePrompt title={t('검색 저장', 'Save search')} label={t('이 검색의 이름 (예: 이번 주 견적 PDF)', "Name this search (e.g. This week's quote PDFs)")}
                    initial={savePrompt} onClose={() => setSavePrompt(null)} onSubmit={finishSaveSearch} />
      )}
      {/* Drives are offered, from the first start on, when nothing else asks. */}
      {offerShown && (
        <DriveOfferDialog offers={offers.driveOffers} onAdd={offers.addOffered} onLater={offers.offersLater} onNever={offers.offersNever} />
      )}
      <Suspense fallback={null}>
        {dialog === 'settings' && <SettingsModal onClose={close} onSearchInvalidated={refreshSearch} onCacheReset={() => controllerRef.current?.clearCaches()}
                                                 onSetCacheScope={(user) => controllerRef.current?.setCacheScope(user)} onOpenAbout={() => setAboutOpen(true)}
                                                 onResetIndex={locations.busyForActions ? undefined : () => { void resetIndex(); }} />}
        {dialog === 'help' && <HelpModal onClose={close} />}
        {dialog === 'copy' && <CopyModal onClose={close} count={copyTargets.length} query={viewRef.current?.settings().query ?? ''} onStart={startCopy} />}
        {dialog === 'smb' && <SmbModal onClose={close} onSubmit={connectSmb} onUseMount={useMount} onServerLogin={onServerLogin} busy={smbBusy} error={smbError} />}
      </Suspense>
      {/* After the dialogs: About opens over the settings dialog it can be opened from. */}
      {aboutOpen && <AboutDialog onClose={() => setAboutOpen(false)} />}
    </div>
  );
}
