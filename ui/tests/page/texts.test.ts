// Every fixed text of the notices, locations, file actions and favourites has a Japanese wording.
import { expect, test } from 'vitest';
import { JA_TEXTS } from '../../src/ja';
import { PAGE_JA_TEXTS } from '../../src/notices/texts';

const STRING = String.raw`(?:'((?:[^'\\]|\\.)*)'|"((?:[^"\\]|\\.)*)")`;
// t('korean', 'english') with two literal texts and no Japanese of its own
const FIXED_CALL = new RegExp(String.raw`\bt\(\s*${STRING}\s*,\s*${STRING}\s*,?\s*\)`, 'g');

test('fixed texts are in the Japanese dictionary', () => {
  const sources = import.meta.glob<string>(
    ['../../src/notices/*.{ts,tsx}', '../../src/locations/*.{ts,tsx}', '../../src/actions/*.{ts,tsx}',
      '../../src/favorites/*.{ts,tsx}', '../../src/App.tsx'],
    { query: '?raw', import: 'default', eager: true },
  );
  const missing: string[] = [];
  for (const [file, source] of Object.entries(sources)) {
    for (const m of source.matchAll(FIXED_CALL)) {
      const english = (m[3] ?? m[4]).replace(/\\(.)/g, '$1');
      if (!(english in PAGE_JA_TEXTS) && !(english in JA_TEXTS)) missing.push(`${file}: ${english}`);
    }
  }
  expect(missing).toEqual([]);
});

// The file manager is the desktop's, whatever it is called: no text of the page names the
// Windows or Mac one (the page runs on Linux).
test('no page text names Explorer or Finder', () => {
  const sources = import.meta.glob<string>(['../../src/**/*.{ts,tsx}'], { query: '?raw', import: 'default', eager: true });
  const named = Object.entries(sources).flatMap(([file, source]) =>
    source.split('\n').filter((line) => /Explorer|Finder|탐색기|エクスプローラ/.test(line)).map((line) => `${file}: ${line.trim()}`));
  expect(named).toEqual([]);
});
