// Drive offers: drives that are not searched yet, offered in a dialog. Here fixed drives are
// offered like the others (never added unasked: a whole file system is a lot to index); the
// user's answers are kept in local storage.

import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke } from '../bridge';
import { pathKey, type FolderView } from './progress';

export interface ExtraDrive {
  path: string;
  kind: string;
  label: string;
}

export const AUTO_DRIVES_KEY = 'sorvik_auto_drives';
export const OFFERS_DONE_KEY = 'sorvik_drive_offers_done';
export const OFFER_CHECK_MS = 30_000;

/** A stored JSON array of paths; anything else counts as empty, non-texts are dropped. */
export function readPathList(key: string): string[] {
  try {
    const value = JSON.parse(localStorage.getItem(key) ?? '[]') as unknown;
    return Array.isArray(value) ? value.filter((x): x is string => typeof x === 'string') : [];
  } catch {
    return [];
  }
}

export function appendPaths(key: string, paths: string[]): void {
  const list = readPathList(key);
  for (const p of paths) if (!list.includes(p)) list.push(p);
  try {
    localStorage.setItem(key, JSON.stringify(list));
  } catch {
    // a failed write is ignored
  }
}

/** The drives worth offering: not registered, not answered before, not dismissed until reload. */
export function drivesToOffer(found: ExtraDrive[], folders: FolderView[], dismissed: ReadonlySet<string>): ExtraDrive[] {
  const known = new Set([...readPathList(OFFERS_DONE_KEY), ...readPathList(AUTO_DRIVES_KEY), ...folders.map((f) => f.path), ...dismissed].map(pathKey));
  const seen = new Set<string>();
  return found.filter((d) => {
    const key = pathKey(d.path);
    if (known.has(key) || seen.has(key)) return false;
    seen.add(key);
    return true;
  });
}

/** The offers, checked at start (once the folders are known) and every 30 seconds. */
export function useDriveOffers(folders: FolderView[], foldersKnown: boolean, startIndexing: (path: string) => Promise<boolean>, busy: boolean) {
  const [offers, setOffers] = useState<ExtraDrive[]>([]);
  const dismissed = useRef(new Set<string>());
  const checking = useRef(false);
  const queue = useRef<string[]>([]);
  const foldersRef = useRef(folders);
  foldersRef.current = folders;
  const offersRef = useRef(offers);
  offersRef.current = offers;

  const checkDrives = useCallback(async () => {
    if (checking.current) return;
    checking.current = true;
    try {
      const [fixed, extra] = await Promise.all([
        invoke<string[]>('fixed_drives').catch(() => [] as string[]),
        invoke<ExtraDrive[]>('extra_drives').catch(() => [] as ExtraDrive[]),
      ]);
      const found = [
        ...(Array.isArray(fixed) ? fixed : []).map((path) => ({ path, kind: 'local', label: '' })),
        ...(Array.isArray(extra) ? extra : []),
      ];
      const next = drivesToOffer(found, foldersRef.current, dismissed.current);
      if (next.length > 0 && offersRef.current.length === 0) setOffers(next);
    } finally {
      checking.current = false;
    }
  }, []);

  useEffect(() => {
    if (!foldersKnown) return;
    checkDrives();
    const timer = setInterval(checkDrives, OFFER_CHECK_MS);
    return () => clearInterval(timer);
  }, [foldersKnown, checkDrives]);

  // Added drives are registered one after the other, each once no job runs.
  const running = useRef(false);
  const [queued, setQueued] = useState(0);
  useEffect(() => {
    if (busy || running.current || queue.current.length === 0) return;
    const path = queue.current.shift() as string;
    running.current = true;
    startIndexing(path).then((ok) => {
      if (ok) appendPaths(AUTO_DRIVES_KEY, [path]);
    }).finally(() => {
      running.current = false;
      setQueued((n) => n + 1);
    });
  }, [busy, startIndexing, queued]);

  const dismissAll = () => {
    for (const d of offersRef.current) dismissed.current.add(d.path);
    setOffers([]);
  };
  const addOffered = (paths: string[]) => {
    queue.current.push(...paths);
    dismissAll();
    setQueued((n) => n + 1);
  };
  const offersLater = dismissAll;
  const offersNever = () => {
    appendPaths(OFFERS_DONE_KEY, offersRef.current.map((d) => d.path));
    dismissAll();
  };
  return { driveOffers: offers, checkDrives, addOffered, offersLater, offersNever };
}
