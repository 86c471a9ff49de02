// The search controller against scripted command answers, with the timers under test control.
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { SearchController, type SearchCommands, type SearchInputs } from '../../src/search/controller';
import type { Hit, SearchArgs } from '../../src/search/types';

interface Call {
  cmd: 'search' | 'search_count' | 'search_snippets';
  args: SearchArgs | { ids: number[]; query: string };
  resolve(value: unknown): void;
  reject(error: unknown): void;
}

/** Commands whose answers the test gives, in any order. */
class ScriptedCommands implements SearchCommands {
  calls: Call[] = [];
  private push<T>(cmd: Call['cmd'], args: Call['args']): Promise<T> {
    return new Promise<T>((resolve, reject) => {
      this.calls.push({ cmd, args, resolve: resolve as (v: unknown) => void, reject });
    });
  }
  search(args: SearchArgs) {
    return this.push<Hit[]>('search', args);
  }
  searchCount(args: SearchArgs) {
    return this.push<number>('search_count', args);
  }
  searchSnippets(ids: number[], query: string) {
    return this.push<Map<number, string>>('search_snippets', { ids, query });
  }
  of(cmd: Call['cmd']): Call[] {
    return this.calls.filter((c) => c.cmd === cmd);
  }
  last(cmd: Call['cmd']): Call {
    const list = this.of(cmd);
    return list[list.length - 1];
  }
}

function hits(from: number, n: number, extra: Partial<Hit> = {}): Hit[] {
  return Array.from({ length: n }, (_, i) => ({
    id: from + i,
    path: `/d/f${from + i}.txt`,
    ext: 'txt',
    has_content: true,
    snippet: '',
    score: 0,
    mtime: 1_000_000 + from + i,
    ctime: 0,
    size: 10,
    run_count: 0,
    ...extra,
  }));
}

const flush = () => vi.advanceTimersByTimeAsync(0);

let cmds: ScriptedCommands;
let errors: [string, string, boolean][];
let ctl: SearchController;
let inputs: SearchInputs;

function setQuery(query: string, more: Partial<SearchInputs> = {}) {
  inputs = { ...inputs, query, ...more };
  ctl.setInputs(inputs);
}

beforeEach(() => {
  vi.useFakeTimers({ now: Date.UTC(2025, 0, 15, 12) });
  cmds = new ScriptedCommands();
  errors = [];
  ctl = new SearchController({
    commands: cmds,
    reportError: (context, e, quiet = false) => errors.push([context, String(e), quiet]),
    isNasExpired: (e) => String(e).includes('expired'),
  });
  inputs = {
    query: '',
    sort: 'relevance',
    mode: 'all',
    folderId: null,
    extFilter: new Set(),
    datePreset: 'all',
    favoritesMode: false,
    favorites: [],
  };
});

afterEach(() => {
  ctl.dispose();
  vi.useRealTimers();
});

describe('first page', () => {
  test('the start lists newest entries; one character sends nothing; changes in one turn cost one request', async () => {
    ctl.setInputs(inputs);
    await flush();
    expect(cmds.last('search').args).toStrictEqual({ query: '', sort: 'mtime_desc', mode: 'all', folder_id: null, limit: 300, offset: 0 });
    cmds.last('search').resolve(hits(1, 5));
    await flush();
    expect(ctl.getState().hits).toHaveLength(5);

    setQuery('a');
    await flush();
    expect(cmds.of('search')).toHaveLength(1);
    expect(ctl.getState()).toMatchObject({ hits: [], hasMore: false, loading: false });

    setQuery('ab');
    setQuery('ab', { sort: 'name_asc' });
    await flush();
    expect(cmds.of('search')).toHaveLength(2);
    expect(cmds.last('search').args).toMatchObject({ query: 'ab', sort: 'name_asc' });
    expect(ctl.getState().loading).toBe(true);
  });

  test('a late answer of an older query is dropped with its count and snippets', async () => {
    setQuery('report');
    await flush();
    const older = cmds.last('search');
    setQuery('report 2024');
    await flush();
    const newer = cmds.last('search');
    newer.resolve(hits(100, 300));
    await flush();
    older.resolve(hits(1, 300));
    await vi.advanceTimersByTimeAsync(400);
    expect(ctl.getState().hits[0].id).toBe(100);
    expect(cmds.of('search_count')).toHaveLength(1);
    expect(cmds.last('search_count').args).toMatchObject({ query: 'report 2024' });

    ctl.requestSnippet(100);
    await vi.advanceTimersByTimeAsync(50);
    const snip = cmds.last('search_snippets');
    setQuery('memo');
    await flush();
    snip.resolve(new Map([[100, 'old <mark>report</mark>']]));
    cmds.last('search_count').resolve(9999);
    await flush();
    expect(ctl.getState().hits.some((h) => h.snippet !== '')).toBe(false);
    expect(ctl.getState().total).toBeNull();
  });

  test('the total is counted 400 ms after a full page only', async () => {
    setQuery('few');
    await flush();
    cmds.last('search').resolve(hits(1, 120));
    await vi.advanceTimersByTimeAsync(1000);
    expect(cmds.of('search_count')).toHaveLength(0);
    expect(ctl.getState()).toMatchObject({ total: null, hasMore: false });

    setQuery('many');
    await flush();
    cmds.last('search').resolve(hits(1, 300));
    await vi.advanceTimersByTimeAsync(399);
    expect(cmds.of('search_count')).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    cmds.last('search_count').resolve(12345);
    await flush();
    expect(ctl.getState()).toMatchObject({ total: 12345, hasMore: true });
  });

  test('a failed search keeps the rows and reports with its context', async () => {
    setQuery('ok');
    await flush();
    cmds.last('search').resolve(hits(1, 3));
    await flush();
    setQuery('a%');
    await flush();
    cmds.last('search').reject("Can't search with wildcards only");
    await flush();
    expect(ctl.getState()).toMatchObject({ loading: false });
    expect(ctl.getState().hits).toHaveLength(3);
    expect(errors).toEqual([['Search failed', "Can't search with wildcards only", false]]);
  });
});

