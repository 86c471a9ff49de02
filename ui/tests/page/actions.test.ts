import { describe, expect, test } from 'vitest';
import { placeMenu } from '../../src/actions/ContextMenu';
import { actionTargets, nasHostGuess, pushUndo, shareLinkText, stemEnd, toUncPath, UNDO_LIMIT, type UndoEntry } from '../../src/actions/fileActions';
import type { Hit } from '../../src/search/types';

const hit = (id: number, host?: string): Hit => ({
  id, path: `/d/f${id}.txt`, ext: 'txt', has_content: false, snippet: '', score: 0, mtime: 0, ctime: 0, size: 1, run_count: 0, host,
});
const storage = (entries: Record<string, string>) => ({ getItem: (k: string) => entries[k] ?? null });

describe('targets of an action', () => {
  const hits = [hit(1), hit(2), hit(3), hit(4, 'nas')];
  test.each([
    ['an unselected row acts alone', 3, [1, 2], [3]],
    ['a selected row acts with the selection, in result order', 2, [2, 1], [1, 2]],
    ['no row: the selection', null, [4, 2], [2]],
    ['search-server rows are dropped', 4, [], []],
  ])('%s', (_name, row, selected, ids) => {
    const r = row === null ? null : hits.find((h) => h.id === row)!;
    expect(actionTargets(r, hits, new Set(selected)).map((h) => h.id)).toEqual(ids);
  });
});

describe('undo stack', () => {
  test('the 51st entry drops the oldest', () => {
    let stack: UndoEntry[] = [];
    for (let i = 0; i <= UNDO_LIMIT; i++) stack = pushUndo(stack, { kind: 'rename', path: `/p${i}`, oldName: `n${i}` });
    expect(stack).toHaveLength(UNDO_LIMIT);
    expect(stack[0]).toMatchObject({ path: '/p1' });
    expect(stack.at(-1)).toMatchObject({ path: `/p${UNDO_LIMIT}` });
  });
});

describe('share link', () => {
  test('the link encodes the path; NAS paths get their UNC form', () => {
    expect(shareLinkText("/home/me/보고서 (최종)!.pdf", null))
      .toBe("sorvik://open?path=%2Fhome%2Fme%2F%EB%B3%B4%EA%B3%A0%EC%84%9C%20(%EC%B5%9C%EC%A2%85)!.pdf\n/home/me/보고서 (최종)!.pdf");
    expect(toUncPath('/volume1/team/a/b.txt', 'nas1')).toBe('\\\\nas1\\team\\a\\b.txt');
    expect(toUncPath('/Volumes/team/x', null)).toBe('/Volumes/team/x');
    expect(toUncPath('\\\\srv\\s\\x', 'other')).toBe('\\\\srv\\s\\x');
  });

  test.each([
    [{ sorvik_remote_url: 'https://nas.local:5001/api' }, 'nas.local'],
    [{ sorvik_smb_last_server: ' smb://user:pw@fileserver/share ' }, 'fileserver'],
    [{ sorvik_smb_last_server: '\\\\srv\\docs' }, 'srv'],
    [{ sorvik_remote_url: 'not a url', sorvik_smb_last_server: 'box' }, 'box'],
    [{}, null],
  ])('host guess from %j', (entries, host) => expect(nasHostGuess(storage(entries))).toBe(host));
});

test('menus near the corner move inside the window; rename selects the stem', () => {
  expect(placeMenu(900, 700, 10, 1000, 800)).toEqual({ x: 1000 - 220 - 8, y: 800 - 328 - 8 });
  expect(placeMenu(10, 10, 3, 1000, 800)).toEqual({ x: 10, y: 10 });
  expect(['report.final.pdf', '.bashrc', 'noext'].map((n) => stemEnd(n, false))).toEqual([12, 7, 5]);
  expect(stemEnd('folder.d', true)).toBe(8);
});
