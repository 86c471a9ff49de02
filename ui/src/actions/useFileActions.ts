// What the page does to the files behind the result rows: open and show in folder (with the
// clean-up of rows whose file is gone), the row menu, copying, share links, rename and trash
// with their undo stack, drag-out and export.

import { useCallback, useMemo, useRef, useState, type Dispatch, type SetStateAction } from 'react';
import { errorText, invoke } from '../bridge';
import { addFavorite, fileName, isFavorite, removeFavorite } from '../favorites/favorites';
import { formatCount, t } from '../notices/texts';
import type { SearchController } from '../search/controller';
import type { SearchViewHandle } from '../search/SearchExperience';
import type { Hit } from '../search/types';
import type { Ask } from '../dialogs/ConfirmDialog';
import type { MenuItem } from './ContextMenu';
import { actionTargets, nasHostGuess, pushUndo, shareLinkText, type UndoEntry } from './fileActions';

type ToastKind = 'success' | 'error' | 'warn' | 'info';

export interface FileActionDeps {
  view(): SearchViewHandle | null;
  controller(): SearchController | null;
  pushToast(kind: ToastKind, text: string): void;
  /** Asks a yes/no question in the page's dialog frame. */
  confirm: Ask;
  writeClipboard(text: string): Promise<void>;
  /** The favourites changed (count and, in favourites mode, the list). */
  onFavoritesChanged(): void;
  /** The preview shows this path: it closes when the file moves. */
  previewPath(): string | null;
  closePreview(): void;
}

interface TrashReply {
  moved: string[];
  restore: string[];
  failed: [string, string][];
}

interface RestoreReply {
  restored: string[];
  failed: [string, string][];
}

/** The action counted in `setPending` while it runs. */
function counted<A extends unknown[], R>(setPending: Dispatch<SetStateAction<number>>, fn: (...args: A) => Promise<R>) {
  return async (...args: A): Promise<R> => {
    setPending((n) => n + 1);
    try {
      return await fn(...args);
    } finally {
      setPending((n) => n - 1);
    }
  };
}

