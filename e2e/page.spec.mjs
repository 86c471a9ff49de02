// Browser tests of the page's notices, indexing display, keyboard and favourites, with the
// command bridge answered by the test-only stand-in core (search-fake-core.mjs), which also
// sends events and plays the updater. Time is driven with Playwright's clock.
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser } from './harness.mjs';
import { FakeCore } from './search-fake-core.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const dist = path.join(root, 'ui', 'dist');
const START = new Date('2025-01-15T12:00:00Z');
const DAY = 86_400_000;

let browser;
let core;
let context;
let page;

before(async () => {
  assert.ok(fs.existsSync(path.join(dist, 'index.html')), 'the page must be built (ui/dist)');
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

beforeEach(async () => {
  core = new FakeCore(dist);
  await core.start();
  context = await browser.newContext({ locale: 'en-US', viewport: { width: 1200, height: 720 } });
  page = await context.newPage();
  await page.clock.install({ time: START });
});
afterEach(async () => {
  await context?.close();
  await core?.stop();
});

/** Opens the page with the given local storage; from then on page time moves only when told. */
async function open(storage = {}) {
  await page.addInitScript((entries) => {
    if (sessionStorage.getItem('seeded')) return;
    sessionStorage.setItem('seeded', '1');
    for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
  }, storage);
  const subscribed = core.anyRequest('plugin:event|listen', (a) => a.event === 'update-available');
  await page.goto(core.url);
  await page.locator('.search-input').waitFor();
  await subscribed;
  await page.clock.pauseAt(new Date(START.getTime() + 30_000));
  await page.clock.runFor(200);
}

/** Lets events sent by the stand-in core reach the page (real time; the page's clock stays). */
const settle = () => new Promise((resolve) => setTimeout(resolve, 150));

const toastTexts = () => page.locator('.toast .toast-text').allInnerTexts();
const statusLine = () => page.locator('.status-bar .status-text, .status-bar .progress-text').first().innerText();

describe('toasts', () => {
  test('at most five; each change gives every toast four more seconds', async () => {
    await open();
    await page.locator('body').click({ position: { x: 600, y: 400 } });
    for (let i = 0; i < 6; i++) await page.keyboard.press('Control+z');
    assert.deepEqual(await toastTexts(), Array(5).fill('Nothing to undo'));
    await page.clock.runFor(3000);
    await page.keyboard.press('Control+z');
    await page.clock.runFor(3000);
    assert.equal((await toastTexts()).length, 5, 'a new toast kept the others');
    await page.clock.runFor(1100);
    assert.deepEqual(await toastTexts(), []);
  });
});

describe('update banner', () => {
  test('shows the notes in the page language, comes back after ×, installs through the updater', async () => {
    await open();
    core.emit('update-available', { version: '9.35.0', notes: '고친 점\n\nEN: Faster search' });
    const banner = page.locator('.update-banner');
    await banner.getByText('— Faster search').waitFor();
    assert.match(await banner.innerText(), /Version v9\.35\.0 is available — Faster search/);
    await banner.locator('.update-close').click();
    await banner.waitFor({ state: 'detached' });
    core.emit('update-available', { version: '9.35.0', notes: 'Only notes' });
    await banner.getByText('— Only notes').waitFor();

    let release;
    const installed = new Promise((resolve) => (release = resolve));
    core.overrides.set('plugin:updater|check', () => ({ rid: 7, currentVersion: '9.34.5', version: '9.35.0' }));
    core.overrides.set('plugin:updater|download_and_install', () => installed);
    await banner.locator('.update-install').click();
    await page.locator('.update-banner.is-downloading').getByText('Downloading v9.35.0…').waitFor();
    release(null);
    await page.locator('.update-banner.is-ready').getByText('v9.35.0 is ready. Restart to apply it.').waitFor();
    assert.deepEqual(core.of('plugin:updater|download_and_install').map((a) => a.rid), [7]);
  });

  test('no release at install time is an error in the banner', async () => {
    await open();
    core.overrides.set('plugin:updater|check', () => null);
    core.emit('update-available', { version: '9.35.0', notes: '' });
    await page.locator('.update-install').click();
    await page.locator('.update-banner.is-error').getByText("Update failed: Couldn't get update information.").waitFor();
  });
});

describe('donation banner', () => {
  test('due in a background window: shown and recorded only when the window gets the focus', async () => {
    // The window stays in the background until the test focuses it.
    await page.addInitScript(() => {
      window.__focused = false;
      document.hasFocus = () => window.__focused;
      window.addEventListener('focus', (e) => {
        if (!window.__focused) e.stopImmediatePropagation();
      }, { capture: true });
    });
    await open({ sorvik_first_run: String(START.getTime() - 8 * DAY) });
    assert.equal(await page.locator('.donation-banner').count(), 0);
    assert.equal(await page.evaluate(() => localStorage.getItem('sorvik_donate_shown')), null);
    await page.evaluate(() => {
      window.__focused = true;
      window.dispatchEvent(new Event('focus'));
    });
    await page.locator('.donation-banner').waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem('sorvik_donate_shown')), '1');
  });

  test('not due before seven days', async () => {
    await open({ sorvik_first_run: String(START.getTime() - 6 * DAY) });
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await page.clock.runFor(100);
    assert.equal(await page.locator('.donation-banner').count(), 0);
  });
});

