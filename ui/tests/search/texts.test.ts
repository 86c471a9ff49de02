// Every fixed text of the search and result views has a Japanese wording.
import { expect, test } from 'vitest';
import { JA_TEXTS } from '../../src/ja';
import { SEARCH_JA_TEXTS } from '../../src/search/texts';

const STRING = String.raw`(?:'((?:[^'\\]|\\.)*)'|"((?:[^"\\]|\\.)*)")`;
// t('korean', 'english') with two literal texts and no Japanese of its own
const FIXED_CALL = new RegExp(String.raw`\bt\(\s*${STRING}\s*,\s*${STRING}\s*,?\s*\)`, 'g');

test('fixed texts are in the Japanese dictionary', () => {
  const sources = import.meta.glob<string>(['../../src/search/*.{ts,tsx}', '../../src/results/*.{ts,tsx}'], {
    query: '?raw',
    import: 'default',
    eager: true,
  });
  const missing: string[] = [];
  let calls = 0;
  for (const [file, source] of Object.entries(sources)) {
    for (const m of source.matchAll(FIXED_CALL)) {
      calls++;
      const english = (m[3] ?? m[4]).replace(/\\'/g, "'");
      if (!(english in SEARCH_JA_TEXTS) && !(english in JA_TEXTS)) missing.push(`${file}: ${english}`);
    }
  }
  expect(calls).toBeGreaterThan(0);
  expect(missing).toEqual([]);
});
