// The page around the results against the real core (the built sorvik's headless shell): adding
// a folder through the folder picker, the final status, re-index, verify and remove from the
// folder menu; the row menu, rename and trash with undo, open failures, a cancelled export.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, openPage, startSorvik } from './harness.mjs';

let server;
let browser;
let page;
let context;
let docs;
const browserDialogs = [];  // the web view's own alert/confirm boxes: the page never uses them

/** Queues the answer of the next native dialog (the folder picker, a save dialog). */
async function answerDialog(answer) {
  const res = await fetch(`${server.origin}/dialog`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Sorvik-Token': server.token },
    body: JSON.stringify({ answer }),
  });
  assert.equal(res.status, 200);
}

async function windowRecord() {
  const res = await fetch(`${server.origin}/window`, { headers: { 'X-Sorvik-Token': server.token } });
  return res.json();
}

async function openPanel() {
  if (!(await page.locator('.location-popover').isVisible())) await page.locator('.location-btn').click();
}

const statusText = () => page.locator('.status-bar .status-text').innerText();
const rowNames = () => page.locator('.result-row .result-name').allInnerTexts();
const waitForStatus = (re) => page.waitForFunction(
  (src) => new RegExp(src).test(document.querySelector('.status-bar .status-text')?.textContent ?? ''), re.source, { timeout: 60_000 });

before(async () => {
  [server, browser] = await Promise.all([startSorvik(), launchBrowser()]);
  docs = join(server.home, 'docs');
  mkdirSync(docs, { recursive: true });
  mkdirSync(join(server.home, 'Documents'));
  writeFileSync(join(docs, 'budget report.txt'), 'The quarterly budget report lists every expense.\n');
  writeFileSync(join(docs, 'budget draft.txt'), 'An early budget draft.\n');
  writeFileSync(join(docs, 'gone budget.txt'), 'This file is deleted behind the index.\n');
  writeFileSync(join(docs, 'travel plan.md'), 'Flights and hotels.\n');
  ({ page, context } = await openPage(browser, server, { locale: 'en-US' }));
  page.on('dialog', (d) => {
    browserDialogs.push(d.message());
    d.dismiss();
  });
  await page.goto(server.url);
  await page.locator('.search-input').waitFor();
});

after(async () => {
  await context?.close();
  await browser?.close();
  await server?.stop();
});

describe('locations panel against the real core', () => {
  test('a new user sees where to add a folder; the picked folder is indexed and the query shows its files', async () => {
    await page.locator('.sidebar-onboarding').getByText('Add a folder to search').waitFor();
    // A query typed before any folder exists finds nothing, then fills once the job ends.
    await page.locator('.search-input').fill('budget');
    await page.locator('.result-status').getByText('No matching files').waitFor();
    await answerDialog(docs);
    await page.locator('.add-btn').click();
    await waitForStatus(/^Done: scanned 4 · indexed 4 · skipped 0 · errors 0$/);
    // The picker is titled for what it does and opens in the home folder, not on "Recent".
    const picker = (await windowRecord()).dialogs.filter((d) => d.kind === 'folder').at(-1);
    assert.deepEqual(picker, { kind: 'folder', title: 'Add a folder to search', folder: server.home });
    await page.locator('.result-row').first().waitFor();
    assert.deepEqual((await rowNames()).sort(), ['budget draft.txt', 'budget report.txt', 'gone budget.txt']);
    await page.locator('.folder-item .folder-path', { hasText: 'docs' }).waitFor();
  });

  test('re-index and verify from the folder menu end with their reports', async () => {
    await openPanel();
    await page.locator('.folder-wrap .folder-item', { hasText: 'docs' }).locator('.folder-action').click();
    const asked = page.waitForRequest((r) => r.url().endsWith('/ipc/reindex_folder'));
    await page.getByRole('menuitem', { name: 'Re-index' }).click();
    await asked;
    await waitForStatus(/^Done: scanned 4 /);

    rmSync(join(docs, 'travel plan.md'));
    await openPanel();
    await page.locator('.folder-wrap .folder-item', { hasText: 'docs' }).click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Remove missing files' }).click();
    // The folder's watcher may take the file out first (a change is handed on once 250 ms old);
    // either way the verification ends with its report and the file is gone from the index.
    await page.locator('.toast-success', { hasText: /^✓Verification done — \d+ checked, [01] removed×$/ }).waitFor();
    await page.keyboard.press('Escape');
    await page.locator('.location-popover').waitFor({ state: 'detached' });
  });
});