describe('indexing display', () => {
  const event = (over) => ({ folder_id: 1, phase: 'indexing', total: 1000, scanned: 0, indexed: 0, skipped: 0, errors: 0, current: '', done: false, ...over });

  test('a burst of progress events draws only the last, 150 ms later; the end reports, reloads and searches again', async () => {
    core.overrides.set('is_indexing', () => 1);
    await open();
    await page.clock.runFor(2100);
    await page.locator('.progress-text').getByText('Starting indexing…').waitFor();
    core.emit('indexing-progress', event({ scanned: 100, current: '/data/docs/a.txt' }));
    core.emit('indexing-progress', event({ scanned: 200, current: '/data/docs/b.txt' }));
    core.emit('indexing-progress', event({ scanned: 300, current: '/data/docs/c.txt' }));
    await settle();
    await page.clock.runFor(140);
    assert.equal(await page.locator('.progress-text').innerText(), 'Starting indexing…');
    await page.clock.runFor(20);
    // A job found by the poll has no start time here, so no time left is shown.
    assert.equal(await page.locator('.progress-text').innerText(), 'Indexing 300 / 1,000 (30%) · c.txt');

    // While indexing adds files the query runs again.
    const rerun = core.nextRequest('search');
    core.emit('indexing-progress', event({ scanned: 900, current: '/data/docs/d.txt' }));
    await settle();
    await page.clock.runFor(800);
    await rerun;

    core.overrides.set('is_indexing', () => null);
    const reloaded = core.nextRequest('list_folders');
    const searched = core.nextRequest('search');
    core.emit('indexing-progress', event({ scanned: 1000, indexed: 990, skipped: 10, errors: 2, done: true }));
    await page.locator('.status-text').getByText('Done: scanned 1,000 · indexed 990 · skipped 10 · errors 2').waitFor();
    await reloaded;
    await page.clock.runFor(400);
    await searched;
  });
});