export function useFileActions(deps: FileActionDeps) {
  const d = useRef(deps);
  d.current = deps;
  const [undoStack, setUndoStack] = useState<UndoEntry[]>([]);
  const undoRef = useRef(undoStack);
  undoRef.current = undoStack;
  const setStack = (next: UndoEntry[]) => {
    undoRef.current = next;
    setUndoStack(next);
  };
  // Row actions still running, and when the last one that Ctrl+Z would undo happened: a drive
  // offer waits for both.
  const [pending, setPending] = useState(0);
  const [lastUndoableAt, setLastUndoableAt] = useState(-Infinity);
  const [renaming, setRenaming] = useState<Hit | null>(null);
  const [rowMenu, setRowMenu] = useState<{ x: number; y: number; row: Hit } | null>(null);

  const refresh = () => d.current.controller()?.refresh();
  const toastError = (e: unknown) => d.current.pushToast('error', errorText(e));

  const handleOpenFailure = async (path: string, error: unknown) => {
    try {
      const answer = await invoke<{ kind: string; reason?: string }>('prune_if_inaccessible', { path });
      if (answer?.kind === 'Removed') {
        d.current.controller()?.removeHits((h) => h.path === path);
        d.current.controller()?.clearCaches();
        const reason = answer.reason ?? '';
        d.current.pushToast('warn', t(`${reason} — 결과에서 제거됨`, `${reason} — removed from results`, `${reason} — 結果から削除しました`));
        return;
      }
    } catch {
      // fall through to the open's own error
    }
    const text = errorText(error);
    d.current.pushToast('error', t(`열 수 없음: ${text}`, `Couldn't open: ${text}`, `開けませんでした: ${text}`));
  };

  const open = useMemo(() => counted(setPending, async (path: string) => {
    try {
      await invoke('open_path', { path });
      d.current.controller()?.clearCaches();
    } catch (e) {
      await handleOpenFailure(path, e);
    }
  }), []);

  const reveal = useMemo(() => counted(setPending, async (path: string) => {
    try {
      await invoke('reveal_path', { path });
    } catch (e) {
      await handleOpenFailure(path, e);
    }
  }), []);

  const copyPaths = (paths: string[]) => {
    d.current.writeClipboard(paths.join('\n')).catch(() => {});
    const n = paths.length;
    d.current.pushToast('success', n === 1 ? t(`경로 ${n}개 복사됨`, `Copied ${n} path`, `パスを ${n} 件コピーしました`)
      : t(`경로 ${n}개 복사됨`, `Copied ${n} paths`, `パスを ${n} 件コピーしました`));
  };

  const copyFiles = async (rows: Hit[]) => {
    const paths = rows.filter((r) => !r.host).map((r) => r.path);
    if (paths.length === 0) {
      copyPaths(rows.map((r) => r.path));
      return;
    }
    try {
      await invoke('copy_files_to_clipboard', { paths });
      const n = paths.length;
      d.current.pushToast('success', n === 1
        ? t(`파일 ${n}개 복사됨 — 폴더에 붙여넣으세요`, `Copied ${n} file — paste into a folder`, `ファイルを ${n} 件コピーしました — フォルダーに貼り付けてください`)
        : t(`파일 ${n}개 복사됨 — 폴더에 붙여넣으세요`, `Copied ${n} files — paste into a folder`, `ファイルを ${n} 件コピーしました — フォルダーに貼り付けてください`));
    } catch (e) {
      toastError(e);
    }
  };

  const shareLink = (row: Hit) => {
    let host: string | null = row.host ?? null;
    try {
      host ??= nasHostGuess(localStorage);
    } catch {
      // no storage: no host
    }
    d.current.writeClipboard(shareLinkText(row.path, host)).catch(() => {});
    d.current.pushToast('success', t('공유 링크 복사됨 — 메시지에 붙여넣으세요', 'Share link copied — paste it into a message'));
  };

  const copyName = (row: Hit) => {
    const name = fileName(row.path);
    d.current.writeClipboard(name).catch(() => {});
    d.current.pushToast('success', t(`파일 이름 복사됨: ${name}`, `File name copied: ${name}`, `ファイル名をコピーしました: ${name}`));
  };

  const clearOpenCount = async (row: Hit) => {
    try {
      await invoke('reset_run_counts', { path: row.path });
      d.current.pushToast('success', t('열어 본 횟수를 지웠습니다', 'Open count cleared'));
      refresh();
    } catch (e) {
      toastError(e);
    }
  };

  const trash = useMemo(() => counted(setPending, async (targets: Hit[]) => {
    if (targets.length === 0) return;
    const question = targets.length === 1
      ? t(`"${fileName(targets[0].path)}"을(를) 휴지통으로 옮길까요?`, `Move "${fileName(targets[0].path)}" to the trash?`,
        `「${fileName(targets[0].path)}」をゴミ箱に移動しますか？`)
      : t(`${targets.length}개 항목을 휴지통으로 옮길까요?`, `Move ${targets.length} items to the trash?`, `${targets.length} 件をゴミ箱に移動しますか？`);
    const title = t('휴지통으로 이동', 'Move to trash', 'ゴミ箱に移動');
    if (!(await d.current.confirm({ title, text: question, confirm: title }))) return;
    let reply: TrashReply;
    try {
      reply = await invoke<TrashReply>('trash_paths', { paths: targets.map((h) => h.path) });
    } catch (e) {
      toastError(e);
      return;
    }
    const moved = new Set(reply.moved ?? []);
    d.current.controller()?.removeHits((h) => moved.has(h.path));
    d.current.view()?.setSelection(new Set());
    const shown = d.current.previewPath();
    if (shown !== null && moved.has(shown)) d.current.closePreview();
    const restore = reply.restore ?? [];
    if (restore.length > 0) {
      setStack(pushUndo(undoRef.current, { kind: 'trash', items: restore.map((id, i) => ({ id, path: reply.moved[i] })) }));
      setLastUndoableAt(Date.now());
    }
    if (moved.size > 0) {
      d.current.pushToast('success', t(`${moved.size}개를 휴지통으로 옮김 (Ctrl+Z로 되돌리기)`,
        `Moved ${moved.size} to the trash (Ctrl+Z to undo)`, `${moved.size} 件をゴミ箱に移動しました (Ctrl+Z で元に戻す)`));
    }
    const failed = reply.failed ?? [];
    if (failed.length > 0) {
      const [path, reason] = failed[0];
      const name = fileName(path);
      d.current.pushToast('error', t(`${failed.length}개를 옮기지 못함 (${name}: ${reason})`,
        `${failed.length} couldn't be moved (${name}: ${reason})`, `${failed.length} 件を移動できませんでした (${name}: ${reason})`));
    }
    refresh();
  }), []);

  const rename = useMemo(() => counted(setPending, async (row: Hit, newName: string) => {
    const oldName = fileName(row.path);
    const newPath = await invoke<string>('rename_path', { path: row.path, newName });
    setStack(pushUndo(undoRef.current, { kind: 'rename', path: newPath, oldName }));
    setLastUndoableAt(Date.now());
    d.current.controller()?.replaceHitPath(row.id, newPath);
    d.current.view()?.setSelection(new Set());
    if (d.current.previewPath() === row.path) d.current.closePreview();
    d.current.pushToast('success', t('이름을 바꿨습니다', 'Renamed'));
    refresh();
  }), []);

  const undo = useMemo(() => counted(setPending, async () => {
    const stack = undoRef.current;
    const entry = stack[stack.length - 1];
    if (!entry) {
      d.current.pushToast('info', t('되돌릴 작업이 없습니다', 'Nothing to undo'));
      return;
    }
    if (entry.kind === 'rename') {
      try {
        await invoke('rename_path', { path: entry.path, newName: entry.oldName });
        setStack(undoRef.current.filter((x) => x !== entry));
        d.current.pushToast('success', t(`되돌림: ${entry.oldName}`, `Undone: ${entry.oldName}`, `元に戻しました: ${entry.oldName}`));
        refresh();
      } catch (e) {
        toastError(e);
      }
      return;
    }
    let reply: RestoreReply;
    try {
      reply = await invoke<RestoreReply>('restore_from_trash', { ids: entry.items.map((i) => i.id) });
    } catch (e) {
      toastError(e);
      return;
    }
    const restored = new Set(reply.restored ?? []);
    const left = entry.items.filter((i) => !restored.has(i.id));
    const current = undoRef.current.filter((x) => x !== entry);
    setStack(left.length > 0 ? [...current, { kind: 'trash', items: left }] : current);
    if (restored.size > 0) {
      d.current.pushToast('success', t(`휴지통에서 ${restored.size}개 복원됨`, `Restored ${restored.size} from the trash`, `ゴミ箱から ${restored.size} 件を復元しました`));
      refresh();
    }
    const failed = reply.failed ?? [];
    if (failed.length > 0) {
      const [item, reason] = failed[0];
      const name = fileName(String(item));
      d.current.pushToast('error', t(`${failed.length}개를 복원하지 못함 (${name}: ${reason})`,
        `${failed.length} couldn't be restored (${name}: ${reason})`, `${failed.length} 件を復元できませんでした (${name}: ${reason})`));
    }
  }), []);

  const exportResults = useMemo(() => counted(setPending, async (format: 'csv' | 'txt') => {
    const args = d.current.view()?.exportArgs();
    if (!args) return;
    try {
      const reply = await invoke<{ path: string; count: number; truncated: boolean } | null>('export_results', {
        args, format, tzOffsetMin: -new Date().getTimezoneOffset(),
      });
      if (!reply) return;
      const name = fileName(reply.path);
      if (reply.truncated) {
        d.current.pushToast('warn', t(`처음 ${formatCount(reply.count)}개만 저장됨: ${name}`, `Saved only the first ${formatCount(reply.count)}: ${name}`,
          `最初の ${formatCount(reply.count)} 件のみ保存しました: ${name}`));
      } else {
        d.current.pushToast('success', t(`결과 ${formatCount(reply.count)}개 저장됨: ${name}`, `Saved ${formatCount(reply.count)} result${reply.count === 1 ? '' : 's'}: ${name}`,
          `${formatCount(reply.count)} 件の結果を保存しました: ${name}`));
      }
    } catch (e) {
      toastError(e);
    }
  }), []);

  const fileManagerMenu = async (paths: string[], x: number, y: number, quiet: boolean) => {
    try {
      await invoke('shell_menu', { paths, x, y });
    } catch (e) {
      if (!quiet) toastError(e);
    }
  };

  const targetsOf = (row: Hit | null): Hit[] => {
    const v = d.current.view();
    return v ? actionTargets(row, v.hits(), v.selectedIds()) : row && !row.host ? [row] : [];
  };

  /** Right click on a row: the page's menu, or with Shift the file manager's at once. */
  const onRowContextMenu = (e: React.MouseEvent, row: Hit) => {
    if (e.shiftKey && !row.host) {
      const v = d.current.view();
      const selected = v?.selectedIds() ?? new Set<number>();
      const rows = selected.has(row.id) ? (v?.hits() ?? []).filter((h) => selected.has(h.id) && !h.host) : [row];
      fileManagerMenu(rows.map((h) => h.path), e.clientX, e.clientY, true);
      return;
    }
    setRowMenu({ x: e.clientX, y: e.clientY, row });
  };

  const rowMenuItems = (x: number, y: number, row: Hit): MenuItem[] => {
    const targets = targetsOf(row);
    const n = targets.length;
    const selected = d.current.view()?.selectedIds().has(row.id) ?? false;
    const favorite = isFavorite(row.path);
    const items: MenuItem[] = [
      { label: t('열기', 'Open'), shortcut: 'Enter', onClick: () => open(row.path) },
      { label: t('폴더에서 보기', 'Show in folder'), shortcut: 'Ctrl+Enter', onClick: () => reveal(row.path) },
    ];
    if (n > 0) {
      items.push({ label: t('파일 관리자 메뉴…', 'File manager menu…'), shortcut: t('Shift+오른쪽 클릭', 'Shift+right-click'),
        onClick: () => fileManagerMenu(targets.map((h) => h.path), x, y, false) });
    }
    items.push({ label: '', divider: true });
    items.push({
      label: favorite ? t('★ 즐겨찾기에서 제거', '★ Remove from favorites') : t('☆ 즐겨찾기에 추가', '☆ Add to favorites'),
      onClick: () => {
        if (favorite) {
          removeFavorite(row.path);
          d.current.pushToast('info', t('즐겨찾기에서 제거됨', 'Removed from favorites'));
        } else {
          addFavorite(row);
          d.current.pushToast('success', t('즐겨찾기에 추가됨', 'Added to favorites'));
        }
        d.current.onFavoritesChanged();
      },
    });
    items.push({ label: '', divider: true });
    items.push({ label: n > 1 ? t(`파일 복사 (${n})`, `Copy files (${n})`, `ファイルをコピー (${n})`) : t('파일 복사', 'Copy file'),
      shortcut: 'Ctrl+C', disabled: n === 0, onClick: () => copyFiles(targets) });
    items.push({ label: t('전체 경로 복사', 'Copy full path'), shortcut: 'Ctrl+Shift+C', onClick: () => copyPaths([row.path]) });
    items.push({ label: t('📤 공유 링크 복사 (동료에게 보내기)', '📤 Copy share link (send to a coworker)'), onClick: () => shareLink(row) });
    items.push({ label: t('파일 이름 복사', 'Copy file name'), onClick: () => copyName(row) });
    if ((row.run_count ?? 0) > 0) {
      items.push({ label: t(`열어 본 횟수 지우기 (${row.run_count})`, `Clear open count (${row.run_count})`, `開いた回数を消去 (${row.run_count})`),
        onClick: () => clearOpenCount(row) });
    }
    items.push({ label: '', divider: true });
    items.push({ label: t('이름 바꾸기', 'Rename'), shortcut: 'F2', disabled: !!row.host, onClick: () => setRenaming(row) });
    items.push({ label: n > 1 ? t(`휴지통으로 이동 (${n})`, `Move to trash (${n})`, `ゴミ箱に移動 (${n})`) : t('휴지통으로 이동', 'Move to trash'),
      shortcut: 'Del', disabled: n === 0, onClick: () => trash(targets) });
    items.push({ label: '', divider: true });
    items.push({
      label: selected ? t('선택에서 빼기', 'Remove from selection') : t('선택에 추가', 'Add to selection'),
      onClick: () => {
        const v = d.current.view();
        if (!v) return;
        const next = new Set(v.selectedIds());
        if (selected) next.delete(row.id);
        else next.add(row.id);
        v.setSelection(next);
      },
    });
    return items;
  };

  const onDragOut = useCallback((paths: string[]) => {
    invoke('start_file_drag', { paths }).catch(() => {});
  }, []);

  return {
    undoStack, pending, lastUndoableAt, renaming, setRenaming, rowMenu, setRowMenu, rowMenuItems, onRowContextMenu,
    open, reveal, trash, rename, undo, exportResults, copyFiles, copyPaths, targetsOf, onDragOut,
  };
}

export type FileActions = ReturnType<typeof useFileActions>;
