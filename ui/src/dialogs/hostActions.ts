// What the page's main component does around the dialogs: starting a copy chosen in the copy
// dialog and the status texts of a copy start and of a NAS sign-in. Small, so the main module
// can hold it without loading a dialog.
import { invoke } from '../bridge';
import { t } from '../i18n';
import type { CopyMode, CopyStructure } from './CopyModal';
import type { LoginResp } from './nasTypes';

export interface CopyOptions {
  destination: string;
  mode: CopyMode;
  structure: CopyStructure;
  subfolder_or_zipname: string;
}

// Starts the copy; the progress arrives as "copy-progress" events, a refusal as the error text.
export function copyWithOptions(paths: string[], options: CopyOptions): Promise<unknown> {
  return invoke('copy_with_options', { paths, options });
}

// "Copying 3 files…" / "Zipping 1 file…".
export function copyStartText(mode: CopyMode, n: number): string {
  const num = n.toLocaleString();
  const s = n === 1 ? '' : 's';
  if (mode === 'zip') return t(`${num}개 파일 압축 중…`, `Zipping ${num} file${s}…`, `${num} 件のファイルを圧縮中…`);
  return t(`${num}개 파일 복사 중…`, `Copying ${num} file${s}…`, `${num} 件のファイルをコピー中…`);
}

// "alice · NAS search ready (3 accessible shares)".
export function serverLoginText(resp: Pick<LoginResp, 'user' | 'allowed_share_count'>): string {
  const n = resp.allowed_share_count;
  const s = n === 1 ? '' : 's';
  return t(`${resp.user} · NAS 검색 준비됨 (접근 가능한 공유 ${n}개)`, `${resp.user} · NAS search ready (${n} accessible share${s})`,
           `${resp.user} · NAS 検索の準備完了 (アクセスできる共有 ${n} 件)`);
}
