// The page's side of indexing: the folder list, the running job as the page sees it (its
// throttled progress, the job poll), the folder actions and the events of the native side.

import type { Ask } from '../dialogs/ConfirmDialog';
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText, invoke, listen } from '../bridge';
import { pickFolder } from '../commands';
import type { VerifyProgress } from '../notices/Notices';
import { formatCount, t } from '../notices/texts';
import { doneText, shortPath, type CacheStatus, type FolderView, type IndexProgress } from './progress';

export const PROGRESS_THROTTLE_MS = 150;
export const JOB_POLL_MS = 2000;
export const VERIFY_CLEAR_MS = 3000;

/** A folder the search server listed (its id means nothing to the local index). */
export function isServerFolder(folder: FolderView): boolean {
  return folder.added_at === 0;
}

export interface LocationDeps {
  setStatus(text: string): void;
  pushToast(kind: 'success' | 'error' | 'warn' | 'info', text: string): void;
  reportError(error: unknown, context: string, quiet?: boolean): void;
  isNasExpired(error: unknown): boolean;
  /** Clears the result caches and searches again 300 ms later. */
  refreshSearch(): void;
  /** Asks a yes/no question in the page's dialog frame. */
  confirm: Ask;
}

export function useLocations(deps: LocationDeps) {
  const [folders, setFolders] = useState<FolderView[]>([]);
  const [initialLoading, setInitialLoading] = useState(true);
  const [selectedId, setSelectedId] = useState<number | null>(null);
  const [busy, setBusy] = useState(false);
  const [indexingFolderId, setIndexingFolderId] = useState<number | null>(null);
  const [progress, setProgress] = useState<IndexProgress | null>(null);
  const [startTime, setStartTime] = useState<number | null>(null);
  const [cacheStatus, setCacheStatus] = useState<Record<number, CacheStatus>>({});
  const [verify, setVerify] = useState<VerifyProgress | null>(null);

  const depsRef = useRef(deps);
  depsRef.current = deps;
  const foldersRef = useRef(folders);
  foldersRef.current = folders;
  const verifyRef = useRef(verify);
  verifyRef.current = verify;

  const loadFolders = useCallback(async () => {
    let list: FolderView[];
    try {
      list = await invoke<FolderView[]>('list_folders');
    } catch (e) {
      if (!depsRef.current.isNasExpired(e)) throw e;
      depsRef.current.reportError(e, t('폴더 목록', 'Folder list'), true);
      list = await invoke<FolderView[]>('list_folders');
    }
    setFolders(Array.isArray(list) ? list : []);
    setInitialLoading(false);
  }, []);
  const reloadQuietly = useCallback(() => {
    loadFolders().catch(() => {});
  }, [loadFolders]);

  // Start-up: the cached list at once, then the live one.
  useEffect(() => {
    invoke<FolderView[]>('list_folders_cached').then(
      (list) => {
        if (Array.isArray(list) && list.length > 0) {
          setFolders((cur) => (cur.length > 0 ? cur : list));
          setInitialLoading(false);
        }
      },
      () => {},
    );
    loadFolders().catch((e) => {
      setInitialLoading(false);
      depsRef.current.setStatus(errorText(e));
    });
  }, [loadFolders]);

  // Progress events: the final one at once, the others at most once per 150 ms.
  const latest = useRef<IndexProgress | null>(null);
  const throttle = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => {
    const stops: Promise<() => void>[] = [];
    const on = <T,>(name: string, handler: (p: T) => void) => stops.push(listen<T>(name, handler));
    on<IndexProgress>('indexing-progress', (p) => {
      if (!p || typeof p !== 'object') return;
      if (p.done) {
        if (throttle.current) clearTimeout(throttle.current);
        throttle.current = null;
        latest.current = null;
        setProgress(p);
        setIndexingFolderId(null);
        setBusy(false);
        setStartTime(null);
        depsRef.current.setStatus(doneText(p));
        reloadQuietly();
        depsRef.current.refreshSearch();
        return;
      }
      latest.current = p;
      if (throttle.current) return;
      throttle.current = setTimeout(() => {
        throttle.current = null;
        const shown = latest.current;
        if (!shown || shown.done) return;
        setProgress(shown);
        setIndexingFolderId(shown.folder_id);
      }, PROGRESS_THROTTLE_MS);
    });
    on<VerifyProgress>('verify-progress', (p) => {
      setVerify(p);
      if (!p.done) return;
      depsRef.current.pushToast('success', t(
        `확인 완료 — ${formatCount(p.checked)}개 확인, ${formatCount(p.removed)}개 제거`,
        `Verification done — ${formatCount(p.checked)} checked, ${formatCount(p.removed)} removed`,
        `確認完了 — ${formatCount(p.checked)} 件確認、${formatCount(p.removed)} 件削除`));
      reloadQuietly();
      depsRef.current.refreshSearch();
      setTimeout(() => setVerify((cur) => (cur && cur.done && cur.folder_id === p.folder_id ? null : cur)), VERIFY_CLEAR_MS);
    });
    on<{ folder_id: number; added: number; removed: number; missing?: boolean }>('watcher-change', (p) => {
      // A watched folder that is gone from its place: the list shows it as missing, and the
      // results leave its files out.
      if (p.missing) {
        reloadQuietly();
        depsRef.current.refreshSearch();
        return;
      }
      const pieces: string[] = [];
      if (p.added > 0) pieces.push(`+${p.added}`);
      if (p.removed > 0) pieces.push(`-${p.removed}`);
      if (pieces.length === 0) return;
      depsRef.current.setStatus(t(`변경 감지: ${pieces.join(' · ')}`, `Changes detected: ${pieces.join(' · ')}`, `変更を検出: ${pieces.join(' · ')}`));
      depsRef.current.refreshSearch();
    });
    on<{ folder_id: number }>('watcher-flood', (p) => {
      const folder = foldersRef.current.find((f) => f.id === p.folder_id);
      const name = folder ? shortPath(folder.path) : t(`폴더 ${p.folder_id}`, `Folder ${p.folder_id}`, `フォルダー ${p.folder_id}`);
      depsRef.current.pushToast('warn', t(`${name}에 변경이 너무 많음 — 다시 색인이 필요할 수 있습니다`,
        `Too many changes in ${name} — reindexing may be needed`, `${name} の変更が多すぎます — 再索引が必要かもしれません`));
      reloadQuietly();
      depsRef.current.refreshSearch();
    });
    on<CacheStatus>('folder-cache-status', (p) => setCacheStatus((cur) => ({ ...cur, [p.folder_id]: p })));
    // A store published (at start, or a drive or folder back in its place): its files are found
    // again and the list no longer shows it missing.
    on<unknown>('index-ready', () => {
      reloadQuietly();
      depsRef.current.refreshSearch();
    });
    return () => {
      if (throttle.current) clearTimeout(throttle.current);
      for (const s of stops) s.then((stop) => stop(), () => {});
    };
  }, [reloadQuietly]);

  // The job poll: catches jobs this page did not start and final events it missed.
  useEffect(() => {
    let sawJob = false;
    let stopped = false;
    const poll = () => {
      invoke<number | null>('is_indexing').then(
        (id) => {
          if (stopped) return;
          if (id === null || id === undefined) {
            setIndexingFolderId(null);
            setBusy(false);
            setStartTime(null);
            if (sawJob) reloadQuietly();
            sawJob = false;
            return;
          }
          setIndexingFolderId(id);
          setBusy(true);
          sawJob = true;
        },
        () => {},
      );
    };
    poll();
    const timer = setInterval(poll, JOB_POLL_MS);
    return () => {
      stopped = true;
      clearInterval(timer);
    };
  }, [reloadQuietly]);

  const startIndexing = useCallback(
    async (path: string, onError?: (text: string) => void): Promise<boolean> => {
      setBusy(true);
      setProgress(null);
      setStartTime(Date.now());
      depsRef.current.setStatus(t(`${path} 색인 중…`, `Indexing ${path}…`, `${path} を索引作成中…`));
      try {
        await invoke('add_folder', { path });
        await loadFolders();
        return true;
      } catch (e) {
        depsRef.current.setStatus(errorText(e));
        onError?.(errorText(e));
        setBusy(false);
        setStartTime(null);
        return false;
      }
    },
    [loadFolders],
  );

  const addFolder = useCallback(async () => {
    let path: string | null;
    try {
      path = await pickFolder('add');
    } catch (e) {
      depsRef.current.setStatus(errorText(e));
      return;
    }
    if (path) await startIndexing(path);
  }, [startIndexing]);

  // Server folders are managed on the server: their ids never reach a local command.
  const refuseServerFolder = (folder: FolderView): boolean => {
    if (!isServerFolder(folder)) return false;
    depsRef.current.setStatus(t('검색 서버의 폴더입니다. 서버에서 관리하세요.',
      'This folder is listed by the search server; manage it on the server.', 'この フォルダーは検索サーバーのものです。サーバーで管理してください。'));
    return true;
  };

  const reindex = useCallback(async (folder: FolderView) => {
    if (refuseServerFolder(folder)) return;
    setBusy(true);
    setProgress(null);
    setIndexingFolderId(folder.id);
    setStartTime(Date.now());
    depsRef.current.setStatus(t('다시 색인 중…', 'Reindexing…'));
    try {
      await invoke('reindex_folder', { id: folder.id });
      await loadFolders();
    } catch (e) {
      depsRef.current.setStatus(errorText(e));
      setBusy(false);
      setIndexingFolderId(null);
      setStartTime(null);
    }
  }, [loadFolders]);

  const verifyFolder = useCallback(async (folder: FolderView) => {
    if (refuseServerFolder(folder)) return;
    setVerify({ folder_id: folder.id, total: 0, checked: 0, removed: 0, done: false });
    try {
      await invoke('verify_folder', { id: folder.id });
    } catch (e) {
      depsRef.current.pushToast('error', t(`확인 실패: ${errorText(e)}`, `Verification failed: ${errorText(e)}`, `確認に失敗しました: ${errorText(e)}`));
      setVerify(null);
    }
  }, []);

  // Removing deletes the folder's whole index, so the user is asked first.
  const remove = useCallback(async (folder: FolderView) => {
    if (refuseServerFolder(folder)) return;
    const ok = await depsRef.current.confirm({
      title: t('목록에서 제거', 'Remove from list', '一覧から削除'),
      text: t(
        `"${folder.path}"을(를) 목록에서 제거할까요? 이 폴더의 색인이 모두 삭제됩니다.`,
        `Remove "${folder.path}" from the list? Its whole index will be deleted.`,
        `「${folder.path}」を一覧から削除しますか？ このフォルダーの索引はすべて削除されます。`),
      confirm: t('제거', 'Remove', '削除'),
    });
    if (!ok) return;
    try {
      await invoke('remove_folder', { id: folder.id });
      setSelectedId((cur) => (cur === folder.id ? null : cur));
      await loadFolders();
      depsRef.current.setStatus(t('폴더 제거됨', 'Folder removed'));
      depsRef.current.refreshSearch();
    } catch (e) {
      depsRef.current.setStatus(errorText(e));
    }
  }, [loadFolders]);

  const cancelIndexing = useCallback(() => {
    invoke('cancel_indexing').catch(() => {});
    depsRef.current.setStatus(t('취소 요청됨 — 현재 묶음을 마친 뒤 멈춥니다', 'Cancel requested — stopping after the current batch'));
  }, []);
  const cancelVerify = useCallback(() => {
    invoke('cancel_indexing').catch(() => {});
  }, []);

  const busyForActions = busy || (verify !== null && !verify.done);
  return {
    folders, initialLoading, selectedId, setSelectedId, busy, busyForActions, indexingFolderId, progress, startTime,
    cacheStatus, verify, loadFolders, startIndexing, addFolder, reindex, verifyFolder, remove, cancelIndexing, cancelVerify,
  };
}

export type Locations = ReturnType<typeof useLocations>;