describe('paging', () => {
  test('next pages append until a short page; one at a time; a failure stops paging', async () => {
    setQuery('page');
    await flush();
    cmds.last('search').resolve(hits(1, 300));
    await flush();
    ctl.loadMore();
    ctl.loadMore();
    expect(cmds.of('search')).toHaveLength(2);
    expect(cmds.last('search').args).toMatchObject({ query: 'page', limit: 300, offset: 300 });
    cmds.last('search').resolve(hits(301, 300));
    await flush();
    expect(ctl.getState()).toMatchObject({ hasMore: true, loadingMore: false });
    ctl.loadMore();
    cmds.last('search').resolve(hits(601, 20));
    await flush();
    expect(ctl.getState().hits).toHaveLength(620);
    expect(ctl.getState().hasMore).toBe(false);
    ctl.loadMore();
    expect(cmds.of('search')).toHaveLength(3);

    setQuery('again');
    await flush();
    cmds.last('search').resolve(hits(1, 300));
    await flush();
    ctl.loadMore();
    cmds.last('search').reject('disk gone');
    await flush();
    expect(ctl.getState()).toMatchObject({ hasMore: false, loadingMore: false });
    expect(ctl.getState().hits).toHaveLength(300);
    expect(errors).toEqual([["Couldn't load more", 'disk gone', false]]);
  });

  test('further pages keep the date bound of their first page', async () => {
    setQuery('dated', { datePreset: '1d' });
    await flush();
    const bound = (cmds.last('search').args as SearchArgs).mtime_after;
    expect(bound).toBe(Date.UTC(2025, 0, 14, 12) / 1000);
    cmds.last('search').resolve(hits(1, 300));
    await vi.advanceTimersByTimeAsync(2 * 3_600_000);
    ctl.loadMore();
    expect(cmds.last('search').args).toMatchObject({ offset: 300, mtime_after: bound });
  });
});

describe('snippets', () => {
  test('ids asked within 50 ms go in one batch; ids without an answer are asked again', async () => {
    setQuery('alpha beta');
    await flush();
    cmds.last('search').resolve(hits(1, 3));
    await flush();
    ctl.requestSnippet(1);
    ctl.requestSnippet(2);
    ctl.requestSnippet(1);
    await vi.advanceTimersByTimeAsync(49);
    ctl.requestSnippet(3);
    await vi.advanceTimersByTimeAsync(1);
    expect(cmds.of('search_snippets').map((c) => c.args)).toEqual([{ ids: [1, 2, 3], query: 'alpha beta' }]);
    cmds.last('search_snippets').resolve(new Map([[2, '<mark>alpha</mark> x']]));
    await flush();
    expect(ctl.getState().hits.map((h) => h.snippet)).toEqual(['', '<mark>alpha</mark> x', '']);

    ctl.requestSnippet(2);
    ctl.requestSnippet(1);
    await vi.advanceTimersByTimeAsync(50);
    expect(cmds.last('search_snippets').args).toEqual({ ids: [1], query: 'alpha beta' });
  });

  test('listings without a text query ask for none; an expired sign-in is reported quietly', async () => {
    setQuery('', { extFilter: new Set(['pdf']) });
    await flush();
    cmds.last('search').resolve(hits(1, 2));
    await flush();
    ctl.requestSnippet(1);
    await vi.advanceTimersByTimeAsync(100);
    expect(cmds.of('search_snippets')).toHaveLength(0);

    setQuery('words');
    await flush();
    cmds.last('search').resolve(hits(1, 2));
    await flush();
    ctl.requestSnippet(1);
    await vi.advanceTimersByTimeAsync(50);
    cmds.last('search_snippets').reject('NAS session expired');
    await flush();
    expect(errors).toEqual([['', 'NAS session expired', true]]);
  });
});

