// The pure rules of the locations panel: short paths, drive keys, how a progress event reads
// under its folder and in the status bar, the time left, and the folder tooltip.

import { formatCount, t } from '../notices/texts';

export interface FolderView {
  id: number;
  path: string;
  added_at: number;
  is_network: boolean;
  needs_reindex: boolean;
  /** "missing": no folder at its path now; "unwatched": its changes can't be followed. */
  state?: 'missing' | 'unwatched' | string;
}

/** The ⚠ text of a folder in the panel, or null when all is well. */
export function folderWarning(folder: FolderView): string | null {
  if (folder.state === 'missing') {
    return t('폴더가 없습니다 (지워졌거나 이름이 바뀌었거나 디스크가 빠짐). 돌아오면 다시 색인합니다.',
      'This folder is missing (deleted, renamed or its disk is away). It is re-indexed when it is back.',
      'フォルダーが見つかりません (削除、名前の変更、またはディスクが外れています)。戻ったら再インデックスします。');
  }
  if (folder.state === 'unwatched') {
    return t('변경을 따라갈 수 없습니다 (시스템의 감시 폴더 한도를 다 씀). 다시 색인해야 최신이 됩니다.',
      "Changes here can't be followed (the system's limit of watched folders is used up). Re-index to catch up.",
      '変更を追跡できません (システムの監視フォルダー数の上限に達しました)。最新にするには再インデックスしてください。');
  }
  if (folder.needs_reindex) {
    return t('색인이 끝나지 않았습니다. 이 폴더를 다시 색인하세요.', "Indexing didn't finish. Re-index this folder.",
      'インデックス作成が終わっていません。このフォルダーを再インデックスしてください。');
  }
  return null;
}

export interface IndexProgress {
  folder_id: number;
  phase?: string | null;
  total: number | null;
  scanned: number;
  indexed: number;
  skipped: number;
  errors: number;
  current?: string | null;
  done: boolean;
  /** Why the job did not finish cleanly (a full disk, folders it could not read), in the page's language. */
  error?: string;
}

export interface CacheStatus {
  folder_id: number;
  status: string;
  file_count?: number;
  generated_at?: number;
}

/** "…/" and the last two pieces when a path has more than two. */
export function shortPath(path: string): string {
  const pieces = path.split(/[\\/]/).filter((p) => p !== '');
  if (pieces.length <= 2) return path;
  return `…/${pieces.slice(-2).join('/')}`;
}

/** Key for comparing drives and folders: no trailing separators, upper case. */
export function pathKey(path: string): string {
  return path.replace(/[\\/]+$/, '').toUpperCase();
}

/**
 * A folder that is a whole drive, by the drive form the native side registers drives in: the
 * mount point of a local volume with its trailing "/" ("/", "/mnt/data/"). A folder is
 * registered without one; a share address ("//host/share/") is never a drive.
 */
export function isWholeDrive(path: string): boolean {
  return path.endsWith('/') && !path.startsWith('//');
}

export interface ProgressShape {
  counted: boolean;
  indeterminate: boolean;
  percent: number;
}

export function classifyProgress(p: IndexProgress): ProgressShape {
  const total = typeof p.total === 'number' ? p.total : null;
  const counted = p.phase === 'collecting' && total !== null && total > 0;
  const indeterminate = (p.phase === 'collecting' && !counted) || total === null;
  const percent = !indeterminate && total !== null && total > 0 ? Math.min(100, (p.scanned / total) * 100) : 0;
  return { counted, indeterminate, percent };
}

/** Seconds, minutes or hours left, or null while no estimate exists. */
export function timeLeftText(p: IndexProgress, startTime: number | null, now: number): string | null {
  if (startTime === null || p.total === null || !(p.total > 0) || !(p.scanned > 0)) return null;
  const elapsed = (now - startTime) / 1000;
  if (elapsed < 3) return null;
  const remaining = (p.total - p.scanned) / (p.scanned / elapsed);
  if (!Number.isFinite(remaining) || remaining < 1) return null;
  if (remaining < 60) return t(`${Math.round(remaining)}초`, `${Math.round(remaining)}s`, `${Math.round(remaining)}秒`);
  if (remaining < 3600) {
    const m = Math.round(remaining / 60);
    return t(`${m}분`, `${m} min`, `${m}分`);
  }
  const h = (remaining / 3600).toFixed(1);
  return t(`${h}시간`, `${h} h`, `${h}時間`);
}

