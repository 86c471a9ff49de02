import { describe, expect, test, vi } from 'vitest';

// An English page: the language is fixed when the text module loads.
vi.hoisted(() => Object.defineProperty(globalThis, 'navigator', { value: { language: 'en-US' }, configurable: true }));

import {
  classifyProgress,
  doneText,
  folderWarning,
  folderProgressText,
  isWholeDrive,
  pathKey,
  shortPath,
  statusProgressText,
  timeLeftText,
  type IndexProgress,
} from '../../src/locations/progress';

const p = (over: Partial<IndexProgress>): IndexProgress => ({
  folder_id: 1, phase: 'indexing', total: 1000, scanned: 0, indexed: 0, skipped: 0, errors: 0, current: '', done: false, ...over,
});

describe('paths', () => {
  test.each([
    ['/home/me/docs/work', '…/docs/work'],
    ['/home/me', '/home/me'],
    ['/', '/'],
    ['C:\\Users\\me\\Documents', '…/me/Documents'],
  ])('short form of %s', (path, short) => expect(shortPath(path)).toBe(short));

  test('one key for a drive with and without its trailing "/"', () => {
    expect(new Set(['/mnt/data', '/mnt/data/', '/mnt/data//'].map(pathKey)).size).toBe(1);
  });

  // Drives are registered in their drive form: the mount point with its trailing "/".
  test.each([
    ['/', true],
    ['/mnt/data/', true],
    ['/media/me/USB Disk/', true],
    ['/mnt/data', false],
    ['/mnt/data/sub', false],
    ['/home', false],
    ['//nas/share/', false],
    ['//nas/share', false],
  ])('%j is a whole drive: %s', (path, whole) => expect(isWholeDrive(path)).toBe(whole));
});

describe('progress display', () => {
  test.each([
    [p({ phase: 'collecting', total: null, scanned: 0, current: '/data/a' }), true, 0],
    [p({ phase: 'collecting', total: 200, scanned: 50 }), false, 25],
    [p({ total: null, scanned: 10 }), true, 0],
    [p({ total: 100, scanned: 250 }), false, 100],
  ])('%j', (event, indeterminate, percent) => {
    const shape = classifyProgress(event);
    expect(shape.indeterminate).toBe(indeterminate);
    expect(shape.percent).toBe(percent);
  });

  test('the status-bar line of each shape', () => {
    expect(statusProgressText(p({ phase: 'collecting', total: 200, scanned: 50, current: '/data' }), '5s')).toBe('/data 25% · 5s left');
    expect(statusProgressText(p({ phase: 'collecting', total: null, current: '/data/x' }), null)).toBe('/data/x');
    expect(statusProgressText(p({ phase: 'collecting', total: null, scanned: 1500, skipped: 3, current: '/d/e' }), null))
      .toBe('Collecting files · folders 3 · files 1,500 (network folders can take a while) · e');
    expect(statusProgressText(p({ scanned: 250, skipped: 2, errors: 1, current: `/d/${'x'.repeat(60)}` }), '2 min'))
      .toBe(`Indexing 250 / 1,000 (25%) · skipped 2 · errors 1 · 2 min left · ${'x'.repeat(49)}…`);
    expect(folderProgressText(p({ total: null, scanned: 7, skipped: 2 }))).toBe('2 folders · 7 files');
  });

  test.each([
    ['no start time (a job the poll found)', null, 10_000, 500, null],
    ['the first three seconds', 0, 2_999, 500, null],
    ['seconds', 0, 10_000, 500, '10s'],
    ['minutes', 0, 60_000, 100, '9 min'],
    ['hours', 0, 60_000, 9, '1.8 h'],
    ['nothing left', 0, 10_000, 1000, null],
  ])('time left: %s', (_name, start, now, scanned, text) => {
    expect(timeLeftText(p({ scanned }), start, now)).toBe(text);
  });
});

describe('folder warnings', () => {
  const folder = { id: 1, path: '/home/u/docs', added_at: 1, is_network: false, needs_reindex: false };
  test.each([
    [{}, null],
    [{ needs_reindex: true }, "Indexing didn't finish. Re-index this folder."],
    [{ needs_reindex: true, state: 'missing' }, 'This folder is missing (deleted, renamed or its disk is away). It is re-indexed when it is back.'],
    [{ needs_reindex: true, state: 'unwatched' }, "Changes here can't be followed (the system's limit of watched folders is used up). Re-index to catch up."],
  ] as const)('%j', (over, text) => {
    expect(folderWarning({ ...folder, ...over })).toBe(text);
  });
});

describe('job end with a cause', () => {
  test('the cause follows the counts', () => {
    expect(doneText(p({ phase: 'done', done: true, scanned: 10, indexed: 8, errors: 2,
      error: '2 folder(s) could not be read (first: /d/locked: Permission denied)' })))
      .toBe('Done: scanned 10 · indexed 8 · skipped 0 · errors 2 — 2 folder(s) could not be read (first: /d/locked: Permission denied)');
  });
});