describe('cache and refresh', () => {
  test('a first page repeated within 5 s comes from the cache, without snippets', async () => {
    setQuery('cached');
    await flush();
    cmds.last('search').resolve(hits(1, 3));
    await flush();
    ctl.requestSnippet(1);
    await vi.advanceTimersByTimeAsync(50);
    cmds.last('search_snippets').resolve(new Map([[1, '<mark>cached</mark>']]));
    await flush();
    setQuery('other');
    await flush();
    cmds.last('search').resolve(hits(50, 2));
    await flush();

    setQuery('cached');
    expect(cmds.of('search')).toHaveLength(2);
    expect(ctl.getState().hits.map((h) => [h.id, h.snippet])).toEqual([[1, ''], [2, ''], [3, '']]);
    ctl.requestSnippet(1);
    await vi.advanceTimersByTimeAsync(50);
    expect(cmds.of('search_snippets')).toHaveLength(2);

    await vi.advanceTimersByTimeAsync(5000);
    setQuery('other');
    await flush();
    expect(cmds.of('search')).toHaveLength(3);
  });

  test('a change of NAS user empties the cache', async () => {
    setQuery('shared');
    await flush();
    cmds.last('search').resolve(hits(1, 3));
    await flush();
    setQuery('else');
    await flush();
    ctl.setCacheScope('kim');
    setQuery('shared');
    await flush();
    expect(cmds.of('search')).toHaveLength(3);
  });

  test('a refresh asks for the rows shown, at most 2000, and keeps the older rows beyond them', async () => {
    setQuery('big', { datePreset: '1y' });
    await flush();
    const bound = (cmds.last('search').args as SearchArgs).mtime_after as number;
    cmds.last('search').resolve(hits(1, 300, { mtime: bound + 10 }));
    await flush();
    for (let page = 1; page < 8; page++) {
      ctl.loadMore();
      cmds.last('search').resolve(hits(1 + page * 300, 300, { mtime: bound + 10 }));
      await flush();
    }
    const shown = ctl.getState().hits;
    shown[2300] = { ...shown[2300], mtime: bound - 1 };
    ctl.setActiveIndex(7);

    ctl.refresh();
    ctl.refresh();
    // the refresh fires at 300 ms; its zero-delay send lands one fake tick later
    await vi.advanceTimersByTimeAsync(301);
    expect(cmds.last('search').args).toMatchObject({ query: 'big', limit: 2000, offset: 0 });
    // the fresh page brings a new row first and row 2001 (id 2001) moves into it
    const fresh = [...hits(9000, 1), ...hits(1, 1998), ...hits(2001, 1)];
    cmds.last('search').resolve(fresh);
    await flush();
    const ids = ctl.getState().hits.map((h) => h.id);
    expect(ids.slice(0, 2000)).toEqual(fresh.map((h) => h.id));
    expect(ids.length).toBe(2000 + 400 - 2);
    expect(ids).not.toContain(2301);
    expect(ctl.getState().activeIndex).toBe(7);
  });
});

describe('while indexing', () => {
  test('the list re-runs 600 ms after 500 more files were scanned, and is re-counted when full', async () => {
    ctl.setIndexing({ running: true, scanned: 100 });
    setQuery('');
    await flush();
    cmds.last('search').resolve(hits(1, 300));
    await vi.advanceTimersByTimeAsync(400);
    cmds.last('search_count').resolve(300);
    await flush();

    ctl.setIndexing({ running: true, scanned: 599 });
    await vi.advanceTimersByTimeAsync(1000);
    expect(cmds.of('search')).toHaveLength(1);

    ctl.setIndexing({ running: true, scanned: 600 });
    await vi.advanceTimersByTimeAsync(599);
    expect(cmds.of('search')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(cmds.last('search').args).toMatchObject({ query: '', sort: 'mtime_desc', limit: 300 });
    expect(ctl.getState().loading).toBe(false);
    cmds.last('search').resolve(hits(5000, 300));
    await flush();
    expect(ctl.getState().hits[0].id).toBe(5000);
    cmds.last('search_count').resolve(900);
    await flush();
    expect(ctl.getState().total).toBe(900);
  });

  test('favourites are shown without a request and indexing does not replace them', async () => {
    const favs = [...hits(1, 1, { path: '/b/zeta.txt' }), ...hits(2, 1, { path: '/a/alpha.txt' })];
    setQuery('', { favoritesMode: true, favorites: favs, sort: 'name_asc' });
    ctl.setIndexing({ running: true, scanned: 5000 });
    await vi.advanceTimersByTimeAsync(2000);
    expect(cmds.calls).toHaveLength(0);
    expect(ctl.getState().hits.map((h) => h.id)).toEqual([2, 1]);
  });
});
