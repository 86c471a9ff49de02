// Cell texts of a result row: escaping, highlighting, snippets, sizes, dates, emoji, local order.
import { describe, expect, test } from 'vitest';
import {
  emojiForExt,
  escapeHtml,
  formatDate,
  formatSize,
  highlightWords,
  snippetHtml,
  sortLocally,
  splitPath,
} from '../../src/results/cells';
import type { Hit } from '../../src/search/types';
import { useTimeZone } from '../search/timeZone';

function hit(id: number, path: string, extra: Partial<Hit> = {}): Hit {
  return { id, path, ext: '', has_content: false, snippet: '', score: 0, mtime: 0, ctime: 0, size: 0, run_count: 0, ...extra };
}

describe('escaping and highlighting', () => {
  test('escapeHtml replaces exactly the five markup characters', () => {
    expect(escapeHtml(`a<b>&"c"'d' é`)).toBe('a&lt;b&gt;&amp;&quot;c&quot;&#39;d&#39; é');
  });

  test.each([
    ['<b>.txt', 'b', '&lt;<mark>b</mark>&gt;.txt'],
    ['a.b and axb', 'a.b', '<mark>a.b</mark> and axb'],
    ['report REPORT Report', 'Report', '<mark>report</mark> <mark>REPORT</mark> <mark>Report</mark>'],
    ['x-draft.docx', '-draft', 'x<mark>-draft</mark>.docx'],
    ['annual report', 'report annual', '<mark>annual</mark> <mark>report</mark>'],
    ['abcd', 'abc bcd', '<mark>abc</mark>d'],
    ['a(1)[2].txt', '(1)[2]', 'a<mark>(1)[2]</mark>.txt'],
    ['plain', '   ', 'plain'],
    // decomposed Hangul in the name matches a composed query after NFC
    ['\u1100\u1161\u11A8 file', '\uAC01', '<mark>\uAC01</mark> file'],
    ['it\'s <x>', "it's", '<mark>it&#39;s</mark> &lt;x&gt;'],
  ])('highlightWords(%j, %j)', (text, query, html) => {
    expect(highlightWords(text, query)).toBe(html);
  });

  test('snippets keep only their own mark tags', () => {
    expect(snippetHtml('1 < 2 <mark>x</mark>')).toBe('1 &lt; 2 <mark>x</mark>');
    expect(snippetHtml('<b>bold</b> <img src=x onerror=alert(1)> <mark>hit</mark>…')).toBe(
      '&lt;b&gt;bold&lt;/b&gt; &lt;img src=x onerror=alert(1)&gt; <mark>hit</mark>…',
    );
    expect(snippetHtml('<mark class="x">a</mark>')).toBe('&lt;mark class=&quot;x&quot;&gt;a</mark>');
  });

  test.each([
    ['a clause marked whole is narrowed to the typed word', '<mark>今年の予算は</mark>増えた', '予算', '今年の<mark>予算</mark>は増えた'],
    ['a typed word the index left unmarked is marked', '会議で予算を決めた', '予算', '会議で<mark>予算</mark>を決めた'],
    ['a mark without the typed word (another form of it) stays', '<mark>running</mark> late', 'run*', '<mark>running</mark> late'],
    ['operators, exclusions and filters are not words', '<mark>budget</mark> plan', 'budget -plan ext:pdf OR', '<mark>budget</mark> plan'],
    ['markup in the snippet stays text', '<mark>予算</mark><b>', '予算', '<mark>予算</mark>&lt;b&gt;'],
  ])('snippet marks: %s', (_name, snippet, query, html) => {
    expect(snippetHtml(snippet, query)).toBe(html);
  });
});

test.each([
  [0, '0 B'],
  [1023, '1023 B'],
  [1024, '1.0 KB'],
  [1536, '1.5 KB'],
  [1048575, '1024.0 KB'],
  [1048576, '1.0 MB'],
  [3.25 * 1073741824, '3.25 GB'],
  [1099511627776, '1024.00 GB'],
])('formatSize(%d) = %s', (bytes, text) => {
  expect(formatSize(bytes)).toBe(text);
});

describe('dates in UTC', () => {
  useTimeZone('UTC');
  test('local date and minute, "-" when unknown', () => {
    expect(formatDate(1_700_000_000)).toBe('2023-11-14 22:13');
    expect(formatDate(0)).toBe('-');
    expect(formatDate(undefined)).toBe('-');
    expect(formatDate(1_709_647_620)).toBe('2024-03-05 14:07');
  });
});

describe('dates in Asia/Seoul', () => {
  useTimeZone('Asia/Seoul');
  test('the same instant shows in local time', () => {
    expect(formatDate(1_700_000_000)).toBe('2023-11-15 07:13');
  });
});

test('emoji by lower-cased extension', () => {
  expect(emojiForExt('DOCX')).toBe('📘');
  expect(emojiForExt('docx')).toBe('📘');
  expect(emojiForExt('pdf')).toBe('📕');
  expect(emojiForExt('exe')).toBe('⚙️');
  expect(emojiForExt('foo')).toBe('📄');
  expect(emojiForExt('')).toBe('📄');
  expect(emojiForExt('constructor')).toBe('📄');
});

test.each([
  ['/home/u/a.txt', '/home/u', 'a.txt'],
  ['/notes.txt', '/', 'notes.txt'],
  ['//server/share/x', '//server/share', 'x'],
  ['x', '', 'x'],
  ['/home/u/back\\slash.txt', '/home/u', 'back\\slash.txt'],
])('splitPath(%s)', (path, dir, name) => {
  expect(splitPath(path)).toEqual({ dir, name });
});

describe('sortLocally', () => {
  const list = [hit(1, '/x/b', { size: 3, mtime: 5 }), hit(2, '/y/A', { size: 1, mtime: 9 }), hit(3, '/a/a', { size: 2, mtime: 1 })];
  const ids = (hs: Hit[]) => hs.map((h) => h.id);

  test('descending keys reverse a stable ascending sort', () => {
    expect(ids(sortLocally(list, 'name_desc'))).toEqual([1, 3, 2]);
    expect(ids(sortLocally(list, 'name_asc'))).toEqual([2, 3, 1]);
    expect(ids(sortLocally(list, 'path_asc'))).toEqual([3, 1, 2]);
    expect(ids(sortLocally(list, 'size_desc'))).toEqual([1, 3, 2]);
    expect(ids(sortLocally(list, 'mtime_asc'))).toEqual([3, 1, 2]);
  });

  test('keys without a local order keep the list itself', () => {
    expect(sortLocally(list, 'relevance')).toBe(list);
    expect(sortLocally(list, 'runs_desc')).toBe(list);
  });
});
