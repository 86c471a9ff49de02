import { describe, expect, test } from 'vitest';
import { CommandError } from '../../src/bridge';
import { DONATE_AFTER_MS, donationDue, isNasExpired, pickReleaseNotes, recoveryNotice, TOAST_LIMIT, withToast, type Toast } from '../../src/notices/notices';
import { resultCountText } from '../../src/search/texts';
import { makeT } from '../../src/i18n';

const en = makeT('en');

const toast = (id: number): Toast => ({ id, kind: 'info', text: `t${id}`, createdAt: 0 });

function memoryStorage(entries: Record<string, string> = {}): Storage {
  const map = new Map(Object.entries(entries));
  return {
    get length() { return map.size; },
    clear: () => map.clear(),
    getItem: (k) => map.get(k) ?? null,
    key: (i) => [...map.keys()][i] ?? null,
    removeItem: (k) => void map.delete(k),
    setItem: (k, v) => void map.set(k, String(v)),
  };
}

describe('toasts', () => {
  test('a sixth toast pushes out the oldest of five', () => {
    let list: Toast[] = [];
    for (let i = 1; i <= 6; i++) list = withToast(list, toast(i));
    expect(list).toHaveLength(TOAST_LIMIT);
    expect(list.map((x) => x.id)).toEqual([2, 3, 4, 5, 6]);
  });
});

describe('release notes', () => {
  test.each([
    ['ko', '  고친 점\n\nEN: Fixes  ', '고친 점'],
    ['en', '고친 점\n\nEN: Fixes', 'Fixes'],
    ['ja', '고친 점\n\nEN: Fixes', 'Fixes'],
    ['ko', ' Only one part ', 'Only one part'],
    ['ja', 'Only one part', 'Only one part'],
  ] as const)('%s page: %j → %j', (lang, notes, shown) => {
    expect(pickReleaseNotes(notes, lang)).toBe(shown);
  });
});

describe('NAS sign-in expiry', () => {
  test.each([
    [new CommandError('anything', 'auth_expired'), true],
    ['NAS login expired. Please log in again.', true],
    ['NAS 로그인이 만료되었습니다. 다시 로그인하세요.', true],
    ['NAS のログインの有効期限が切れました。', true],
    [new CommandError('Permission denied', 'io'), false],
  ])('%s → %s', (error, expired) => expect(isNasExpired(error)).toBe(expired));
});

describe('donation banner', () => {
  test('due seven days after the first start, once', () => {
    const now = 1_800_000_000_000;
    const fresh = memoryStorage();
    expect(donationDue(now, fresh)).toBe(false);
    expect(fresh.getItem('sorvik_first_run')).toBe(String(now));
    expect(donationDue(now + DONATE_AFTER_MS - 1, fresh)).toBe(false);
    expect(donationDue(now + DONATE_AFTER_MS, fresh)).toBe(true);
    fresh.setItem('sorvik_donate_shown', '1');
    expect(donationDue(now + DONATE_AFTER_MS, fresh)).toBe(false);
  });

  test('a stored first start that is not a number counts as now; storage failures mean not due', () => {
    const now = 1_800_000_000_000;
    const bad = memoryStorage({ sorvik_first_run: 'soon' });
    expect(donationDue(now, bad)).toBe(false);
    expect(bad.getItem('sorvik_first_run')).toBe(String(now));
    const broken = memoryStorage({ sorvik_first_run: '1' });
    broken.setItem = () => { throw new Error('quota'); };
    expect(donationDue(now, broken)).toBe(false);
  });
});

describe('texts that depend on the start and on a count', () => {
  test('a page reloaded after its web process ended says why, once per reason', () => {
    const cases: [string, RegExp | null][] = [
      ['', null],
      ['?q=1', null],
      ['?recovered=crashed', /stopped unexpectedly and was reloaded/],
      ['?recovered=memory', /ran out of memory/],
      ['?recovered=', /stopped unexpectedly/],
    ];
    for (const [search, expected] of cases) {
      const text = recoveryNotice(search, en);
      if (expected === null) expect(text, search).toBeNull();
      else expect(text, search).toMatch(expected);
    }
  });

  test('one result is singular; more, or more to come, plural', () => {
    expect(resultCountText(0, false, en)).toBe('0 results');
    expect(resultCountText(1, false, en)).toBe('1 result');
    expect(resultCountText(1, true, en)).toBe('1+ results');
    expect(resultCountText(1200, false, en)).toMatch(/^1.200 results$/);
    expect(resultCountText(1)).toBe('결과 1개');
  });
});