describe('drive offers', () => {
  test('only the home drive starts ticked, rows show label and size; the answer is remembered until a new drive appears', async () => {
    let found = [
      { path: '/', kind: 'local', label: '', size: 0, home: false },
      { path: '/media/usb/', kind: 'removable', label: 'USB', size: 16 * 1024 ** 3, home: false },
      { path: '/mnt/data/', kind: 'local', label: '', home: true },
    ];
    core.overrides.set('extra_drives', () => found);
    core.overrides.set('add_folder', () => ({ folder_id: 2 }));
    await open();
    const dialog = page.getByRole('dialog', { name: 'New drives found' });
    await dialog.waitFor();
    const ticks = async () => Object.fromEntries(await Promise.all((await dialog.locator('.drive-offer-row').all())
      .map(async (r) => [await r.locator('.drive-offer-path').innerText(), await r.locator('input').isChecked()])));
    assert.deepEqual(await ticks(), { '/': false, '/media/usb/ (USB)': false, '/mnt/data/': true });
    assert.deepEqual(await dialog.locator('.drive-offer-kind').allInnerTexts(), ['Drive', 'Removable drive · 16.00 GB', 'Drive']);
    const added = core.nextRequest('add_folder');
    await dialog.getByRole('button', { name: 'Add' }).click();
    assert.deepEqual(await added, { path: '/mnt/data/' });
    await page.waitForFunction(() => localStorage.getItem('sorvik_auto_drives') === '["/mnt/data/"]');
    assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('sorvik_drive_offers_declined'))),
      ['/', '/media/usb/']);

    // Not again: neither at the next check nor after a reload (a new start, a language change).
    await page.clock.runFor(30_000);
    await settle();
    assert.equal(await dialog.count(), 0);
    await page.reload();
    await page.locator('.search-input').waitFor();
    await page.clock.runFor(30_000);
    await settle();
    assert.equal(await dialog.count(), 0);

    // A new drive: offered with the declined ones again; none holds the home folder, none is ticked.
    found = [...found, { path: '/media/card/', kind: 'removable', label: '', home: false }];
    await page.clock.runFor(30_000);
    await dialog.waitFor();
    assert.deepEqual(await ticks(), { '/': false, '/media/usb/ (USB)': false, '/media/card/': false });
  });

  test('"/" holding the home folder starts ticked', async () => {
    core.overrides.set('extra_drives', () => [{ path: '/', kind: 'local', label: '', home: true }]);
    await open();
    const dialog = page.getByRole('dialog', { name: 'New drives found' });
    await dialog.waitFor();
    assert.equal(await dialog.locator('input[type=checkbox]').isChecked(), true);
  });

  test('the offer waits while the user types, then leaves the page\'s keys to the page', async () => {
    let found = [];
    core.overrides.set('extra_drives', () => found);
    await open();
    const box = page.locator('.search-input');
    await box.focus();
    found = [{ path: '/media/usb/', kind: 'removable', label: '' }];
    // A key every 2 seconds for longer than one 30-second check: the drive is found meanwhile.
    for (const letter of 'budgbudgbudgbudg') {
      await page.keyboard.type(letter);
      await page.clock.runFor(2_000);
    }
    await settle();
    const dialog = page.getByRole('dialog', { name: 'New drives found' });
    assert.equal(await dialog.count(), 0, 'no dialog while typing');
    await page.clock.runFor(3_500);
    await dialog.waitFor();
    await box.fill('budg');
    // The focus stayed in the box: typing, Ctrl+D and Escape there are the page's.
    await page.keyboard.type('et');
    assert.equal(await box.inputValue(), 'budget');
    await page.keyboard.press('Control+d');
    const prompt = page.locator('.name-prompt');
    await prompt.waitFor();
    assert.equal(await dialog.count(), 0, 'the offer gives way to the dialog the user opened');
    await page.keyboard.press('Escape');
    await prompt.waitFor({ state: 'detached' });
    await page.clock.runFor(3_500);
    await dialog.waitFor();
    await box.focus();
    await page.keyboard.press('Escape');
    await settle();
    assert.equal(await dialog.count(), 1, 'Escape in the search box is not the dialog\'s');
  });

  test('Escape inside the dialog is "Later"; "Don\'t ask again" stores the offered drives', async () => {
    core.overrides.set('extra_drives', () => [{ path: '/media/usb/', kind: 'removable', label: '' }]);
    await open();
    const dialog = page.getByRole('dialog', { name: 'New drives found' });
    await dialog.locator('input[type=checkbox]').focus();
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => localStorage.getItem('sorvik_drive_offers_declined')), '["/media/usb/"]');
    assert.equal(await page.evaluate(() => localStorage.getItem('sorvik_drive_offers_done')), null);

    core.overrides.set('extra_drives', () => [{ path: '/media/usb/', kind: 'removable', label: '' }, { path: '/mnt/x/', kind: 'local', label: '' }]);
    await page.clock.runFor(30_000);
    await dialog.getByRole('button', { name: "Don't ask again" }).click();
    assert.equal(await page.evaluate(() => localStorage.getItem('sorvik_drive_offers_done')), '["/media/usb/","/mnt/x/"]');
  });
});

