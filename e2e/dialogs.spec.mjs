// Browser tests of the dialogs: the dialogs' test page in Chromium with a recording host whose
// commands are scripted (timing, refusals) — the real-core suite is dialogs-core.spec.mjs.
import { after, before, beforeEach, afterEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { launchBrowser } from './harness.mjs';
import { buildHarness, DialogHost } from './dialogs-host.mjs';

let dir;
let browser;
let host;
let context;
let page;
let secrets;

before(async () => {
  dir = buildHarness();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  fs.rmSync(dir, { recursive: true, force: true });
});

function baseReplies() {
  secrets = new Map();
  return {
    'plugin:app|version': () => '9.34.5',
    get_background_settings: () => ({ keep_in_tray: true, hotkey: 'CommandOrControl+Shift+Space', hotkey_error: null, autostart: false }),
    set_background_settings: (a) => ({ keep_in_tray: a.keepInTray, hotkey: a.hotkey, autostart: a.autostart,
                                       hotkey_error: a.hotkey === 'Alt+Shift+F' ? 'already registered' : null }),
    service_status: () => 'none',
    get_excludes: () => ({ hidden_system: false, include_all: false, folders: [], patterns: [] }),
    nas_whoami: () => null,
    get_remote_mode: () => ({ enabled: false, url: null, indexed_count: null, server_version: null }),
    nas_token_get: (a) => secrets.get(a.name) ?? null,
    nas_token_set: (a) => { if (a.value == null) secrets.delete(a.name); else secrets.set(a.name, a.value); return null; },
    list_network_mounts: () => [],
    reset_all_connections: () => null,
  };
}

async function open({ locale = 'en-US', replies = {}, storage = {} } = {}) {
  host = new DialogHost(dir, { replies: { ...baseReplies(), ...replies } });
  await host.start();
  context = await browser.newContext({ locale, viewport: { width: 1200, height: 800 } });
  page = await context.newPage();
  await page.addInitScript((entries) => {
    for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
  }, storage);
  await page.goto(host.url);
  await page.waitForFunction(() => window.__host);
}

const show = (name, props = {}) => page.evaluate(([n, p]) => window.__host.show(n, p), [name, props]);
const calls = (name) => page.evaluate((n) => window.__host.calls.filter(([c]) => c === n).map(([, a]) => a), name);
const dialog = (label) => page.getByRole('dialog', { name: label });

beforeEach(() => {
  host = null;
});

afterEach(async () => {
  await context?.close();
  await host?.stop();
});

describe('dialog frame and help', () => {
  test('Escape closes the guide first, then the quick reference; typing never reaches the search box', async () => {
    await open();
    await show('help');
    await dialog('Help').waitFor();
    await page.keyboard.type('abc');
    assert.equal(await page.locator('.search-input').inputValue(), '');
    await page.getByRole('button', { name: /Full user guide/ }).click();
    await dialog('Sorvik user guide').waitFor();
    await page.keyboard.press('Escape');
    await dialog('Sorvik user guide').waitFor({ state: 'detached' });
    assert.equal(await dialog('Help').isVisible(), true);
    await page.keyboard.press('Escape');
    await dialog('Help').waitFor({ state: 'detached' });
    assert.deepEqual(await calls('onClose'), [[]]);
  });

  for (const [locale, heading, contents] of [
    ['ko-KR', 'Sorvik — 사용 설명서', '목차'],
    ['en-US', 'Sorvik — User Guide', 'Contents'],
    ['ja-JP', 'Sorvik — ユーザーガイド', '目次'],
  ]) {
    test(`the guide of a ${locale} page is in its language, opens at the top and links within itself`, async () => {
      await open({ locale });
      await show('help');
      await page.locator('.open-guide').click();
      const body = page.locator('.guide-modal .modal-body');
      assert.equal(await page.locator('.guide-body h1').innerText(), heading);
      assert.equal(await page.locator('#g-contents').innerText(), contents);
      const before = page.url();
      await page.locator('.guide-toc a').last().click();
      assert.ok(await body.evaluate((b) => b.scrollTop) > 0);
      assert.equal(page.url(), before);
      await page.locator('.guide-modal .modal-close').click();
      await page.locator('.open-guide').click();
      assert.equal(await body.evaluate((b) => b.scrollTop), 0);
    });
  }

  test('the help offers no command that downloads and runs a script', async () => {
    await open();
    await show('help');
    await page.locator('.open-guide').click();
    const text = await page.locator('body').innerText();
    assert.doesNotMatch(text, /curl|wget|\|\s*(ba)?sh\b/);
    assert.match(text, /signature verifies/);
    assert.match(text, /Ctrl\+Shift\+Space/);
  });
});

describe('copy dialog', () => {
  test('the chosen folder starts the copy with a name from the clock; a cancelled picker keeps the dialog', async () => {
    let answer = null;
    await open({ replies: { 'plugin:dialog|open': () => answer } });
    await show('copy', { count: 1, query: 'a/b:c*', nowIso: '2025-03-03T09:05:07' });
    await page.getByText('1 file will be copied.').waitFor();
    await page.getByRole('radio', { name: 'ZIP archive' }).check();
    await page.getByRole('radio', { name: /Sort by file type/ }).check();
    await page.getByRole('button', { name: 'Choose destination folder' }).click();
    await page.waitForFunction(() => document.querySelector('.copy-choose')?.textContent === 'Choose destination folder');
    assert.deepEqual(await calls('onStart'), []);
    assert.equal(await page.getByRole('radio', { name: 'ZIP archive' }).isChecked(), true);
    answer = '/tmp/dest';
    await page.getByRole('button', { name: 'Choose destination folder' }).click();
    await page.waitForFunction(() => window.__host.calls.some(([c]) => c === 'onStart'));
    assert.deepEqual(await calls('onStart'), [['/tmp/dest', 'zip', 'byext', 'SearchResults_a_b_c__20250303_090507']]);
  });

  test('counts are plural past one and Korean names use the Korean word', async () => {
    await open({ locale: 'ko-KR', replies: { 'plugin:dialog|open': () => '/d' } });
    await show('copy', { count: 1234, query: '', nowIso: '2025-03-03T09:05:07' });
    await page.getByText('1,234개 파일을 복사합니다.').waitFor();
    await page.locator('.copy-choose').click();
    await page.waitForFunction(() => window.__host.calls.some(([c]) => c === 'onStart'));
    assert.equal((await calls('onStart'))[0][3], '검색결과__20250303_090507');
  });
});

describe('preview panel', () => {
  const hit = (path, ext, extra = {}) => ({ id: 1, path, ext, has_content: true, snippet: '', score: 0, mtime: 0, ctime: 0,
                                            size: 10, run_count: 0, ...extra });

  test('file text is shown as text with at most 200 marks, and the cut notice', async () => {
    const content = '<b>bold</b><img src=x onerror="window.__pwned=1"> ' + 'foo '.repeat(250);
    await open({ replies: { preview_file: () => ({ content, truncated: true, ext: 'txt', size: 300000 }) } });
    await show('preview', { hit: hit('/data/notes.txt', 'txt'), query: 'foo' });
    await page.locator('.preview-text').waitFor();
    assert.equal(await page.locator('.preview-text mark').count(), 200);
    assert.equal(await page.locator('.preview-match-first').count(), 1);
    assert.equal(await page.locator('.preview-text b, .preview-text img').count(), 0);
    assert.equal(await page.locator('.preview-text').textContent(), content);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await page.getByText('Showing part of the file.', { exact: false }).waitFor();
    assert.deepEqual(host.of('thumbnail'), []);
  });

  test('pictures get a thumbnail instead of the notice; a zip gets the notice; a folder asks no thumbnail', async () => {
    const png = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=';
    await open({ replies: {
      preview_file: (a) => ({ content: a.path.endsWith('/dir') ? '(folder)' : '', truncated: false }),
      thumbnail: () => png,
    } });
    await show('preview', { hit: hit('/p/photo.PNG', 'PNG') });
    await page.locator('.preview-thumb').waitFor();
    assert.equal(await page.getByText("Preview isn't available for this file type.").count(), 0);
    assert.deepEqual(host.of('thumbnail'), [{ path: '/p/photo.PNG', max: 640 }]);
    await show('preview', { hit: hit('/p/pack.zip', 'zip') });
    await page.getByText("Preview isn't available for this file type.").waitFor();
    await show('preview', { hit: hit('/p/dir', 'pdf', { is_dir: true }) });
    await page.getByText('(folder)').waitFor();
    assert.equal(host.of('thumbnail').length, 1);
  });

  test('a refused path shows the refusal in the error box', async () => {
    await open({ replies: { preview_file: (a) => { throw `Can't open a path that isn't in the index: ${a.path}`; } } });
    await show('preview', { hit: hit('/x/secret.txt', 'txt') });
    await page.locator('.preview-body .error-box').getByText("isn't in the index: /x/secret.txt").waitFor();
  });
});
