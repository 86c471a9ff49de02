// The query parser: box text plus filter-bar state to the request record.
import { describe, expect, test } from 'vitest';
import { buildSearchArgs, parseSizeValue, TYPE_BUNDLES, type SearchInput } from '../../src/search/queryParser';
import type { SearchArgs } from '../../src/search/types';
import { sec, useTimeZone } from './timeZone';

const BASE = { sort: 'relevance', mode: 'all', folder_id: null, limit: 300, offset: 0 };

function build(query: string, extra: Partial<SearchInput> = {}): SearchArgs {
  return buildSearchArgs({ query, sort: 'relevance', mode: 'all', folderId: null, limit: 300, offset: 0, ...extra });
}

const IMAGE_EXT_FORM = 'ext:jpg;jpeg;png;gif;bmp;webp;heic;tif;tiff;svg;psd';

describe('text without dates', () => {
  const cases: [string, Partial<SearchArgs>][] = [
    ['report *.xlsx', { query: 'report', ext_filter: ['xlsx'] }],
    ['*.{xlsx, docx ,pdf}', { query: '%', ext_filter: ['xlsx', 'docx', 'pdf'] }],
    ['*.TAR.GZ x', { query: 'x', ext_filter: ['gz'] }],
    ['a | *.pdf', { query: 'a | ext:pdf' }],
    ['report *.pdf OR memo', { query: 'report ext:pdf OR memo' }],
    ['*.pdf | *.doc', { query: '%', ext_filter: ['pdf', 'doc'] }],
    ['report ext:2024 | memo', { query: 'report ext:2024 | memo' }],
    ['-*.jpg foo', { query: '-ext:jpg foo' }],
    ['!pic: foo', { query: `-${IMAGE_EXT_FORM} foo` }],
    ['doc:', { query: '%', ext_filter: [...TYPE_BUNDLES.doc] }],
    ['ext:PDF;Docx x', { query: 'x', ext_filter: ['pdf', 'docx'] }],
    ['x Ext:pdf', { query: 'x', ext_filter: ['pdf'] }],
    ['ext:;;', { query: 'ext:;;' }],
    ['size:tiny', { query: '%', size_min: 1, size_max: 10240 }],
    ['size:gigantic', { query: '%', size_min: 134217729 }],
    ['size:empty', { query: '%', size_min: 0, size_max: 0 }],
    ['size:1.5kb', { query: '%', size_min: 1536, size_max: 1536 }],
    ['size:1mb..5mb', { query: '%', size_min: 1048576, size_max: 5242880 }],
    ['size:>1mb size:<10mb', { query: '%', size_min: 1048577, size_max: 10485759 }],
    ['size:<0', { query: 'size:<0' }],
    ['size:5mb..1mb', { query: 'size:5mb..1mb' }],
    ['size:>1mb -old', { query: '% -old', size_min: 1048577 }],
    ['size:>1mb -old OR -new', { query: '% -old -new', size_min: 1048577 }],
    ['-foo', { query: '-foo' }],
    ['!old memo', { query: '-old memo' }],
    ['folder: file:', { query: '%', only_dirs: false }],
    ['file: folder: x', { query: 'x', only_dirs: true }],
    ['path:"My Docs" x', { query: 'x', path_terms: ['my docs'] }],
    ['path:C:\\Pro*', { query: '%', path_terms: ['c:\\pro'] }],
    ['path:*', { query: 'path:*' }],
    ['foo*bar', { query: 'foo%bar' }],
    ['a?c', { query: 'a?c' }],
    ['"abc def', { query: 'abc def' }],
    ['ab"cd', { query: 'ab cd' }],
    ['"exact   phrase" x', { query: '"exact phrase" x' }],
    ['', { query: '' }],
    ['dm:lastweek', { query: 'dm:lastweek' }],
    ['dm:2025-13', { query: 'dm:2025-13' }],
    ['dm:2025-02-30', { query: 'dm:2025-02-30' }],
  ];
  test.each(cases)('%s', (text, expected) => {
    expect(build(text)).toStrictEqual({ ...BASE, ...expected });
  });

  test('request fields from the filter bar and the page', () => {
    expect(
      build('memo *.pdf', { extFilter: new Set(['docx', 'pdf']), folderId: 7, sort: 'name_asc', mode: 'title', limit: 5000 }),
    ).toStrictEqual({
      query: 'memo',
      sort: 'name_asc',
      mode: 'title',
      folder_id: 7,
      limit: 2000,
      offset: 0,
      ext_filter: ['docx', 'pdf'],
    });
    const exportArgs = buildSearchArgs({ query: 'memo', sort: 'relevance', mode: 'all', folderId: null });
    expect(exportArgs).toStrictEqual({ query: 'memo', sort: 'relevance', mode: 'all', folder_id: null });
  });

  test('size values round halves up and accept only plain units', () => {
    expect(parseSizeValue('0.5')).toBe(1);
    expect(parseSizeValue('2gb')).toBe(2147483648);
    for (const bad of ['1 kb', '-1', '1k', 'kb', '1.', '.5']) expect(parseSizeValue(bad)).toBeNull();
  });
});

