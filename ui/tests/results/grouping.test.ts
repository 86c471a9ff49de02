// Display list of the result table: version stems and grouping by folder, type and version.
import { describe, expect, test } from 'vitest';
import {
  buildDisplayList,
  displayPositions,
  nextIndex,
  rangeIndices,
  versionStem,
  type DisplayItem,
} from '../../src/results/grouping';
import type { Hit } from '../../src/search/types';

function hit(id: number, path: string, extra: Partial<Hit> = {}): Hit {
  const name = path.slice(path.lastIndexOf('/') + 1);
  const dot = name.lastIndexOf('.');
  return {
    id,
    path,
    ext: dot > 0 ? name.slice(dot + 1).toLowerCase() : '',
    has_content: false,
    snippet: '',
    score: 0,
    mtime: id,
    ctime: 0,
    size: 0,
    run_count: 0,
    ...extra,
  };
}

/** A compact picture of the display list: "# label (n)" for headers, ids for hits, footers by variant. */
function picture(items: DisplayItem[]): string[] {
  return items.map((it) => {
    if (it.kind === 'header') return `# ${it.label} (${it.count})`;
    if (it.kind === 'footer') return `[${it.variant} ${it.total}]`;
    return String(it.hit.id);
  });
}

test.each([
  ['report_v1.docx', 'report'],
  ['report_final.docx', 'report'],
  ['Quarterly Report (2).docx', 'Quarterly_Report'],
  ['Quarterly Report.docx', 'Quarterly_Report'],
  ['dev2build.txt', 'debuild'],
  ['contract_final_v3.docx', 'contract'],
  ['contract-signed.docx', 'contract_signed'],
  ['memo_1.txt', 'memo'],
  ['plan 2024-03-05.xlsx', 'plan'],
  ['plan_20240305.xlsx', 'plan'],
  ['plan-240305.xlsx', 'plan'],
  ['사업계획서 2024년 3월 5일.hwp', '사업계획서'],
  ['제안서_최종_버전2.hwpx', '제안서'],
  ['Budget Version 1.2 copy.xlsx', 'Budget'],
  ['.gitignore', '.gitignore'],
])('versionStem(%s) = %s', (name, stem) => {
  expect(versionStem(name)).toBe(stem);
});

describe('grouping', () => {
  test('none: hits in list order, then the footer by paging state', () => {
    const hits = [hit(1, '/a/x.txt'), hit(2, '/a/y.txt')];
    expect(picture(buildDisplayList(hits, 'none', true, false))).toEqual(['1', '2']);
    expect(picture(buildDisplayList(hits, 'none', true, true))).toEqual(['1', '2', '[loading 2]']);
    expect(picture(buildDisplayList(hits, 'none', false, false))).toEqual(['1', '2', '[done 2]']);
    expect(buildDisplayList([], 'none', true, false)).toEqual([]);
    expect(buildDisplayList([], 'folder', false, false)).toEqual([]);
  });

  test('folder: groups in order of their first member, root for paths without a separator', () => {
    const hits = [hit(1, '/a/x.txt'), hit(2, '/b/y.txt'), hit(3, '/a/z.txt'), hit(4, 'loose.txt')];
    expect(picture(buildDisplayList(hits, 'folder', true, false, { root: 'ROOT', folder: 'F', other: 'O' }))).toEqual([
      '# /a (2)', '1', '3', '# /b (1)', '2', '# ROOT (1)', '4',
    ]);
  });

  test('ext: every folder in one group, files by extension, files without one under Other', () => {
    const hits = [
      hit(1, '/a/report.PDF', { ext: 'PDF' }),
      hit(2, '/a/docs', { is_dir: true, ext: '' }),
      hit(3, '/a/Makefile'),
      hit(4, '/a/b.pdf'),
      hit(5, '/a/x.y', { is_dir: true, ext: 'y' }),
    ];
    expect(picture(buildDisplayList(hits, 'ext', true, false))).toEqual([
      '# PDF (2)', '1', '4', '# Folder (2)', '2', '5', '# Other (1)', '3',
    ]);
  });

  test('version: lone hits first in list order, then groups newest first', () => {
    const hits = [
      hit(1, '/d/report_v1.docx', { mtime: 100 }),
      hit(2, '/d/memo_1.txt'),
      hit(3, '/d/report_final.docx', { mtime: 300 }),
      hit(4, '/e/report_v1.docx', { mtime: 50 }),
      hit(5, '/d/report_v2.docx', { mtime: 200 }),
      hit(6, '/d/memo_2.txt'),
      hit(7, '/e/report_v2.docx', { mtime: 50 }),
      hit(8, '/d/unrelated-name.txt'),
    ];
    expect(picture(buildDisplayList(hits, 'version', false, false))).toEqual([
      '2', '6', '8',
      '# report (3)', '3', '5', '1',
      '# report (2)', '4', '7',
      '[done 8]',
    ]);
  });

  test('version: unique stems show no header and every hit once', () => {
    const hits = [hit(1, '/d/alpha-notes.txt'), hit(2, '/d/beta-notes.txt'), hit(3, '/d/gamma-notes.txt')];
    expect(picture(buildDisplayList(hits, 'version', true, false))).toEqual(['1', '2', '3']);
  });
});

test('ranges and arrow steps follow the displayed order and skip headers', () => {
  // folder grouping shows hits 0, 2 under /a and 1, 3 under /b
  const hits = [hit(1, '/a/x.txt'), hit(2, '/b/y.txt'), hit(3, '/a/z.txt'), hit(4, '/b/w.txt')];
  const items = buildDisplayList(hits, 'folder', false, false);
  const pos = displayPositions(items);
  expect(rangeIndices(items, pos, 0, 1)).toEqual([0, 2, 1]);
  expect(rangeIndices(items, pos, 3, 2)).toEqual([2, 1, 3]);
  expect(rangeIndices(items, pos, 0, 9)).toEqual([9]);
  expect(nextIndex(items, pos, 2, 1, 3)).toBe(1);
  expect(nextIndex(items, pos, 1, -1, 3)).toBe(2);
  expect(nextIndex(items, pos, 0, -1, 3)).toBe(0);
  expect(nextIndex(items, pos, 3, 1, 3)).toBe(3);
  expect(nextIndex(items, pos, 99, 1, 3)).toBe(3);
});