describe('copy progress', () => {
  test('a copy started from the copy dialog shows its progress and ends in the status line', async () => {
    core.overrides.set('plugin:dialog|open', () => '/dest');
    core.overrides.set('copy_with_options', () => null);
    await open();
    await page.locator('.search-input').fill('report-0000');
    await page.clock.runFor(200);
    await page.locator('.result-row').first().waitFor();
    await page.locator('.filter-more').click();
    await page.getByRole('menuitem', { name: /to another folder/ }).click();
    const sent = core.nextRequest('copy_with_options');
    await page.locator('.copy-choose').click();
    const args = await sent;
    assert.equal(args.paths.length, 9);
    assert.deepEqual({ ...args.options, subfolder_or_zipname: '' }, { destination: '/dest', mode: 'folder', structure: 'flat', subfolder_or_zipname: '' });
    await page.locator('.progress-text').getByText('Starting copy…').waitFor();
    core.emit('copy-progress', { destination: '/dest', total: 9, copied: 3, errors: 1, skipped: 0, current: 'report-00003.txt', done: false });
    await page.locator('.progress-text').getByText('Copying 3 / 9 (33%) · errors 1 · report-00003.txt').waitFor();
    core.emit('copy-progress', { destination: '/dest', total: 9, copied: 8, errors: 1, skipped: 0, current: '', done: true });
    await page.locator('.status-text').getByText('Copied 8 → /dest · errors 1').waitFor();
  });
});

describe('keyboard', () => {
  // Each key acts where the focus is: a toolbar button keeps Enter, a menu keeps the arrows, and
  // the row keys act on the list (or on the page itself) only.
  test('the keyboard table: focus, key, what happens', async () => {
    core.overrides.set('open_path', () => null);
    core.overrides.set('preview_file', ({ path: p }) => ({ content: `text of ${p}`, truncated: false }));
    await open();
    await page.locator('.search-input').fill('report');
    await page.clock.runFor(200);
    await page.locator('.result-row').first().waitFor();
    await page.locator('.search-input').press('ArrowDown');
    await page.clock.runFor(50);
    const focused = () => page.evaluate(() => document.activeElement?.textContent?.trim() ?? '');
    const preview = page.locator('.preview-panel');
    const more = page.locator('.filter-more-menu');

    await page.locator('.filter-more').focus();
    await page.keyboard.press('Enter');
    await more.waitFor();
    assert.equal(core.of('open_path').length, 0, 'Enter on "⋯" opened its menu, not the active row');
    const items = await more.getByRole('menuitem').allInnerTexts();
    assert.equal(await focused(), items[0], 'the menu takes the focus as it opens');
    const arrows = [['ArrowDown', items[1]], ['ArrowUp', items[0]], ['ArrowUp', items.at(-1)], ['ArrowDown', items[0]], ['End', items.at(-1)]];
    for (const [key, expected] of arrows) {
      await page.keyboard.press(key);
      assert.equal(await focused(), expected, `${key} in the "More" menu`);
    }
    await page.keyboard.press('Escape');
    await more.waitFor({ state: 'detached' });

    await page.locator('.result-list-virt').focus();
    await page.keyboard.press('Space');
    await preview.waitFor();
    assert.match(await preview.locator('.preview-title').innerText(), /^report/);
    await page.keyboard.press('Space');
    await preview.waitFor({ state: 'detached' });

    await page.keyboard.press('Delete');
    const ask = page.getByRole('dialog', { name: 'Move to trash' });
    await ask.waitFor();
    await page.keyboard.press('Escape');
    await ask.waitFor({ state: 'detached' });
    assert.equal(core.of('trash_paths').length, 0, 'Escape answers no');

    // The row menu: no path tooltip over it, and the arrows move through its entries.
    await page.locator('.result-row').nth(1).click({ button: 'right' });
    const rowMenu = page.locator('.row-context-menu');
    await rowMenu.waitFor();
    assert.equal(await page.locator('.result-row[title]').count(), 0, 'no path tooltip while the row menu is open');
    assert.equal(await focused(), 'OpenEnter');
    await page.keyboard.press('ArrowDown');
    assert.equal(await focused(), 'Show in folderCtrl+Enter');
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('ArrowUp');
    assert.match(await focused(), /^(Add to selection|Remove from selection)$/);
    await page.keyboard.press('Escape');
    await rowMenu.waitFor({ state: 'detached' });
    assert.ok(await page.locator('.result-row[title]').count() > 0, 'the tooltips come back');

    await page.locator('.result-list-virt').focus();
    const opened = core.nextRequest('open_path');
    await page.keyboard.press('Enter');
    assert.match((await opened).path, /report/);
  });


  test('↓ from the box moves the focus into the results; ↑ on the first row goes back', async () => {
    await open();
    await page.locator('.search-input').fill('report');
    await page.clock.runFor(200);
    await page.locator('.result-row').first().waitFor();
    await page.locator('.search-input').press('ArrowDown');
    await page.clock.runFor(50);
    assert.equal(await page.evaluate(() => document.activeElement?.className), 'result-list-virt');
    assert.match(await page.locator('.result-row').first().getAttribute('class'), /is-active/);
    await page.keyboard.press('ArrowDown');
    await page.clock.runFor(50);
    assert.match(await page.locator('.result-row').nth(1).getAttribute('class'), /is-active is-checked|is-checked is-active/);
    const outline = await page.locator('.result-row.is-active').evaluate((el) => getComputedStyle(el).outlineStyle);
    assert.equal(outline, 'solid', 'the active row shows where the keyboard is');
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('ArrowUp');
    assert.equal(await page.evaluate(() => document.activeElement?.className), 'search-input');
  });
});

