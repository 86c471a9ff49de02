// The pure rules of the file actions: which rows an action works on, the undo stack and its
// limit, the share link, and the part of a name the Rename field selects.

import type { Hit } from '../search/types';

export type UndoEntry =
  | { kind: 'trash'; items: { id: string; path: string }[] }
  | { kind: 'rename'; path: string; oldName: string };

export const UNDO_LIMIT = 50;

/** The stack after a push: the oldest entries go beyond the limit. */
export function pushUndo(stack: readonly UndoEntry[], entry: UndoEntry): UndoEntry[] {
  return [...stack, entry].slice(-UNDO_LIMIT);
}

/** Rows an action started from `row` works on; rows of the search server are left out. */
export function actionTargets(row: Hit | null, hits: readonly Hit[], selected: ReadonlySet<number>): Hit[] {
  let rows: Hit[];
  if (row && !selected.has(row.id)) rows = [row];
  else if (selected.size > 0) rows = hits.filter((h) => selected.has(h.id));
  else rows = row ? [row] : [];
  return rows.filter((h) => !h.host);
}

/** The NAS host the page knows of: the server address, else the last SMB server typed. */
export function nasHostGuess(storage: Pick<Storage, 'getItem'>): string | null {
  try {
    const url = storage.getItem('sorvik_remote_url');
    if (url) {
      try {
        return new URL(url).hostname;
      } catch {
        // not a URL: try the SMB server below
      }
    }
    const last = storage.getItem('sorvik_smb_last_server');
    if (last === null) return null;
    let s = last.trim().replace(/^smb:\/\//i, '').replace(/^[/\\]+/, '');
    const at = s.lastIndexOf('@');
    if (at >= 0 && s.slice(0, at).includes(':')) s = s.slice(at + 1);
    return s.split(/[/\\]/)[0] || null;
  } catch {
    return null;
  }
}

/** The UNC form of a NAS path (/Volumes/share/… or /volume1/share/…); other paths stay. */
export function toUncPath(path: string, host: string | null): string {
  if (path.startsWith('\\\\')) return path;
  const m = /^\/(?:Volumes|volume1)\/([^/]+)\/(.*)$/.exec(path);
  if (!m || !host) return path;
  return `\\\\${host}\\${m[1]}\\${m[2].replace(/\//g, '\\')}`;
}

/** The two lines a share link puts on the clipboard. */
export function shareLinkText(path: string, host: string | null): string {
  const encoded = encodeURIComponent(path).replace(/%[0-9a-f]{2}/g, (x) => x.toUpperCase());
  return `sorvik://open?path=${encoded}\n${toUncPath(path, host)}`;
}

/** The end of the part of a name the Rename field selects: the stem of a file, all of a folder. */
export function stemEnd(name: string, isDir: boolean): number {
  if (isDir) return name.length;
  const dot = name.lastIndexOf('.');
  return dot > 0 ? dot : name.length;
}