/** The text under the indexing folder. */
export function folderProgressText(p: IndexProgress): string {
  const { counted, indeterminate, percent } = classifyProgress(p);
  const current = p.current ?? '';
  if (counted) return `${current} ${Math.round(percent)}%`;
  if (indeterminate && p.scanned === 0 && p.skipped === 0 && current !== '') return current;
  if (indeterminate) {
    return t(`폴더 ${formatCount(p.skipped)} · 파일 ${formatCount(p.scanned)}`,
      `${formatCount(p.skipped)} folders · ${formatCount(p.scanned)} files`,
      `フォルダー ${formatCount(p.skipped)} · ファイル ${formatCount(p.scanned)}`);
  }
  return `${formatCount(p.scanned)} / ${formatCount(p.total ?? 0)}`;
}

function cut50(text: string): string {
  return text.length > 50 ? `${text.slice(0, 49)}…` : text;
}

function leftPiece(left: string | null): string {
  return left ? t(` · ${left} 남음`, ` · ${left} left`, ` · 残り ${left}`) : '';
}

/** The line of the status bar while a job runs. */
export function statusProgressText(p: IndexProgress, left: string | null): string {
  const { counted, indeterminate, percent } = classifyProgress(p);
  const current = p.current ?? '';
  if (counted) return `${current} ${Math.round(percent)}%${leftPiece(left)}`;
  if (indeterminate && p.scanned === 0 && p.skipped === 0 && current !== '') return current;
  let line: string;
  if (indeterminate) {
    line = t(`파일 수집 중 · 폴더 ${formatCount(p.skipped)} · 파일 ${formatCount(p.scanned)}`,
      `Collecting files · folders ${formatCount(p.skipped)} · files ${formatCount(p.scanned)}`,
      `ファイルを収集中 · フォルダー ${formatCount(p.skipped)} · ファイル ${formatCount(p.scanned)}`);
    if (p.scanned > 1000) line += t(' (네트워크 폴더는 시간이 걸릴 수 있습니다)', ' (network folders can take a while)');
  } else {
    const pc = Math.round(percent);
    line = t(`색인 중 ${formatCount(p.scanned)} / ${formatCount(p.total ?? 0)} (${pc}%)`,
      `Indexing ${formatCount(p.scanned)} / ${formatCount(p.total ?? 0)} (${pc}%)`,
      `索引作成中 ${formatCount(p.scanned)} / ${formatCount(p.total ?? 0)} (${pc}%)`);
    if (p.skipped > 0) line += t(` · 건너뜀 ${formatCount(p.skipped)}`, ` · skipped ${formatCount(p.skipped)}`, ` · スキップ ${formatCount(p.skipped)}`);
    if (p.errors > 0) line += t(` · 오류 ${p.errors}`, ` · errors ${p.errors}`, ` · エラー ${p.errors}`);
    line += leftPiece(left);
  }
  const tail = current.slice(Math.max(current.lastIndexOf('/'), current.lastIndexOf('\\')) + 1);
  if (tail !== '') line += ` · ${cut50(tail)}`;
  return line;
}

/** The status line after a job's final event. */
export function doneText(p: IndexProgress): string {
  const text = t(
    `완료: 검사 ${formatCount(p.scanned)} · 색인 ${formatCount(p.indexed)} · 건너뜀 ${formatCount(p.skipped)} · 오류 ${p.errors}`,
    `Done: scanned ${formatCount(p.scanned)} · indexed ${formatCount(p.indexed)} · skipped ${formatCount(p.skipped)} · errors ${p.errors}`,
    `完了: 検査 ${formatCount(p.scanned)} · 索引 ${formatCount(p.indexed)} · スキップ ${formatCount(p.skipped)} · エラー ${p.errors}`,
  );
  return p.error ? `${text} — ${p.error}` : text;
}

export function folderTooltip(folder: FolderView, cache: CacheStatus | undefined): string {
  const lines = [folder.path];
  if (cache) {
    lines.push(cache.status === 'hit'
      ? t(`NAS 캐시 사용 (${formatCount(cache.file_count ?? 0)}개 파일)`, `Using NAS cache (${formatCount(cache.file_count ?? 0)} files)`,
        `NAS キャッシュを使用 (${formatCount(cache.file_count ?? 0)} ファイル)`)
      : t('NAS 캐시 없음 — 네트워크 전체 검사', 'No NAS cache — full network scan'));
  }
  lines.push(t('오른쪽 클릭: 다시 색인 · 정리 · 제거', 'Right-click: re-index · clean up · remove'));
  return lines.join('\n');
}
