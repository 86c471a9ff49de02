// Language choice at load, the text function and its Japanese dictionary, changing the choice.
import { describe, expect, test, vi } from 'vitest';
import { chooseLanguage, LANG_KEY, makeT, readStoredLanguage, setLanguage } from '../src/i18n';

const storage = (value: string | null) => ({ getItem: (k: string) => (k === LANG_KEY ? value : null) });

describe('language choice', () => {
  test.each([
    ['ko-KR', null, 'ko'],
    ['ja-JP', null, 'ja'],
    ['en-US', null, 'en'],
    ['de-DE', null, 'en'],
    ['zh-CN', null, 'en'],
    ['KO', null, 'ko'],
    [undefined, null, 'ko'],
    ['ko-KR', 'ja', 'ja'],
    ['ja-JP', 'en', 'en'],
    ['en-US', 'ko', 'ko'],
    ['ja-JP', 'fr', 'ja'],
    ['en-US', '', 'en'],
  ])('tag %s with stored %s gives %s', (tag, stored, expected) => {
    expect(chooseLanguage(readStoredLanguage(storage(stored)), tag)).toBe(expected);
  });

  test('unreadable storage follows the system', () => {
    const broken = { getItem: () => { throw new Error('denied'); } };
    expect(readStoredLanguage(broken)).toBe('auto');
    expect(readStoredLanguage(undefined)).toBe('auto');
  });
});

describe('t', () => {
  const dict = { Open: '開く' };
  test.each([
    ['ko', ['열기', 'Open'], '열기'],
    ['en', ['열기', 'Open'], 'Open'],
    ['ja', ['열기', 'Open'], '開く'],
    ['ja', ['열기', 'Open', 'オープン'], 'オープン'],
    ['ja', ['열기', 'Open', ''], ''],
    ['ja', ['닫기', 'Close'], 'Close'],
    ['ko', ['열기', 'Open', 'オープン'], '열기'],
  ] as const)('%s %j -> %s', (lang, args, expected) => {
    const t = makeT(lang, dict);
    expect(t(args[0], args[1], (args as readonly string[])[2])).toBe(expected);
  });
});

describe('setLanguage', () => {
  test('stores a choice, removes it for auto, and reloads either way', () => {
    const map = new Map<string, string>([[LANG_KEY, 'en']]);
    const store = {
      getItem: (k: string) => map.get(k) ?? null,
      setItem: (k: string, v: string) => void map.set(k, v),
      removeItem: (k: string) => void map.delete(k),
    } as unknown as Storage;
    const reload = vi.fn();
    setLanguage('ja', store, reload);
    expect(map.get(LANG_KEY)).toBe('ja');
    setLanguage('auto', store, reload);
    expect(map.has(LANG_KEY)).toBe(false);
    const failing = { setItem: () => { throw new Error('full'); } } as unknown as Storage;
    setLanguage('ko', failing, reload);
    expect(reload).toHaveBeenCalledTimes(3);
  });
});
