// Browser tests of the dialogs: the dialogs' test page in Chromium with a recording host whose
// commands are scripted (timing, refusals) — the real-core suite is dialogs-core.spec.mjs.
import { after, before, beforeEach, afterEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { launchBrowser } from './harness.mjs';
import { buildHarness, DialogHost, placesSeen, recordPlaces } from './dialogs-host.mjs';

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
// Waits (up to 5 s) until the host-side condition holds.
async function until(fn) {
  for (let i = 0; i < 100 && !fn(); i++) await new Promise((r) => setTimeout(r, 50));
  assert.ok(fn(), 'condition not reached');
}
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

  test('the panel follows the active row within the window, also when its text arrives and makes it taller', async () => {
    let release;
    const held = new Promise((r) => { release = r; });
    await open({ replies: { preview_file: async () => { await held; return { content: 'line\n'.repeat(60), truncated: false }; } } });
    const place = (top) => page.evaluate((y) => {
      let row = document.querySelector('.result-row.is-active');
      if (!row) {
        row = document.createElement('div');
        row.className = 'result-row is-active';
        row.style.cssText = 'position:absolute;left:0;height:20px;width:10px';
        document.body.appendChild(row);
      }
      row.style.top = `${y}px`;
      window.dispatchEvent(new Event('resize'));
    }, top);
    // The shift as a number: the style's text rounds a fractional height, so texts never compare.
    const followed = (expected) => page.waitForFunction((e) => {
      const el = document.querySelector('.preview-panel');
      return !!el && Math.abs(new DOMMatrix(el.style.transform).m42 - e) < 0.5;
    }, expected);
    const height = () => page.locator('.preview-panel').evaluate((el) => el.getBoundingClientRect().height);
    await place(300);
    await show('preview', { hit: hit('/a.txt', 'txt') });
    await followed(228);
    await place(-50);
    await followed(0);
    await place(790);
    const loadingHeight = await height();
    await followed(800 - loadingHeight - 24 - 72);
    // The text arrives: the taller panel moves up so that its bottom stays in the window.
    release();
    await page.locator('.preview-text').waitFor();
    const fullHeight = await height();
    assert.ok(fullHeight > loadingHeight + 100, `the text makes the panel taller (${loadingHeight} → ${fullHeight})`);
    await followed(Math.max(0, 800 - fullHeight - 24 - 72));
  });

  test('a refused path shows the refusal in the error box', async () => {
    await open({ replies: { preview_file: (a) => { throw `Can't open a path that isn't in the index: ${a.path}`; } } });
    await show('preview', { hit: hit('/x/secret.txt', 'txt') });
    await page.locator('.preview-body .error-box').getByText("isn't in the index: /x/secret.txt").waitFor();
  });
});

