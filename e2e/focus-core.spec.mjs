// Where the keyboard focus goes when the locations popover or the native folder picker closes,
// against the real core (the built sorvik's headless shell): back where it was before it opened,
// or to the search box when that place is gone, so the text typed next lands there.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { closeFirstRunLocations, launchBrowser, openPage, startSorvik } from './harness.mjs';

let server;
let browser;
let page;
let context;
let docs;

/** Queues the answer of the next native dialog (null: cancelled). */
async function answerDialog(answer) {
  const res = await fetch(`${server.origin}/dialog`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Sorvik-Token': server.token },
    body: JSON.stringify({ answer }),
  });
  assert.equal(res.status, 200);
}

const box = () => page.locator('.search-input');
const popover = () => page.locator('.location-popover');
/** The class and text of the focused element ("BODY" when none has the focus). */
const focused = () => page.evaluate(() => {
  const a = document.activeElement;
  return !a || a === document.body ? 'BODY' : `${a.className}|${a.textContent?.trim() ?? ''}`;
});

/** Types into whatever has the focus; the search box's text afterwards. */
async function typeAndReadBox(text) {
  await page.keyboard.type(text);
  return box().inputValue();
}

async function openPopoverFromTheBox() {
  await box().click();
  await page.locator('.location-btn').click();
  await popover().waitFor();
}

/**
 * A native picker takes the window's focus while it is open: the page is left with none. The
 * picker's request is held until the page has lost its focus that way, then answered.
 */
async function withPickerTakingTheFocus(answer, open) {
  await answerDialog(answer);
  let release;
  let seen;
  const held = new Promise((r) => { release = r; });
  const asked = new Promise((r) => { seen = r; });
  await page.route((url) => url.pathname.startsWith('/ipc/plugin%3Adialog'), async (route) => {
    seen();
    await held;
    await route.continue();
  });
  await open();
  await asked;
  await page.evaluate(() => document.activeElement?.blur());
  assert.equal(await focused(), 'BODY');
  const answered = page.waitForResponse((r) => r.url().includes('/ipc/plugin%3Adialog'));
  release();
  await answered;
  await page.unrouteAll({ behavior: 'wait' });
}

before(async () => {
  [server, browser] = await Promise.all([startSorvik(), launchBrowser()]);
  docs = join(server.home, 'docs');
  mkdirSync(docs, { recursive: true });
  writeFileSync(join(docs, 'focus note.txt'), 'focus\n');
  ({ page, context } = await openPage(browser, server, { locale: 'en-US' }));
  await page.goto(server.url);
  await box().waitFor();
  await closeFirstRunLocations(page);
});

after(async () => {
  await context?.close();
  await browser?.close();
  await server?.stop();
});

describe('the focus after the locations popover', () => {
  test('whichever way it closes, the focus is back in the search box and typing goes on there', async () => {
    await box().fill('no');
    const closings = {
      'the location button': () => page.locator('.location-btn').click(),
      'Escape': () => page.keyboard.press('Escape'),
      'a click beside it': () => page.locator('.filter-dropdown-backdrop').click({ position: { x: 5, y: 5 } }),
      'All folders': () => page.locator('.location-popover .all-item', { hasText: 'All folders' }).click(),
      'Escape from a focused entry': async () => {
        await page.locator('.location-popover .all-item', { hasText: 'All folders' }).focus();
        await page.keyboard.press('Escape');
      },
    };
    let expected = await box().inputValue();
    for (const [way, close] of Object.entries(closings)) {
      await openPopoverFromTheBox();
      await close();
      await popover().waitFor({ state: 'detached' });
      expected += 'x';
      assert.equal(await typeAndReadBox('x'), expected, way);
    }
  });

  test('opened from the keyboard, it gives the focus back to its button', async () => {
    await page.locator('.location-btn').focus();
    await page.keyboard.press('Enter');
    await popover().waitFor();
    await page.locator('.location-popover .all-item', { hasText: 'All folders' }).focus();
    await page.keyboard.press('Escape');
    await popover().waitFor({ state: 'detached' });
    assert.match(await focused(), /^location-btn/);
  });
});

describe('the focus after the folder picker', () => {
  test('cancelled: back on "+ Add folder"; the popover closed, back in the search box', async () => {
    await box().fill('focus');
    await openPopoverFromTheBox();
    await withPickerTakingTheFocus(null, () => page.locator('.add-btn').click());
    await page.waitForFunction(() => document.activeElement?.classList.contains('add-btn'));
    await page.keyboard.press('Escape');
    await popover().waitFor({ state: 'detached' });
    assert.equal(await typeAndReadBox(' n'), 'focus n');
  });

  test('a folder chosen: "+ Add folder" is disabled while it indexes, so the search box has the focus', async () => {
    await box().fill('focus');
    await openPopoverFromTheBox();
    await withPickerTakingTheFocus(docs, () => page.locator('.add-btn').click());
    await page.waitForFunction(() => document.activeElement?.classList.contains('search-input'));
    assert.equal(await typeAndReadBox(' n'), 'focus n');
    await page.locator('.location-popover .folder-path', { hasText: 'docs' }).waitFor();
    // (Escape would also empty the box that has the focus.)
    await page.locator('.location-btn').click();
    await popover().waitFor({ state: 'detached' });
    assert.equal(await typeAndReadBox('o'), 'focus no');
  });

  test('from the settings: back on the button that opened it', async () => {
    await page.getByRole('button', { name: 'Settings' }).click();
    const add = page.locator('.settings-modal').getByRole('button', { name: 'Add folder' });
    await withPickerTakingTheFocus(null, () => add.click());
    await page.waitForFunction(() => document.activeElement?.textContent?.trim() === 'Add folder');
    await page.locator('.settings-modal .modal-close').click();
    await page.locator('.settings-modal').waitFor({ state: 'detached' });
  });
});
