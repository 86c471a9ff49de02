// @vitest-environment jsdom
// The drive offer: each drive offered once, declines remembered until a new drive appears, only
// the drive of the home folder ticked, label and size shown when known, the quiet moment the
// dialog waits for, and a dialog that leaves the page's keys to the page.
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';

vi.hoisted(() => Object.defineProperty(globalThis.navigator, 'language', { value: 'en-US', configurable: true }));

import { driveDetails, DriveOfferDialog, driveTitle } from '../../src/locations/DriveOfferDialog';
import {
  AUTO_DRIVES_KEY,
  drivesToOffer,
  offerMayOpen,
  OFFERS_DONE_KEY,
  rememberAnswer,
  TYPING_QUIET_MS,
  UNDO_QUIET_MS,
  type DriveOffer,
  type ExtraDrive,
  type OfferGate,
} from '../../src/locations/driveOffers';
import type { FolderView } from '../../src/locations/progress';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const drive = (path: string, over: Partial<ExtraDrive> = {}): ExtraDrive => ({ path, kind: 'local', label: '', ...over });
const folder = (id: number, path: string): FolderView => ({ id, path, added_at: 1, is_network: false, needs_reindex: false });
const offered = (rows: DriveOffer[]) => rows.map((d) => `${d.path}${d.ticked ? ' [x]' : ' [ ]'}`);

beforeEach(() => localStorage.clear());

describe('which drives are offered', () => {
  test('only the drive that holds the home folder starts ticked', () => {
    expect(offered(drivesToOffer([drive('/'), drive('/mnt/data/'), drive('/media/me/USB/', { kind: 'removable' })], [])))
      .toEqual(['/ [ ]', '/mnt/data/ [ ]', '/media/me/USB/ [ ]']);
    expect(offered(drivesToOffer([drive('/', { home: true }), drive('/mnt/data/')], []))).toEqual(['/ [x]', '/mnt/data/ [ ]']);
    expect(offered(drivesToOffer([drive('/'), drive('/home/', { home: true }), drive('/srv/', { kind: 'network' })], [])))
      .toEqual(['/ [ ]', '/home/ [x]', '/srv/ [ ]']);
  });

  test.each<[string, Partial<ExtraDrive>, string, string]>([
    ['label and size', { label: 'Data', size: 500 * 1024 ** 3 }, '/mnt/data/ (Data)', 'Drive · 500.00 GB'],
    ['no label, size unknown (0)', { size: 0 }, '/mnt/data/', 'Drive'],
    ['size absent', { label: 'Data' }, '/mnt/data/ (Data)', 'Drive'],
    ['size not a number', { size: 'big' as unknown as number }, '/mnt/data/', 'Drive'],
    ['a removable stick', { kind: 'removable', label: 'STICK', size: 3 * 1024 ** 2 }, '/mnt/data/ (STICK)', 'Removable drive · 3.0 MB'],
  ])('a row shows %s', (_, over, title, details) => {
    const d = drive('/mnt/data/', over);
    expect(driveTitle(d)).toBe(title);
    expect(driveDetails(d)).toBe(details);
  });

  test('registered, added and refused drives are never offered, in any spelling', () => {
    localStorage.setItem(AUTO_DRIVES_KEY, JSON.stringify(['/mnt/auto/']));
    localStorage.setItem(OFFERS_DONE_KEY, JSON.stringify(['/mnt/never/']));
    const found = [drive('/mnt/data/'), drive('/mnt/auto/'), drive('/mnt/never/'), drive('/mnt/new/'), drive('/mnt/new/')];
    expect(offered(drivesToOffer(found, [folder(1, '/mnt/data')]))).toEqual(['/mnt/new/ [ ]']);
  });

  test('an answered offer stays answered, across reloads, until a new drive appears', () => {
    const found = [drive('/', { home: true }), drive('/mnt/a/'), drive('/mnt/b/')];
    expect(offered(drivesToOffer(found, []))).toEqual(['/ [x]', '/mnt/a/ [ ]', '/mnt/b/ [ ]']);
    // "/" and /mnt/b/ left unticked, /mnt/a/ added (and registered by its job).
    rememberAnswer(['/', '/mnt/a/', '/mnt/b/'], ['/mnt/a/']);
    const registered = [folder(1, '/mnt/a/')];
    expect(drivesToOffer(found, registered)).toEqual([]);
    // "Later" answers for every offered drive: nothing new, nothing offered.
    expect(drivesToOffer([...found], registered)).toEqual([]);
    // A new drive: it is offered, the declined ones again, unticked (the home drive too).
    const withNew = [...found, drive('/media/me/USB/', { kind: 'removable' })];
    expect(offered(drivesToOffer(withNew, registered))).toEqual(['/ [ ]', '/mnt/b/ [ ]', '/media/me/USB/ [ ]']);
    rememberAnswer(['/', '/mnt/b/', '/media/me/USB/'], []);
    expect(drivesToOffer(withNew, registered)).toEqual([]);
    // Adding a declined drive later takes it off the declined list.
    rememberAnswer(['/mnt/b/', '/mnt/c/'], ['/mnt/b/']);
    expect(offered(drivesToOffer([...withNew, drive('/mnt/c/'), drive('/mnt/d/', { home: true })], registered)))
      .toEqual(['/ [ ]', '/media/me/USB/ [ ]', '/mnt/c/ [ ]', '/mnt/d/ [x]']);
  });
});