describe('file actions against the real core', () => {
  test('the row menu offers the actions for the clicked row', async () => {
    await page.locator('.result-row', { hasText: 'budget report.txt' }).click({ button: 'right' });
    const labels = await page.locator('.row-context-menu .context-menu-item > span:first-child').allInnerTexts();
    assert.deepEqual(labels, [
      'Open', 'Show in folder', 'File manager menu…', '☆ Add to favorites', 'Copy file', 'Copy full path',
      '📤 Copy share link (send to a coworker)', 'Copy file name', 'Rename', 'Move to trash', 'Add to selection',
    ]);
    await page.keyboard.press('Escape');
    await page.locator('.row-context-menu').waitFor({ state: 'detached' });
  });

  test('a new search closes the preview of a row of the old list', async () => {
    await page.locator('.result-row', { hasText: 'budget report.txt' }).click();
    const panel = page.locator('.preview-panel');
    await panel.locator('.preview-text mark', { hasText: 'budget' }).first().waitFor();
    await page.locator('.search-input').fill('draft');
    // The old list holds the draft too: the new one is in once the report's row is gone.
    await page.locator('.result-row', { hasText: 'budget report.txt' }).waitFor({ state: 'detached' });
    await page.locator('.result-row', { hasText: 'budget draft.txt' }).waitFor();
    await panel.waitFor({ state: 'detached' });
    assert.deepEqual(await rowNames(), ['budget draft.txt']);
    // A row of the new list previews with the new query's words.
    await page.locator('.result-row', { hasText: 'budget draft.txt' }).click();
    await panel.locator('.preview-text mark').first().waitFor();
    assert.deepEqual(await panel.locator('.preview-text mark').allInnerTexts(), ['draft']);
    await page.locator('.search-input').fill('budget');
    await panel.waitFor({ state: 'detached' });
    await page.locator('.result-row', { hasText: 'budget report.txt' }).waitFor();
  });

  test('rename with F2 and undo it; trash with Delete and undo it', async () => {
    const report = join(docs, 'budget report.txt');
    await page.locator('.result-row', { hasText: 'budget report.txt' }).click();
    await page.locator('.result-list-virt').focus();
    await page.keyboard.press('F2');
    const field = page.locator('.rename-dialog input');
    assert.equal(await field.evaluate((el) => el.value.slice(el.selectionStart, el.selectionEnd)), 'budget report');
    await field.fill('budget final.txt');
    await field.press('Enter');
    await page.locator('.result-row', { hasText: 'budget final.txt' }).waitFor();
    assert.ok(existsSync(join(docs, 'budget final.txt')) && !existsSync(report));
    await page.locator('.result-list-virt').focus();
    await page.keyboard.press('Control+z');
    await page.locator('.toast', { hasText: 'Undone: budget report.txt' }).waitFor();
    assert.ok(existsSync(report));

    await page.locator('.result-row', { hasText: 'budget draft.txt' }).waitFor();
    await page.locator('.result-row', { hasText: 'budget draft.txt' }).click();
    await page.keyboard.press('Delete');
    // Asked in the page's own dialog frame, with the confirming button focused.
    const ask = page.getByRole('dialog', { name: 'Move to trash' });
    await ask.getByText('Move "budget draft.txt" to the trash?').waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Move to trash');
    await page.keyboard.press('Enter');
    await ask.waitFor({ state: 'detached' });
    await page.locator('.toast', { hasText: 'Moved 1 to the trash (Ctrl+Z to undo)' }).waitFor();
    assert.deepEqual(browserDialogs, []);
    assert.ok(!existsSync(join(docs, 'budget draft.txt')));
    assert.ok(!(await rowNames()).includes('budget draft.txt'));
    await page.keyboard.press('Control+z');
    await page.locator('.toast', { hasText: 'Restored 1 from the trash' }).waitFor();
    assert.ok(existsSync(join(docs, 'budget draft.txt')));
  });

  test('opening a file that is gone explains it and takes its row away', async () => {
    rmSync(join(docs, 'gone budget.txt'));
    // The folder's watcher hands the deletion on within a quarter of a second and the list then
    // drops the row by itself; on a busy machine that can come before the double-click lands.
    // Either road must end with the row gone, and an open that did go out must explain itself.
    const row = page.locator('.result-row', { hasText: 'gone budget.txt' });
    const opened = await row.dblclick({ timeout: 5000 }).then(() => true, () => false);
    const toast = page.locator('.toast-warn', { hasText: /removed from results/ });
    await Promise.race([toast.waitFor(), row.waitFor({ state: 'detached' })]);
    if (opened && (await row.count()) > 0) await toast.waitFor();
    await row.waitFor({ state: 'detached' });
    assert.ok(!(await rowNames()).includes('gone budget.txt'));
    const texts = await page.locator('.toast-text').allInnerTexts();
    assert.ok(texts.every((x) => !/not available in this build|Command \S+ not found/.test(x)), texts.join(' | '));
  });

  test('an export whose save dialog is cancelled shows nothing', async () => {
    const toastsBefore = await page.locator('.toast').count();
    await page.locator('.filter-more').click();
    await page.getByRole('menuitem', { name: 'Export to CSV (Excel)' }).click();
    const shown = await windowRecord();
    const save = shown.dialogs.filter((d) => d.kind === 'save').at(-1);
    assert.ok(save, JSON.stringify(shown.dialogs));
    // Titled for the export and opened in the documents folder, not the working folder.
    assert.equal(save.title, 'Export search results');
    assert.equal(save.folder, join(server.home, 'Documents'));
    await page.waitForTimeout(300);
    assert.equal(await page.locator('.toast').count(), toastsBefore);
  });

  test('removing a folder asks first; a refusal keeps it, a yes removes it and its rows', async () => {
    const ask = page.getByRole('dialog', { name: 'Remove from list' });
    await openPanel();
    await page.locator('.folder-wrap .folder-item', { hasText: 'docs' }).click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Remove from list' }).click();
    await ask.getByRole('button', { name: 'Cancel' }).click();
    await ask.waitFor({ state: 'detached' });
    assert.equal(await page.locator('.folder-wrap').count(), 1);
    await openPanel();
    await page.locator('.folder-wrap .folder-item', { hasText: 'docs' }).click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Remove from list' }).click();
    await ask.getByRole('button', { name: 'Remove', exact: true }).click();
    await waitForStatus(/^Folder removed$/);
    await page.locator('.folder-wrap').waitFor({ state: 'detached' });
    await page.locator('.result-status').getByText('No matching files').waitFor();
  });
});
