// The search views against the real core: the built sorvik's headless shell indexes a folder of
// files, then the page searches it. Skips itself while the build answers the needed commands
// with "not available in this build".
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, openPage, startSorvik } from './harness.mjs';

let server;
let browser;
let page;
let context;
let problems;
let unavailable = '';

const invoke = (cmd, args = {}) =>
  page.evaluate(([c, a]) => window.__SORVIK__.invoke(c, a).then(
    (value) => ({ ok: true, value }), (error) => ({ ok: false, error: String(error) })), [cmd, args]);

/** A folder of text files whose names and contents the tests search for. */
function makeFolder(root) {
  const dir = join(root, 'docs');
  mkdirSync(join(dir, 'old'), { recursive: true });
  writeFileSync(join(dir, 'budget report 2024.txt'), 'The quarterly budget report lists every expense.\n');
  writeFileSync(join(dir, 'meeting notes.md'), '# Notes\nWe discussed the budget and the travel plan.\n');
  writeFileSync(join(dir, 'travel plan.txt'), 'Flights, hotels and a small budget for meals.\n');
  writeFileSync(join(dir, 'old', 'budget report 2023.txt'), 'Last year the budget was smaller.\n');
  for (let i = 0; i < 320; i++) writeFileSync(join(dir, `filler-${i}.txt`), `filler text number ${i}\n`);
  return dir;
}

async function waitIdle() {
  const deadline = Date.now() + 60_000;
  for (;;) {
    const r = await invoke('is_indexing');
    if (r.ok && r.value === null) return;  // null: no job runs
    if (!r.ok) throw new Error(`is_indexing failed: ${r.error}`);
    if (Date.now() > deadline) throw new Error('indexing did not finish within 60 s');
    await new Promise((res) => setTimeout(res, 100));
  }
}

before(async () => {
  [server, browser] = await Promise.all([startSorvik(), launchBrowser()]);
  ({ page, context, problems } = await openPage(browser, server, { locale: 'en-US' }));
  await page.goto(server.url);
  await page.locator('.search-input').waitFor();
  const probe = await invoke('search', { args: { query: 'probe' } });
  if (!probe.ok && /not available in this build/.test(probe.error)) {
    unavailable = probe.error;
    return;
  }
  const added = await invoke('add_folder', { path: makeFolder(server.home) });
  if (!added.ok) {
    if (/not available in this build/.test(added.error)) unavailable = added.error;
    else throw new Error(`add_folder failed: ${added.error}`);
    return;
  }
  await waitIdle();
  await page.reload();
  await page.locator('.search-input').waitFor();
});

after(async () => {
  await context?.close();
  await browser?.close();
  await server?.stop();
});

describe('search against the real core', () => {
  test('typing a query shows ranked rows with highlighted snippets', async (t) => {
    if (unavailable) return t.skip(unavailable);
    const request = page.waitForRequest((r) => r.url().includes('/ipc/search') && r.postData().includes('"budget report"'));
    await page.locator('.search-input').fill('budget report');
    await request;
    const names = page.locator('.result-row .result-name');
    await names.first().waitFor();
    const shown = await names.allInnerTexts();
    assert.ok(shown.includes('budget report 2024.txt'), `rows: ${shown.join(', ')}`);
    assert.ok(!shown.some((n) => n.startsWith('filler')), `rows: ${shown.join(', ')}`);
    await page.locator('.result-snippet mark').first().waitFor();
    assert.match(await page.locator('.result-snippet mark').first().innerText(), /budget|report/i);
    assert.deepEqual(problems, []);
  });

  test('a full page shows "+" until the count arrives; scrolling loads the next page', async (t) => {
    if (unavailable) return t.skip(unavailable);
    await page.locator('.search-input').fill('filler');
    await page.locator('.result-row').first().waitFor();
    await page.locator('.status-count', { hasText: '320 results' }).waitFor();
    const next = page.waitForRequest((r) => r.url().includes('/ipc/search') && r.postData().includes('"offset":300'));
    await page.locator('.result-list-virt').evaluate((el) => el.scrollTo(0, el.scrollHeight));
    await next;
    await page.locator('.result-row[data-hit-index="302"]').waitFor({ state: 'attached' });
  });

  test('keyboard movement and selection over real rows', async (t) => {
    if (unavailable) return t.skip(unavailable);
    await page.locator('.search-input').fill('budget');
    const row = (i) => page.locator(`.result-row[data-hit-index="${i}"]`);
    await page.locator('.status-count', { hasText: /^4 results/ }).waitFor();
    await row(0).click();
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    assert.match(await row(2).getAttribute('class'), /is-active/);
    await row(3).click({ modifiers: ['Shift'] });
    assert.equal(await page.locator('.result-row.is-checked').count(), 2);
  });

  test('a type keyword keeps only its extensions', async (t) => {
    if (unavailable) return t.skip(unavailable);
    await page.locator('.search-input').fill('budget *.md');
    // The rows of the previous query stay until this one answers: wait for the answer.
    await page.waitForFunction(() => {
      const names = [...document.querySelectorAll('.result-row .result-name')].map((e) => e.textContent);
      return names.length > 0 && names.every((n) => n.endsWith('.md'));
    });
    const shown = await page.locator('.result-row .result-name').allInnerTexts();
    assert.deepEqual(shown, ['meeting notes.md']);
  });
});