describe('the page\'s own dialogs', () => {
  test('typing goes to the dialog\'s field only; Escape closes the topmost dialog and the focus comes back', async () => {
    await open();
    const box = page.getByRole('combobox', { name: 'Search', exact: true });
    await box.fill('report-0000');
    await page.clock.runFor(200);
    await page.locator('.result-row').first().click();
    await page.keyboard.press('F2');
    const rename = page.getByRole('dialog', { name: 'Rename' });
    await rename.waitFor();
    await page.keyboard.type('zz');
    assert.equal(await box.inputValue(), 'report-0000');
    assert.match(await rename.locator('input').inputValue(), /^zz\.txt$/, 'the stem was selected and replaced');
    await page.keyboard.press('Escape');
    await rename.waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => document.activeElement?.className), 'result-list-virt');

    await box.focus();
    await page.keyboard.press('Control+d');
    const prompt = page.getByRole('dialog', { name: 'Save search' });
    await prompt.waitFor();
    await page.keyboard.type('weekly');
    assert.equal(await box.inputValue(), 'report-0000');
    await page.keyboard.press('Escape');
    await prompt.waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => document.activeElement?.className), 'search-input');
    assert.equal(await page.locator('[role=dialog]').count(), 0);
  });

  test('About opened from the settings shows over them; Escape closes About, then the settings', async () => {
    await open();
    await page.getByRole('button', { name: 'Settings' }).click();
    const settings = page.getByRole('dialog', { name: 'Settings' });
    await settings.getByText('About · open source licenses').click();
    const about = page.getByRole('dialog', { name: 'About Sorvik' });
    await about.waitFor();
    const onTop = await about.evaluate((el) => {
      const r = el.getBoundingClientRect();
      return el.contains(document.elementFromPoint(r.left + r.width / 2, r.top + 20));
    });
    assert.ok(onTop, 'the About box is the one drawn on top');
    await page.keyboard.press('Escape');
    await about.waitFor({ state: 'detached' });
    assert.equal(await settings.count(), 1, 'the settings stay open');
    await page.keyboard.press('Escape');
    await settings.waitFor({ state: 'detached' });
  });
});

describe('preview prefetch and index reset', () => {
  test('a row the pointer rests on is fetched ahead once, and again after the cache reset of an open', async () => {
    core.overrides.set('preview_file', ({ path: p }) => ({ content: `text of ${p}`, truncated: false }));
    core.overrides.set('open_path', () => null);
    await open();
    await page.getByRole('combobox', { name: 'Search', exact: true }).fill('report-0000');
    await page.clock.runFor(200);
    const rows = page.locator('.result-row');
    await rows.nth(2).waitFor();
    await rows.nth(2).hover();
    await page.clock.runFor(100);
    await rows.nth(3).hover();
    await page.clock.runFor(250);
    await rows.nth(2).hover();
    await page.clock.runFor(250);
    await settle();
    const fetched = () => core.of('preview_file').map((a) => a.path);
    assert.equal(fetched().length, 2, 'a pass of under 200 ms fetches nothing; a row already fetched is not asked again');
    assert.notEqual(fetched()[0], fetched()[1]);

    const opened = core.nextRequest('open_path');
    await rows.nth(0).dblclick();
    await opened;
    await page.clock.runFor(250);
    await settle();
    const before = fetched().length;  // the click before the double click showed row 0 in the panel
    await rows.nth(4).hover();
    await rows.nth(2).hover();
    await page.clock.runFor(250);
    await settle();
    assert.equal(fetched().length, before + 1, 'the cache reset after an open forgets the fetched previews');
    assert.equal(fetched().at(-1), fetched()[1]);
  });

  test('Reset index asks first; on yes the index is reset and the folders reloaded', async () => {
    core.overrides.set('reset_index', () => null);
    await open();
    const resetChip = async (answer) => {
      await page.getByRole('button', { name: 'Settings' }).click();
      const settings = page.getByRole('dialog', { name: 'Settings' });
      await settings.getByText('Reset index', { exact: true }).last().click();
      await settings.waitFor({ state: 'detached' });
      const ask = page.getByRole('dialog', { name: 'Reset index' });
      await ask.getByRole('button', { name: answer ? 'Reset' : 'Cancel', exact: true }).click();
      await ask.waitFor({ state: 'detached' });
    };
    await resetChip(false);
    await settle();
    assert.equal(core.of('reset_index').length, 0, 'no means no');

    const reloaded = core.nextRequest('list_folders');
    await resetChip(true);
    await reloaded;
    await page.locator('.status-text').getByText('Index reset. Add your folders again.').waitFor();
    assert.equal(core.of('reset_index').length, 1);

    core.overrides.set('reset_index', () => { throw 'database is locked'; });
    await resetChip(true);
    await page.locator('.status-text').getByText('database is locked').waitFor();
  });
});