describe('settings dialog', () => {
  test('a taken hotkey warns under its row with the chip still marked; Off hides the warning', async () => {
    await open();
    await show('settings');
    await page.getByRole('button', { name: 'Alt+Shift+F' }).click();
    await page.locator('.hotkey-error').waitFor();
    assert.equal(await page.getByRole('button', { name: 'Alt+Shift+F' }).getAttribute('aria-pressed'), 'true');
    assert.deepEqual(host.of('set_background_settings').at(-1), { keepInTray: true, hotkey: 'Alt+Shift+F', autostart: false });
    await page.locator('.hotkey-row').getByRole('button', { name: 'Off' }).click();
    await page.locator('.hotkey-error').waitFor({ state: 'detached' });
    assert.equal(host.of('set_background_settings').at(-1).hotkey, null);
  });

  // Answers that come late never move the form: the rows waiting for them keep their final size.
  for (const { held, frameFirst } of [
    { held: ['service_status'], frameFirst: false },
    { held: ['get_background_settings', 'service_status', 'get_excludes'], frameFirst: true },
  ]) {
    test(`late answers (${held.join(', ')}): the rows show in their final places and are filled in there`, async () => {
      const release = {};
      const replies = {};
      for (const name of held) {
        const gate = new Promise((r) => { release[name] = r; });
        replies[name] = async () => { await gate; return name === 'get_excludes'
          ? { hidden_system: true, include_all: false, folders: [], patterns: ['*.tmp'] } : baseReplies()[name](); };
      }
      await open({ replies });
      // The page's time stands still from here on, but for the steps the test makes.
      await page.clock.install();
      await page.clock.pauseAt(Date.now() + 1000);
      const label = '.excludes-row .settings-label';
      const patterns = 'textarea[aria-label="Name patterns to exclude"]';
      await recordPlaces(page, [label, patterns]);
      await show('settings');
      await until(() => ['get_background_settings', 'service_status', 'get_excludes'].every((c) => host.of(c).length === 1));
      assert.equal(await dialog('Settings').count(), 0, 'nothing shows during the short wait');
      await page.clock.runFor(300);
      if (frameFirst) {
        await page.getByRole('status', { name: 'Loading' }).waitFor();
        assert.equal(await page.locator(label).count(), 0);
        await page.clock.runFor(2000);
      }
      await page.locator(label).waitFor();
      const service = page.locator('.service-row .settings-stack > :first-child');
      assert.equal(await service.textContent(), 'Checking…');
      const hotkeys = page.locator('.hotkey-row button');
      if (held.includes('get_background_settings')) {
        assert.deepEqual(await hotkeys.evaluateAll((bs) => bs.map((b) => [b.disabled, b.getAttribute('aria-pressed')])),
                         Array(4).fill([true, 'false']));
        assert.equal(await page.locator(patterns).isDisabled(), true);
        release.get_background_settings();
        await page.getByRole('button', { name: 'Keep in tray', pressed: true }).waitFor();
        release.get_excludes();
        await page.waitForFunction((s) => document.querySelector(s)?.value === '*.tmp', patterns);
        assert.equal(await page.locator('.excludes-row input[type=checkbox]').first().isChecked(), true);
        assert.equal(await page.locator(patterns).isDisabled(), false);
      }
      release.service_status();
      await page.getByRole('button', { name: 'Install' }).waitFor();
      const places = await placesSeen(page);
      assert.equal(places.length, 1, `the form moved: ${JSON.stringify(places)}`);
    });
  }

  test('the service row installs, shows the outcome and asks the status again', async () => {
    let status = 'none';
    await open({ replies: { service_status: () => status, set_service_installed: (a) => { status = a.install ? 'ok' : 'none'; return null; } } });
    await show('settings');
    await page.getByRole('button', { name: 'Install' }).click();
    await page.getByText('Installed ✅').waitFor();
    assert.deepEqual(host.of('set_service_installed'), [{ install: true }]);
    assert.equal(host.of('service_status').length, 2);
    await page.locator('.service-row').getByRole('button', { name: 'Remove' }).waitFor();
  });

  test('exclusions: trimmed lines are sent; the outcome and a refusal show in the row; the text stays', async () => {
    let fail = false;
    await open({ replies: { set_excludes: () => { if (fail) throw 'Up to 200 entries'; return { removed: 1234, needs_reindex: true }; } } });
    await show('settings');
    await page.getByLabel('Folders to exclude').fill('  /a/b  \n\n   \n/c\n');
    await page.getByLabel('Name patterns to exclude').fill('*.tmp\n ~$* ');
    await page.locator('.excludes-row input[type=checkbox]').first().check();
    await page.locator('.excludes-save').click();
    await page.getByText('Saved — removed 1,234 items from the index. Reindex folders to apply the rest.').waitFor();
    assert.deepEqual(host.of('set_excludes'), [{ hiddenSystem: true, includeAll: false, folders: ['/a/b', '/c'], patterns: ['*.tmp', '~$*'] }]);
    assert.deepEqual(await calls('onCacheReset'), [[]]);
    assert.deepEqual(await calls('onSearchInvalidated'), [[]]);
    fail = true;
    await page.locator('.excludes-save').click();
    await page.locator('.excludes-outcome').getByText('Up to 200 entries').waitFor();
    assert.equal(await page.getByLabel('Folders to exclude').inputValue(), '  /a/b  \n\n   \n/c\n');
  });

  test('the network reset arms for 4 s, then disarms; armed, it resets, forgets the session and reloads', async () => {
    await open({ storage: {} });
    await page.clock.install();
    await show('settings');
    const chip = page.locator('.reset-network');
    await chip.click();
    await page.getByText('Click again to reset').waitFor();
    await page.clock.runFor(4100);
    await page.getByText('Disconnect all (delete logins)').waitFor();
    assert.deepEqual(host.of('reset_all_connections'), []);
    await chip.click();
    await chip.click();
    await page.waitForFunction(() => window.__host.calls.some(([c]) => c === 'reload'));
    assert.equal(host.of('reset_all_connections').length, 1);
    assert.deepEqual(host.of('nas_token_set'), [{ name: 'sorvik_nas_session_token', value: null }]);
    assert.deepEqual(await calls('onSetCacheScope'), [['']]);
  });

  test('server mode: the token goes to the secret store only; a blank token is sent as none; plain http warns', async () => {
    let enabled = false;
    const status = (url) => ({ enabled, url, indexed_count: enabled ? 1234 : null, server_version: enabled ? '2.1.0' : null });
    await open({ replies: {
      set_remote_mode: (a) => { if (a.args.url === 'http://bad') throw 'connection refused'; enabled = a.args.url != null; return status(a.args.url); },
      get_remote_mode: () => status(null),
    } });
    await show('settings');
    const url = page.getByLabel('Server address');
    const token = page.getByLabel('Auth token', { exact: true });
    await url.fill('   ');
    assert.equal(await page.locator('.server-apply').isDisabled(), true);
    await url.fill(' http://nas.local:8080 ');
    await token.fill(' tok-123 ');
    await page.locator('.plain-http-warning').waitFor();
    await page.locator('.server-apply').click();
    await page.getByText('Active — http://nas.local:8080 · Indexed 1,234 · Server v2.1.0').waitFor();
    assert.deepEqual(host.of('set_remote_mode').at(-1), { args: { url: 'http://nas.local:8080', token: 'tok-123' } });
    assert.equal(secrets.get('sorvik_remote_token'), 'tok-123');
    const stored = await page.evaluate(() => ({ ...localStorage }));
    assert.deepEqual(stored, { sorvik_remote_url: 'http://nas.local:8080' });
    await url.fill('http://bad');
    await page.locator('.server-apply').click();
    await page.getByText('❌ connection refused').waitFor();
    assert.equal(secrets.get('sorvik_remote_token'), 'tok-123');
    await url.fill('https://nas.local:8443');
    await token.fill('   ');
    assert.equal(await page.locator('.plain-http-warning').count(), 0);
    await page.locator('.server-apply').click();
    await page.getByText('Active — https://nas.local:8443', { exact: false }).waitFor();
    assert.deepEqual(host.of('set_remote_mode').at(-1), { args: { url: 'https://nas.local:8443', token: null } });
    assert.equal(secrets.has('sorvik_remote_token'), false);
    await page.locator('.server-disconnect').click();
    await page.getByText('Inactive (using local index)').waitFor();
    assert.deepEqual(await page.evaluate(() => ({ ...localStorage })), {});
  });
  test('admin mode widens the dialog and loads the usage statistics on request; a refusal shows in its box', async () => {
    let refuse = true;
    await open({ replies: { nas_admin_stats: () => {
      if (refuse) throw 'Admin only (403)';
      return { total_indexed: 12345, search_count_7d: 1200, search_count_30d: 4000,
               top_queries_7d: [{ query: 'budget', count: 42 }], top_users_7d: [],
               folder_content: [{ folder_id: 1, path: '/volume1/docs/reports', total: 3, with_content: 2 },
                                { folder_id: 2, path: 'empty', total: 0, with_content: 0 }] };
    } } });
    await show('settings');
    await page.locator('.admin-toggle').click();
    assert.equal(await page.locator('.settings-modal.is-wide').count(), 1);
    assert.deepEqual(host.of('nas_admin_stats'), []);
    await page.locator('.admin-load').click();
    await page.locator('.admin-view .error-box').getByText('Admin only (403)').waitFor();
    refuse = false;
    await page.locator('.admin-load').click();
    await page.locator('.stats-summary').getByText('12,345').waitFor();
    assert.equal(await page.getByText('No records').count(), 1);
    const rows = await page.locator('.stats-table').last().locator('tbody tr').allInnerTexts();
    assert.deepEqual(rows.map((r) => r.split('\t')), [['reports', '3', '2', '67%'], ['empty', '0', '0', '0%']]);
  });
});

