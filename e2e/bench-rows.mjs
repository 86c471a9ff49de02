// Benchmark of the result list in Chromium, run by hand (never by the tests): the time from the
// search reply reaching the page to the frame that shows its rows, for a first page of 300 rows
// against one of 30, with the stand-in core answering at once. A list that renders only the rows
// in view costs about the same for both, so the ratio 300/30 stays near 1; a list that renders
// every row grows with it. Every round searches a text of its own, and only rounds whose search
// went out as a request count: a list answered from the page's result cache has no reply to
// time from.
// Usage: node e2e/bench-rows.mjs        (the page must be built: ui/dist)
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser } from './harness.mjs';
import { FakeCore, makeFiles } from './search-fake-core.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const REPEAT = Number(process.env.BENCH_REPEAT ?? 15);
const SIZES = [30, 300];

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const core = new FakeCore(path.join(root, 'ui', 'dist'));
await core.start();
const pages = new Map(SIZES.map((n) => [n, makeFiles(n, `bench${n}`)]));
core.overrides.set('search', ({ args }) => {
  const n = Number(String(args.query).match(/bench(\d+)/)?.[1] ?? 0);
  return (pages.get(n) ?? []).slice(args.offset ?? 0, (args.offset ?? 0) + (args.limit ?? 300));
});
core.overrides.set('search_count', ({ args }) => pages.get(Number(String(args.query).match(/bench(\d+)/)?.[1]))?.length ?? 0);
core.overrides.set('search_snippets', () => []);

const browser = await launchBrowser();
const context = await browser.newContext({ locale: 'en-US', viewport: { width: 1280, height: 800 } });
const page = await context.newPage();
// In the page: the moment each search reply's body is read, and the frame after the rows change.
await page.addInitScript(() => {
  const original = window.fetch.bind(window);
  window.__replyAt = 0;
  window.__searches = 0;
  window.fetch = async (...a) => {
    const res = await original(...a);
    if (String(a[0]).endsWith('/ipc/search')) {
      const text = await res.text();
      window.__replyAt = performance.now();
      window.__searches += 1;
      return new Response(text, { status: res.status, headers: res.headers });
    }
    return res;
  };
});
await page.goto(core.url);
await page.locator('.search-input').waitFor();

// One round: [reply to first row seen, reply to painted frame, whether a request went out].
async function once(n, round) {
  const query = `bench${n} r${round}`;
  const sentBefore = await page.evaluate(() => window.__searches);
  // Paint of the list whose first row is this page's first file.
  const painted = page.evaluate((first) => new Promise((resolve) => {
    const check = () => {
      const row = document.querySelector('.result-row .result-name');
      if (row && row.textContent === first) {
        const seen = performance.now();
        requestAnimationFrame(() => setTimeout(() => resolve([seen - window.__replyAt, performance.now() - window.__replyAt]), 0));
        return true;
      }
      return false;
    };
    if (check()) return;
    const obs = new MutationObserver(() => {
      if (check()) obs.disconnect();
    });
    obs.observe(document.body, { childList: true, subtree: true, characterData: true });
  }), `bench${n}-00001.${'txt'}`);
  await page.locator('.search-input').fill(query);
  const [seen, paint] = await painted;
  const sent = (await page.evaluate(() => window.__searches)) > sentBefore;
  return [seen, paint, sent];
}

// Each round empties the box first so every search paints a fresh list.
const times = new Map(SIZES.map((n) => [n, []]));
let cached = 0;
for (let round = 0; round < REPEAT; round++) {
  for (const n of SIZES) {
    await page.locator('.search-input').fill('');
    await page.waitForTimeout(250);
    const [seen, paint, sent] = await once(n, round);
    if (process.env.BENCH_DEBUG) console.log(n, seen.toFixed(1), paint.toFixed(1), sent ? 'request' : 'cache');
    if (sent) times.get(n).push(paint);
    else cached += 1;
  }
}
if (cached > 0) console.log(`${cached} rounds answered from the page's cache were left out`);
if (SIZES.some((n) => times.get(n).length === 0)) throw new Error('no round sent a request');
const [small, large] = SIZES.map((n) => median(times.get(n)));
const counts = SIZES.map((n) => times.get(n).length);
console.log(`reply to painted frame, median of ${counts.join('/')} rounds with a request: ${SIZES[0]} rows ${small.toFixed(1)} ms, ${SIZES[1]} rows ${large.toFixed(1)} ms`);
console.log(`ratio ${SIZES[1]}/${SIZES[0]} rows: ${(large / small).toFixed(2)}`);
await browser.close();
await core.stop();
