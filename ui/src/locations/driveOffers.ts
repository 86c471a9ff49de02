// Drive offers: drives that are not searched yet, offered in a dialog, from the first start on
// (before any folder is registered). Fixed drives are offered like the others (never added
// unasked: a whole file system is a lot to index), and only the drive that holds the user's home
// starts ticked. Each drive is offered once: what the user added, declined ("Later", the close
// button) or left unticked is remembered in local storage, and the dialog opens again only when a
// drive it never offered appears; it then lists the declined drives again, unticked. The dialog
// waits for a quiet moment of the page (see offerMayOpen).

import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke } from '../bridge';
import { pathKey, type FolderView } from './progress';

export interface ExtraDrive {
  path: string;
  kind: string;
  /** The volume's label, "" when it has none. */
  label: string;
  /** The volume's total bytes; 0 or absent when unknown. */
  size?: number;
  /** The user's home folder lies on this drive. */
  home?: boolean;
}

/** One row of the offer dialog: the drive and whether its box starts ticked. */
export interface DriveOffer extends ExtraDrive {
  ticked: boolean;
}

export const AUTO_DRIVES_KEY = 'sorvik_auto_drives';
export const OFFERS_DONE_KEY = 'sorvik_drive_offers_done';
/** Every drive the dialog offered and the user answered. */
export const OFFERS_SEEN_KEY = 'sorvik_drive_offers_seen';
/** The answered drives the user did not add ("Later", closed, unticked, or their adding failed). */
export const OFFERS_DECLINED_KEY = 'sorvik_drive_offers_declined';
export const OFFER_CHECK_MS = 30_000;
/** The dialog waits this long after the last key press. */
export const TYPING_QUIET_MS = 3_000;
/** ... and this long after a trash or rename, while its Ctrl+Z is the likely next key. */
export const UNDO_QUIET_MS = 10_000;

/** A stored JSON array of paths; anything else counts as empty, non-texts are dropped. */
export function readPathList(key: string): string[] {
  try {
    const value = JSON.parse(localStorage.getItem(key) ?? '[]') as unknown;
    return Array.isArray(value) ? value.filter((x): x is string => typeof x === 'string') : [];
  } catch {
    return [];
  }
}

function writePathList(key: string, list: string[]): void {
  try {
    localStorage.setItem(key, JSON.stringify(list));
  } catch {
    // a failed write is ignored
  }
}

export function appendPaths(key: string, paths: string[]): void {
  const list = readPathList(key);
  for (const p of paths) if (!list.includes(p)) list.push(p);
  writePathList(key, list);
}

export function removePaths(key: string, paths: string[]): void {
  const gone = new Set(paths.map(pathKey));
  writePathList(key, readPathList(key).filter((p) => !gone.has(pathKey(p))));
}

/** Only the drive that holds the user's home starts ticked: other drives are the user's to choose. */
export function startsTicked(drive: ExtraDrive): boolean {
  return drive.home === true;
}

/**
 * The drives to offer: none unless a drive never offered before is found (not registered, not
 * added, not refused for good); then those, ticked by startsTicked, and the drives declined
 * earlier, unticked.
 */
export function drivesToOffer(found: ExtraDrive[], folders: FolderView[]): DriveOffer[] {
  const keys = (key: string) => new Set(readPathList(key).map(pathKey));
  const gone = new Set([...readPathList(OFFERS_DONE_KEY), ...readPathList(AUTO_DRIVES_KEY), ...folders.map((f) => f.path)].map(pathKey));
  const seen = keys(OFFERS_SEEN_KEY);
  const declined = keys(OFFERS_DECLINED_KEY);
  const listed = new Set<string>();
  const rows: DriveOffer[] = [];
  let anyNew = false;
  for (const d of found) {
    const key = pathKey(d.path);
    if (gone.has(key) || listed.has(key)) continue;
    listed.add(key);
    if (!seen.has(key)) {
      anyNew = true;
      rows.push({ ...d, ticked: startsTicked(d) });
    } else if (declined.has(key)) {
      rows.push({ ...d, ticked: false });
    }
  }
  return anyNew ? rows : [];
}

/** Records an answer: every offered drive is seen; the ones not added are declined. */
export function rememberAnswer(offered: string[], added: string[]): void {
  appendPaths(OFFERS_SEEN_KEY, offered);
  const addedKeys = new Set(added.map(pathKey));
  appendPaths(OFFERS_DECLINED_KEY, offered.filter((p) => !addedKeys.has(pathKey(p))));
  removePaths(OFFERS_DECLINED_KEY, added);
}