// Wednesday 15 January 2025, afternoon, and a Sunday four days later.
const ZONES: [string, string][] = [
  ['Asia/Seoul', '+09:00'],
  ['UTC', '+00:00'],
  ['Europe/Berlin', '+01:00'],
];

describe.each(ZONES)('dates in %s', (zone, off) => {
  useTimeZone(zone);
  const at = (day: string, time = '00:00:00') => sec(`${day}T${time}${off}`);
  const wednesday = () => new Date(at('2025-01-15', '14:30:00') * 1000);

  const cases: [string, Partial<SearchArgs>][] = [
    ['dm:today', { mtime_after: at('2025-01-15'), mtime_before: at('2025-01-16') }],
    ['dm:yesterday', { mtime_after: at('2025-01-14'), mtime_before: at('2025-01-15') }],
    ['dm:thisweek', { mtime_after: at('2025-01-13'), mtime_before: at('2025-01-20') }],
    ['dm:thismonth', { mtime_after: at('2025-01-01'), mtime_before: at('2025-02-01') }],
    ['dm:thisyear', { mtime_after: at('2025-01-01'), mtime_before: at('2026-01-01') }],
    ['dm:>2024-12-31', { mtime_after: at('2025-01-01') }],
    ['dm:>=2024-12-31', { mtime_after: at('2024-12-31') }],
    ['dm:<2025-02', { mtime_before: at('2025-02-01') }],
    ['dm:<=2025-02', { mtime_before: at('2025-03-01') }],
    ['datemodified:2024-02-29', { mtime_after: at('2024-02-29'), mtime_before: at('2024-03-01') }],
    ['DM:2024-2-9', { mtime_after: at('2024-02-09'), mtime_before: at('2024-02-10') }],
    ['dm:2024..2025-02', { mtime_after: at('2024-01-01'), mtime_before: at('2025-03-01') }],
    ['dm:2024 dm:>=2024-11', { mtime_after: at('2024-11-01'), mtime_before: at('2025-01-01') }],
  ];
  test.each(cases)('%s', (text, expected) => {
    expect(build(text, { now: wednesday() })).toStrictEqual({ ...BASE, query: '%', ...expected });
  });

  test('invalid periods stay in the query', () => {
    for (const text of ['dm:2025-02-29', 'dm:2025..2024', 'dm:12345', 'dm:2025-1-32']) {
      expect(build(text, { now: wednesday() })).toStrictEqual({ ...BASE, query: text });
    }
  });

  test('a Sunday belongs to the week that began six days before', () => {
    const sunday = new Date(at('2025-01-19', '10:00:00') * 1000);
    const args = build('dm:thisweek', { now: sunday });
    expect([args.mtime_after, args.mtime_before]).toEqual([at('2025-01-13'), at('2025-01-20')]);
  });

  test('the filter-bar bound and a written bound combine to the later one', () => {
    const preset = at('2024-12-01');
    expect(build('dm:>2024-12-31', { now: wednesday(), mtimeAfter: preset }).mtime_after).toBe(at('2025-01-01'));
    expect(build('report dm:>=2024-11-01', { now: wednesday(), mtimeAfter: preset })).toStrictEqual({
      ...BASE,
      query: 'report',
      mtime_after: preset,
    });
  });
});

describe('daylight-saving change in Europe/Berlin', () => {
  useTimeZone('Europe/Berlin');
  test('a 23-hour day runs from local midnight to local midnight', () => {
    const args = build('dm:2025-03-30', { now: new Date(Date.UTC(2025, 5, 1)) });
    expect(args.mtime_after).toBe(sec('2025-03-30T00:00:00+01:00'));
    expect(args.mtime_before).toBe(sec('2025-03-31T00:00:00+02:00'));
  });
});