describe('favourites and saved searches', () => {
  test('the 201st favourite drops the oldest; favourites mode lists them newest first', async () => {
    const stored = Array.from({ length: 200 }, (_, i) => ({ path: `/old/f${i}.txt`, name: `f${i}.txt`, ext: 'txt', mtime: 1, size: 1, added_at: 1 }));
    await open({ sorvik_favorites_v1: JSON.stringify(stored) });
    await page.locator('.search-input').fill('report');
    await page.clock.runFor(200);
    await page.locator('.result-row').first().click({ button: 'right' });
    await page.getByRole('menuitem', { name: '☆ Add to favorites' }).click();
    await page.locator('.toast', { hasText: 'Added to favorites' }).waitFor();
    const list = await page.evaluate(() => JSON.parse(localStorage.getItem('sorvik_favorites_v1')));
    assert.equal(list.length, 200);
    assert.equal(list[0].path, '/data/docs/report-00001.txt');
    assert.equal(list.at(-1).path, '/old/f198.txt');
    await page.locator('.location-btn').click();
    await page.locator('.folder-item', { hasText: '★ Favorites' }).click();
    assert.equal(await page.locator('.location-label').innerText(), '★ Favorites');
    assert.equal(await page.locator('.result-row .result-name').first().innerText(), 'report-00001.txt');
  });

  test('Ctrl+D saves the search (50 kept); applying it restores the query', async () => {
    const stored = Array.from({ length: 50 }, (_, i) => ({ id: `1-${i}`, name: `s${i}`, createdAt: 1, query: `q${i}`, searchMode: 'all', groupBy: 'none', dateFilter: 'all', extFilter: [], folderId: null, sort: 'relevance' }));
    await open({ sorvik_saved_searches_v1: JSON.stringify(stored) });
    await page.locator('.search-input').fill('report 0001');
    await page.clock.runFor(200);
    await page.keyboard.press('Control+d');
    const field = page.locator('.name-prompt input');
    assert.equal(await field.inputValue(), 'report 0001');
    await field.fill('My reports');
    await field.press('Enter');
    await page.locator('.toast', { hasText: 'Saved: My reports' }).waitFor();
    const list = await page.evaluate(() => JSON.parse(localStorage.getItem('sorvik_saved_searches_v1')));
    assert.equal(list.length, 50);
    assert.equal(list[0].name, 'My reports');
    assert.equal(list[0].folderId, null);
    assert.equal(list.at(-1).name, 's48');

    await page.locator('.search-input').fill('other');
    await page.clock.runFor(200);
    await page.locator('.location-btn').click();
    await page.locator('.saved-search-item', { hasText: 'My reports' }).click();
    await page.clock.runFor(200);
    assert.equal(await page.locator('.search-input').inputValue(), 'report 0001');
    await page.locator('.result-row .result-name', { hasText: 'report-00010.txt' }).waitFor();
    assert.ok(!(await page.locator('.result-row .result-name').allInnerTexts()).includes('report-00002.txt'));
  });
});