describe('network-folder dialog', () => {
  test('a refused listing opens the share sign-in, which signs in and lists again', async () => {
    let signedIn = false;
    await open({ replies: {
      browse_smb: () => {
        if (!signedIn) throw 'Access is denied. If sign-in is required, log in via File Explorer first and retry.';
        return [{ path: '//nas.local/docs', accessible: true }, { path: '//nas.local/hr', accessible: false }];
      },
      smb_authenticate: () => { signedIn = true; return null; },
    } });
    await show('smb');
    await page.locator('.smb-address').fill('smb://bob:pw@nas.local/docs/2024');
    await page.locator('.list-shares').click();
    await dialog('Sign in to nas.local').waitFor();
    assert.deepEqual(host.of('browse_smb'), [{ host: 'nas.local' }]);
    assert.equal(await page.evaluate(() => localStorage.getItem('sorvik_smb_last_server')), 'nas.local');
    await page.locator('.share-user').fill('  bob ');
    await page.locator('.share-pass').fill('pw');
    await page.locator('.share-pass').press('Enter');
    await page.getByText('Shared folders on nas.local').waitFor();
    assert.deepEqual(host.of('smb_authenticate'), [{ host: 'nas.local', user: 'bob', pass: 'pw', remember: false, force: false }]);
    await page.getByRole('button', { name: /docs/ }).click();
    assert.equal(await page.getByRole('button', { name: /hr/ }).isDisabled(), true);
    // The picked share is connected (mounted) as one typed by name, not added by its address.
    assert.deepEqual(await calls('onSubmit'), [['smb://nas.local/docs']]);
    assert.deepEqual(await calls('onUseMount'), []);
  });

  test('a different-account refusal offers the forced sign-in', async () => {
    await open({ replies: {
      browse_smb: () => { throw 'logon failure'; },
      smb_authenticate: (a) => { if (!a.force) throw 'The host is connected with a different account.'; return null; },
    } });
    await show('smb');
    await page.locator('.smb-address').fill('nas');
    await page.locator('.smb-address').press('Enter');
    await page.locator('.share-user').fill('bob');
    await page.locator('.share-pass').fill('pw');
    await page.locator('.share-sign-in').click();
    await page.locator('.force-sign-in').click();
    await until(() => host.of('smb_authenticate').length === 2);
    assert.deepEqual(host.of('smb_authenticate').map((a) => a.force), [false, true]);
  });

  test('the share-name field connects a share, never a path below it', async () => {
    await open({ storage: { sorvik_smb_last_server: 'smb://nas.local/x' } });
    await show('smb');
    assert.equal(await page.locator('.smb-address').inputValue(), 'nas.local');
    await page.locator('.advanced-toggle').click();
    await page.locator('.share-name').fill('purchase/2024');
    await page.locator('.share-connect').click();
    await page.locator('.share-name-error').waitFor();
    await page.locator('.share-name').fill('/purchase');
    await page.locator('.share-connect').click();
    assert.deepEqual(await calls('onSubmit'), [['smb://nas.local/purchase']]);
  });

  test('NAS sign-in: rate limit wording, then the session token goes to the secret store and the share sign-in follows', async () => {
    let attempts = 0;
    await open({
      storage: { sorvik_remote_url: 'http://127.0.0.1:8080' },
      replies: {
        nas_login: (a) => {
          attempts++;
          if (attempts === 1) throw 'HTTP 429: 30초 후 다시 시도하세요';
          return { token: 'sess-1', user: a.args.user, nas_ip: '127.0.0.1', allowed_share_count: 3 };
        },
        smb_authenticate: () => null,
      },
    });
    await show('smb');
    await page.locator('.nas-entry').click();
    await page.locator('.plain-http-warning').waitFor();
    assert.equal(await page.getByText('Your password is sent only to the NAS server.').count(), 0);
    await page.locator('.nas-user').fill(' alice ');
    await page.locator('.nas-pass').fill('pw1');
    await page.locator('.nas-remember').check();
    await page.locator('.nas-sign-in').click();
    await page.getByText('Too many sign-in attempts. Try again in 30 seconds.').waitFor();
    await page.locator('.nas-sign-in').click();
    await page.getByText('alice, NAS-wide search is now on.').waitFor();
    assert.equal(secrets.get('sorvik_nas_session_token'), 'sess-1');
    assert.deepEqual(await page.evaluate(() => ({ ...localStorage })), { sorvik_remote_url: 'http://127.0.0.1:8080', sorvik_nas_user: 'alice' });
    assert.deepEqual(host.of('smb_authenticate'), [{ host: '127.0.0.1', user: 'alice', pass: 'pw1', remember: true, force: false }]);
    assert.equal((await calls('onServerLogin'))[0][0].user, 'alice');
  });

  test('mounted shares are polled every 10 s, never twice at once; × waits for the host, Escape does not', async () => {
    let release;
    await open({ replies: { list_network_mounts: () => new Promise((r) => { release = () => r([{ path: '//nas/docs', name: 'docs' }]); }) } });
    await page.clock.install();
    await show('smb');
    await page.getByText('Loading network connections from the system...').waitFor();
    await page.clock.runFor(25_000);
    assert.equal(host.of('list_network_mounts').length, 1);
    release();
    await page.getByRole('button', { name: /docs/ }).waitFor();
    await page.clock.runFor(10_000);
    await until(() => host.of('list_network_mounts').length === 2);
    await show('smb', { busy: true });
    await page.locator('.smb-modal .modal-close').click();
    assert.deepEqual(await calls('onClose'), []);
    await page.keyboard.press('Escape');
    await page.locator('.smb-modal').waitFor({ state: 'detached' });
  });

  test('without a stored server address there is no NAS-wide search', async () => {
    await open();
    await show('smb');
    await page.locator('.smb-address').waitFor();
    assert.equal(await page.locator('.nas-wide').count(), 0);
  });
});