/** What the page is doing, as far as the offer dialog cares. Times in page milliseconds. */
export interface OfferGate {
  now: number;
  /** The last key pressed anywhere on the page. */
  lastKeyAt: number;
  /** An input method is composing text. */
  composing: boolean;
  /** The last trash or rename that Ctrl+Z would undo. */
  lastUndoableAt: number;
  /** A row action (open, trash, rename, undo, copy, export) has not finished. */
  actionPending: boolean;
  /** Another dialog, the locations popover, a row menu or a rename is open. */
  otherOpen: boolean;
}

/** The dialog opens only at a quiet moment: never while the user types or anything is pending. */
export function offerMayOpen(g: OfferGate): boolean {
  if (g.composing || g.actionPending || g.otherOpen) return false;
  if (g.now - g.lastKeyAt < TYPING_QUIET_MS) return false;
  return g.now - g.lastUndoableAt >= UNDO_QUIET_MS;
}

/**
 * The offers, checked at start (once the folders are known) and every 30 seconds. `checked`
 * turns true when the first check has answered (with offers or none).
 */
export function useDriveOffers(folders: FolderView[], foldersKnown: boolean, startIndexing: (path: string) => Promise<boolean>, busy: boolean) {
  const [offers, setOffers] = useState<DriveOffer[]>([]);
  const [checked, setChecked] = useState(false);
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
      // An offer already made keeps its own list until it is answered.
      if (offersRef.current.length > 0) return;
      const next = drivesToOffer(found, foldersRef.current);
      if (next.length > 0) setOffers(next);
    } finally {
      checking.current = false;
      setChecked(true);
    }
  }, []);

  useEffect(() => {
    if (!foldersKnown) return;
    checkDrives();
    const timer = setInterval(checkDrives, OFFER_CHECK_MS);
    return () => clearInterval(timer);
  }, [foldersKnown, checkDrives]);

  // Added drives are registered one after the other, each once no job runs. A drive whose
  // registration failed counts as declined: it comes back with the next new drive.
  const running = useRef(false);
  const [queued, setQueued] = useState(0);
  useEffect(() => {
    if (busy || running.current || queue.current.length === 0) return;
    const path = queue.current.shift() as string;
    running.current = true;
    startIndexing(path).then((ok) => {
      if (ok) appendPaths(AUTO_DRIVES_KEY, [path]);
      else appendPaths(OFFERS_DECLINED_KEY, [path]);
    }).finally(() => {
      running.current = false;
      setQueued((n) => n + 1);
    });
  }, [busy, startIndexing, queued]);

  const answer = (added: string[]) => {
    rememberAnswer(offersRef.current.map((d) => d.path), added);
    setOffers([]);
  };
  const addOffered = (paths: string[]) => {
    answer(paths);
    queue.current.push(...paths);
    setQueued((n) => n + 1);
  };
  const offersLater = () => answer([]);
  const offersNever = () => {
    appendPaths(OFFERS_DONE_KEY, offersRef.current.map((d) => d.path));
    answer([]);
  };
  return { driveOffers: offers, checked, checkDrives, addOffered, offersLater, offersNever };
}

/**
 * The page's quiet moment for the offer dialog: the last key press and input-method state are
 * followed while `watching` (offers wait), and the page is drawn again twice a second so that a
 * waiting offer appears once the quiet time has passed.
 */
export function useQuietMoment(watching: boolean): { lastKeyAt: number; composing: boolean } {
  const lastKeyAt = useRef(-Infinity);
  const composing = useRef(false);
  const [, setTick] = useState(0);
  useEffect(() => {
    const onKey = () => {
      lastKeyAt.current = Date.now();
    };
    const onStart = () => {
      composing.current = true;
    };
    const onEnd = () => {
      composing.current = false;
      lastKeyAt.current = Date.now();
    };
    window.addEventListener('keydown', onKey, true);
    window.addEventListener('compositionstart', onStart, true);
    window.addEventListener('compositionend', onEnd, true);
    return () => {
      window.removeEventListener('keydown', onKey, true);
      window.removeEventListener('compositionstart', onStart, true);
      window.removeEventListener('compositionend', onEnd, true);
    };
  }, []);
  useEffect(() => {
    if (!watching) return;
    const timer = setInterval(() => setTick((n) => n + 1), 500);
    return () => clearInterval(timer);
  }, [watching]);
  return { lastKeyAt: lastKeyAt.current, composing: composing.current };
}