describe('the quiet moment the dialog waits for', () => {
  const now = 1_000_000;
  const quiet: OfferGate = {
    now, lastKeyAt: -Infinity, composing: false, lastUndoableAt: -Infinity, actionPending: false, otherOpen: false,
  };
  test.each<[string, Partial<OfferGate>, boolean]>([
    ['a quiet page', {}, true],
    ['a key pressed just now', { lastKeyAt: now - 10 }, false],
    ['the last key a moment ago', { lastKeyAt: now - TYPING_QUIET_MS + 1 }, false],
    ['the last key long enough ago', { lastKeyAt: now - TYPING_QUIET_MS }, true],
    ['an input method composing', { composing: true }, false],
    ['a row action running', { actionPending: true }, false],
    ['a dialog, the popover or a row menu open', { otherOpen: true }, false],
    ['a trash that Ctrl+Z may undo', { lastUndoableAt: now - UNDO_QUIET_MS + 1 }, false],
    ['a trash long enough ago', { lastUndoableAt: now - UNDO_QUIET_MS }, true],
  ])('%s: %s', (_, over, open) => expect(offerMayOpen({ ...quiet, ...over })).toBe(open));
});

describe('the dialog in a page', () => {
  let host: HTMLDivElement;
  let root: Root;
  let box: HTMLInputElement;
  let added: string[][];
  let later: number;

  beforeEach(() => {
    added = [];
    later = 0;
    box = document.createElement('input');
    document.body.appendChild(box);
    box.focus();
    host = document.createElement('div');
    document.body.appendChild(host);
    root = createRoot(host);
    const offers: DriveOffer[] = [{ ...drive('/'), ticked: false }, { ...drive('/mnt/data/', { label: 'Data' }), ticked: true }];
    act(() => root.render(
      <DriveOfferDialog offers={offers} onAdd={(p) => added.push(p)} onLater={() => { later += 1; }} onNever={() => {}} />,
    ));
  });

  afterEach(() => {
    act(() => root.unmount());
    host.remove();
    box.remove();
  });

  const key = (target: EventTarget, init: KeyboardEventInit) => {
    const e = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
    act(() => {
      target.dispatchEvent(e);
    });
    return e;
  };

  test('it keeps the focus where it was and leaves keys typed outside it to the page', () => {
    expect(document.activeElement).toBe(box);
    const heard: string[] = [];
    const listener = (e: KeyboardEvent) => heard.push(`${e.ctrlKey ? 'Ctrl+' : ''}${e.key}`);
    window.addEventListener('keydown', listener);
    try {
      expect(key(box, { key: 'r' }).defaultPrevented).toBe(false);
      key(box, { key: 'z', ctrlKey: true });
      key(box, { key: 'Escape' });
    } finally {
      window.removeEventListener('keydown', listener);
    }
    expect(heard).toEqual(['r', 'Ctrl+z', 'Escape']);
    expect(later).toBe(0);
    expect(host.querySelector('.modal')).not.toBeNull();
  });

  test('Escape inside it is "Later"; "Add" sends the ticked drives only', () => {
    const rows = [...host.querySelectorAll<HTMLInputElement>('.drive-offer-list input')];
    expect(rows.map((r) => r.checked)).toEqual([false, true]);
    expect(host.querySelector('.drive-offer-note')?.textContent).toContain('Whole drives are searched by file name, size and date');
    const add = [...host.querySelectorAll('button')].find((b) => b.textContent === 'Add')!;
    act(() => add.click());
    expect(added).toEqual([['/mnt/data/']]);
    act(() => rows[0].click());
    act(() => add.click());
    expect(added[1]).toEqual(['/', '/mnt/data/']);
    key(rows[0], { key: 'Escape' });
    expect(later).toBe(1);
  });
});
