// Browser tests of the search views: the built page in Chromium, its command bridge answered
// by a test-only stand-in core (search-fake-core.mjs). Time is driven with Playwright's clock.
import { after, before, beforeEach, afterEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { FakeCore, makeFiles } from './search-fake-core.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const { chromium } = createRequire(path.join(root, 'ui', 'package.json'))('playwright-core');
const dist = path.join(root, 'ui', 'dist');
const shotsDir = process.env.SORVIK_E2E_OUT ?? path.join(os.tmpdir(), 'sorvik-e2e');

let browser;
let core;
let context;
let page;

before(async () => {
  assert.ok(fs.existsSync(path.join(dist, 'index.html')), 'the page must be built (ui/dist)');
  browser = await chromium.launch({ executablePath: process.env.SORVIK_CHROMIUM || '/usr/bin/chromium' });
});

after(async () => {
  await browser?.close();
});

beforeEach(async () => {
  core = new FakeCore(dist);
  await core.start();
  context = await browser.newContext({ locale: 'en-US', viewport: { width: 1200, height: 720 } });
  page = await context.newPage();
  await page.clock.install({ time: new Date('2025-01-15T12:00:00Z') });
});

afterEach(async () => {
  await context?.close();
  await core?.stop();
});

async function open() {
  await page.goto(core.url);
  await page.locator('.search-input').waitFor();
  // From here on, page time moves only when a test lets it.
  await page.clock.pauseAt(new Date('2025-01-15T12:00:30Z'));
  await page.clock.runFor(200);
}

/** Puts text in the box and lets the hand-on pause pass. */
async function search(text) {
  const req = core.nextRequest('search', (a) => a.args.offset === 0);
  await page.locator('.search-input').fill(text);
  await page.clock.runFor(200);
  return req;
}

const rowNames = () => page.locator('.result-row .result-name').allInnerTexts();

const T = { timeout: 30_000 };

describe('search views', () => {
  test('typing a query hands it on after the pause and shows ranked rows', T, async () => {
    core.files = makeFiles(5, 'memo').concat(makeFiles(5, 'report').map((h) => ({ ...h, id: h.id + 100 })));
    core.files.reverse();
    await open();
    const startReq = core.of('search')[0];
    assert.deepEqual(startReq.args, { query: '', sort: 'mtime_desc', mode: 'all', folder_id: null, limit: 300, offset: 0 });

    await page.locator('.search-input').fill('report');
    const before = core.of('search').length;
    await page.clock.runFor(99);
    assert.deepEqual(core.of('search').slice(before).map((a) => a.args.query), [], 'nothing is sent before the pause ends');
    await page.clock.runFor(10);
    const args = await core.anyRequest('search', (a) => a.args.query === 'report');
    assert.equal(args.args.sort, 'relevance');
    await page.locator('.result-row').first().waitFor();
    assert.deepEqual(await rowNames(), [
      'report-00005.txt', 'report-00004.txt', 'report-00003.pdf', 'report-00002.txt', 'report-00001.txt',
    ]);
    assert.equal(await page.locator('.result-row .result-name mark').first().innerText(), 'report');
    assert.match(await page.locator('.status-count').innerText(), /^5 results$/);
  });

  test('type keyword, size and date filters become request fields', T, async () => {
    await open();
    const args = await search('report doc: size:>1mb dm:2024');
    assert.deepEqual(args.args, {
      query: 'report',
      sort: 'relevance',
      mode: 'all',
      folder_id: null,
      limit: 300,
      offset: 0,
      ext_filter: ['pdf', 'docx', 'doc', 'xlsx', 'xls', 'pptx', 'ppt', 'hwp', 'hwpx', 'txt', 'md', 'csv', 'rtf', 'odt'],
      mtime_after: Date.parse('2024-01-01T00:00:00') / 1000,
      mtime_before: Date.parse('2025-01-01T00:00:00') / 1000,
      size_min: 1048577,
    });
  });

  test('a full page shows "+" until the count arrives 400 ms later; scrolling loads the next page', T, async () => {
    core.files = makeFiles(1000);
    await open();
    await search('report');
    await page.locator('.result-row').first().waitFor();
    assert.equal(await page.locator('.status-count').innerText(), '300+ results');
    assert.deepEqual(core.of('search_count').filter((a) => a.args.query === 'report'), []);
    await page.clock.runFor(400);
    await page.locator('.status-count', { hasText: '1,000 results' }).waitFor();

    const next = core.nextRequest('search', (a) => a.args.offset === 300);
    await page.locator('.result-list-virt').evaluate((el) => el.scrollTo(0, el.scrollHeight));
    const more = await next;
    assert.equal(more.args.limit, 300);
    await page.locator('.result-row[data-hit-index="302"]').waitFor({ state: 'attached' });
  });

  test('snippets of rendered rows are fetched in one batch and highlight only their marks', T, async () => {
    await open();
    await search('report');
    await page.locator('.result-row').first().waitFor();
    await page.clock.runFor(60);
    const req = await core.anyRequest('search_snippets');
    assert.equal(req.query, 'report');
    assert.equal(core.of('search_snippets').length, 1);
    const cell = page.locator('.result-snippet').first();
    await cell.locator('mark').waitFor();
    assert.equal(await cell.locator('mark').innerText(), 'report');
    assert.equal(await cell.locator('b').count(), 0, 'other markup in a snippet stays text');
    assert.match(await cell.innerText(), /<b>more<\/b>/);
  });

  test('a late answer of an older query never replaces a newer one', T, async () => {
    core.files = makeFiles(3, 'alpha').concat(makeFiles(3, 'alphabet').map((h) => ({ ...h, id: h.id + 50 })));
    await open();
    core.holdQueries.add('alpha');
    await search('alpha');
    await search('alphabet');
    await page.locator('.result-row').first().waitFor();
    assert.deepEqual(await rowNames(), ['alphabet-00001.txt', 'alphabet-00002.txt', 'alphabet-00003.pdf']);
    const late = page.waitForResponse((r) => r.url().includes('/ipc/search') && r.request().postData().includes('"query":"alpha"'));
    core.release('alpha');
    await late;
    await page.clock.runFor(1000);
    await page.locator('.result-row .result-name').first().innerText();
    assert.deepEqual(await rowNames(), ['alphabet-00001.txt', 'alphabet-00002.txt', 'alphabet-00003.pdf']);
  });

  test('keyboard movement and selection', T, async () => {
    core.files = makeFiles(20);
    await open();
    await search('report');
    const rows = page.locator('.result-row');
    await rows.first().waitFor();
    await rows.nth(0).click();
    assert.match(await rows.nth(0).getAttribute('class'), /is-checked.*is-active|is-active.*is-checked/);
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    assert.match(await rows.nth(2).getAttribute('class'), /is-active/);
    assert.equal(await page.locator('.result-row.is-checked').count(), 1);
    await rows.nth(5).click({ modifiers: ['Shift'] });
    assert.equal(await page.locator('.result-row.is-checked').count(), 4);
    assert.match(await page.locator('.status-count').innerText(), /· 4 selected/);
    await rows.nth(9).click({ modifiers: ['Control'] });
    assert.equal(await page.locator('.result-row.is-checked').count(), 5);
    await page.keyboard.press('Control+a');
    assert.match(await page.locator('.status-count').innerText(), /· 20 selected/);
    await page.keyboard.press('ArrowUp');
    assert.match(await rows.nth(8).getAttribute('class'), /is-active/);
  });

  test('a 5,000-row list keeps only the visible rows and the overscan in the document', T, async () => {
    core.files = makeFiles(5000);
    await open();
    await search('report');
    await page.locator('.result-row').first().waitFor();
    const list = page.locator('.result-list-virt');
    for (let loaded = 300; loaded < 5000; loaded += 300) {
      const next = core.nextRequest('search', (a) => a.args.offset === loaded);
      await list.evaluate((el) => el.scrollTo(0, el.scrollHeight));
      await next;
      await page.locator(`.result-row[data-hit-index="${loaded + 2}"]`).waitFor({ state: 'attached' });
    }
    await list.evaluate((el) => el.scrollTo(0, el.scrollHeight));
    await page.locator('.result-load-done').waitFor();
    assert.match(await page.locator('.result-load-done').innerText(), /5,000 total/);
    await list.evaluate((el) => el.scrollTo(0, 26 * 2500));
    await page.locator('.result-row[data-hit-index="2500"]').waitFor();
    const visible = await list.evaluate((el) => Math.ceil(el.clientHeight / 26));
    const rendered = await page.locator('.result-row').count();
    assert.ok(rendered <= visible + 2 * 8 + 1, `rendered ${rendered} rows for ${visible} visible`);
    assert.ok(rendered >= visible, `rendered ${rendered} rows for ${visible} visible`);
  });

  test('filter bar choices reach the request; grouping only changes the display', T, async () => {
    core.files = makeFiles(6).map((h, i) => ({ ...h, path: `/data/${i % 2 ? 'b' : 'a'}/report-${i}.txt` }));
    await open();
    assert.equal(await page.locator('select[aria-label="Sort"]').inputValue(), 'mtime_desc');
    await search('report');
    assert.equal(await page.locator('select[aria-label="Sort"]').inputValue(), 'relevance');

    let next = core.nextRequest('search');
    await page.locator('select[aria-label="Modified"]').selectOption('1w');
    await page.clock.runFor(10);
    const hourStart = Math.floor(Date.parse('2025-01-15T12:00:30Z') / 3_600_000) * 3600;
    assert.equal((await next).args.mtime_after, hourStart - 7 * 86400);

    next = core.nextRequest('search');
    await page.locator('.filter-types').click();
    await page.locator('.filter-bundle', { hasText: 'Videos' }).click();
    await page.clock.runFor(10);
    assert.deepEqual((await next).args.ext_filter, ['mp4', 'mov', 'avi', 'mkv', 'wmv', 'webm', 'm4v', 'flv']);
    assert.match(await page.locator('.filter-types').innerText(), /^Videos ▾$/);
    await page.keyboard.press('Escape');
    assert.match(await page.locator('.status-filters').innerText(), /Modified: Past week[\s\S]*Type: 8 types/);
    await page.locator('.status-filter', { hasText: 'Type:' }).click();
    await page.locator('.status-filter', { hasText: 'Modified:' }).click();
    await page.clock.runFor(10);

    const searches = core.of('search').length;
    await page.locator('.filter-more').click();
    await page.locator('.filter-more-menu select').selectOption('folder');
    await page.keyboard.press('Escape');
    await page.locator('.result-group-header').first().waitFor();
    assert.deepEqual(await page.locator('.result-group-label').allInnerTexts(), ['/data/a', '/data/b']);
    assert.equal(core.of('search').length, searches, 'grouping sends no request');
    await page.locator('.result-row').first().click();
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    assert.equal(await page.locator('.result-row.is-active .result-name').innerText(), 'report-1.txt');
  });

  test('columns: a resize is stored on release, a hidden column leaves header, rows and grid', T, async () => {
    await open();
    await search('report');
    await page.locator('.result-row').first().waitFor();
    const handle = page.locator('.result-header-cell.col-size .col-resizer');
    const box = await handle.boundingBox();
    await page.mouse.move(box.x + 3, box.y + 5);
    await page.mouse.down();
    await page.mouse.move(box.x - 97, box.y + 5, { steps: 4 });
    assert.equal(await page.evaluate(() => localStorage.getItem('sorvik_result_cols_v2')), null);
    await page.mouse.up();
    const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('sorvik_result_cols_v2')));
    assert.equal(stored.size, 60);
    assert.equal(await page.locator('select[aria-label="Sort"]').inputValue(), 'relevance', 'a resize is no sort click');

    await page.locator('.result-header').click({ button: 'right' });
    const entries = await page.locator('.context-menu-item').allInnerTexts();
    assert.deepEqual(entries, ['✓ Path', '✓ Content', '✓ Size', '✓ Date modified']);
    await page.locator('.context-menu-item', { hasText: 'Path' }).click();
    assert.equal(await page.locator('.result-header-cell.col-path').isVisible(), false);
    assert.equal(await page.locator('.result-row .col-path').first().isVisible(), false);
    const cols = await page.locator('.result-table').evaluate((el) => el.style.getPropertyValue('--result-cols'));
    assert.equal(cols.trim(), 'minmax(60px, 320fr) minmax(60px, 280fr) 60px 140px');
    assert.equal(await page.evaluate(() => localStorage.getItem('sorvik_result_hidden_cols')), '["path"]');
  });

  test("the header's column menu is the page's context menu: inside the window, closed by Escape", T, async () => {
    await page.setViewportSize({ width: 1280, height: 820 });
    await open();
    await search('report');
    await page.locator('.result-row').first().waitFor();
    const date = await page.locator('.result-header-cell.col-date').boundingBox();
    assert.ok(date.x + date.width > 1200, 'the Date modified header lies at the right edge');
    await page.mouse.click(date.x + date.width - 4, date.y + date.height / 2, { button: 'right' });
    const menu = page.locator('.row-context-menu');
    await menu.waitFor();
    assert.equal(await page.locator('.context-menu').count(), 1, 'one menu, the shared one');
    const box = await menu.boundingBox();
    assert.ok(box.x >= 0 && box.x + box.width <= 1280 - 8, `inside the window: ${JSON.stringify(box)}`);
    assert.ok(box.y + box.height <= 820, `inside the window: ${JSON.stringify(box)}`);
    for (const item of await menu.locator('.context-menu-item').all()) {
      const b = await item.boundingBox();
      assert.ok(b.x + b.width <= 1280, `entry inside the window: ${JSON.stringify(b)}`);
    }
    await page.keyboard.press('Escape');
    await menu.waitFor({ state: 'detached' });
    assert.deepEqual(await page.locator('.result-header-cell').count(), 5, 'Escape changed no column');
  });

  test('one character waits with a notice; no match shows the tips', T, async () => {
    await open();
    await search('report');
    await page.locator('.result-row').first().waitFor();
    const before = core.of('search').length;
    await page.locator('.search-input').fill('r');
    await page.clock.runFor(200);
    assert.equal(core.of('search').length, before);
    await page.locator('.result-status', { hasText: 'Type at least 2 characters' }).waitFor();
    await search('zzzz');
    await page.locator('.result-status-zero', { hasText: 'No matching files' }).waitFor();
    assert.equal(await page.locator('.result-status-tips li').count(), 7);
  });

  test('a screenshot with results in light and dark themes', T, async (t) => {
    core.files = makeFiles(60);
    await open();
    await search('report');
    await page.locator('.result-row').first().waitFor();
    await page.clock.runFor(500);
    await page.locator('.result-snippet mark').first().waitFor();
    fs.mkdirSync(shotsDir, { recursive: true });
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      const file = path.join(shotsDir, `search-results-${scheme}.png`);
      await page.screenshot({ path: file });
      t.diagnostic(`screenshot: ${file}`);
    }
  });
});
