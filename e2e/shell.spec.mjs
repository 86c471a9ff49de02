// The page frame in Chromium against the real headless shell: splash and main component, the
// language choice, the security policy, the command bridge and its refusals, and events.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import http from 'node:http';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { closeFirstRunLocations, launchBrowser, openPage, startSorvik } from './harness.mjs';

let server;
let browser;

before(async () => {
  browser = await launchBrowser();
  server = await startSorvik();
});

after(async () => {
  await browser?.close();
  const ended = await server?.stop();
  if (ended) assert.equal(ended.code, 0, `sorvik ended with ${ended.code ?? ended.signal}\n${server.stderr()}`);
});

async function loadMain(options) {
  const opened = await openPage(browser, server, options);
  await opened.page.goto(server.url);
  await opened.page.waitForSelector('.app-root');
  return opened;
}

const invoke = (page, cmd, args = {}) =>
  page.evaluate(([c, a]) => window.__SORVIK__.invoke(c, a).then(
    (value) => ({ ok: true, value }),
    (error) => (typeof error === 'object' && 'kind' in error ? { ok: false, error: error.message, kind: error.kind }
                                                                : { ok: false, error: String(error) })), [cmd, args]);

describe('page frame', () => {
  test('the splash shows until the main component first renders', async () => {
    const { page, context, problems } = await openPage(browser, server);
    let release;
    const held = new Promise((r) => { release = r; });
    await page.route(/\/assets\/index-[^/]+\.js$/, async (route) => {
      await held;
      await route.continue();
    });
    // The main module is held back, so the document never finishes loading until released.
    await page.goto(server.url, { waitUntil: 'commit' });
    const splash = page.locator('#qx-splash');
    await splash.waitFor();
    assert.equal(await splash.getAttribute('role'), 'status');
    assert.equal(await splash.getAttribute('aria-label'), '앱 로딩 중');
    assert.equal(await page.locator('.qx-splash-name').textContent(), 'Sorvik');
    assert.ok(await splash.isVisible());
    release();
    await page.waitForSelector('.app-root');
    assert.equal(await page.locator('#qx-splash').count(), 0);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('the language follows the stored choice, else the web view', async () => {
    const cases = [
      { locale: 'ko-KR', lang: 'ko', settings: '설정' },
      { locale: 'ja-JP', lang: 'ja', settings: '設定' },
      { locale: 'en-US', lang: 'en', settings: 'Settings' },
      { locale: 'de-DE', lang: 'en', settings: 'Settings' },
      { locale: 'ko-KR', storage: { sorvik_lang: 'ja' }, lang: 'ja', settings: '設定' },
      { locale: 'ja-JP', storage: { sorvik_lang: 'fr' }, lang: 'ja', settings: '設定' },
    ];
    for (const c of cases) {
      const { page, context } = await loadMain({ locale: c.locale, storage: c.storage });
      const label = `${c.locale} ${JSON.stringify(c.storage ?? {})}`;
      assert.equal(await page.evaluate(() => document.documentElement.lang), c.lang, label);
      assert.equal(await page.locator('.topbar-icon[title]').last().getAttribute('title'), c.settings, label);
      // The page told the native side, which keeps the code in its "lang" file.
      let written = '';
      for (let i = 0; i < 50 && written !== c.lang; i++) {
        try {
          written = readFileSync(join(server.dataDir, 'lang'), 'utf8');
        } catch {
          written = '';
        }
        if (written !== c.lang) await new Promise((r) => setTimeout(r, 100));
      }
      assert.equal(written, c.lang, `${label}: lang file`);
      await context.close();
    }
  });

  test('no security-policy violation while the page and a dialog module load', async () => {
    const { page, context, problems } = await loadMain({ locale: 'en-US' });
    await closeFirstRunLocations(page);
    await page.locator('button[aria-label="Settings"]').click();
    await page.getByRole('button', { name: 'English' }).waitFor();
    await page.locator('.modal-backdrop').click({ position: { x: 5, y: 5 } });
    await page.waitForSelector('.modal', { state: 'detached' });
    assert.deepEqual(await page.evaluate(() => window.__violations ?? []), []);
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe('command bridge', () => {
  test('native and plug-in commands answer; refusals carry the shell texts', async () => {
    const { page, context } = await loadMain({ locale: 'en-US' });
    const elevated = await invoke(page, 'is_elevated');
    assert.equal(elevated.ok, true);
    assert.equal(typeof elevated.value, 'boolean');
    assert.deepEqual(await invoke(page, 'plugin:app|version'), { ok: true, value: '9.34.5' });
    await page.waitForFunction(() => document.querySelector('.app-footer .about-version')?.textContent === 'v9.34.5');
    assert.deepEqual(await invoke(page, 'no_such_command'),
                     { ok: false, error: 'Command no_such_command not found', kind: 'shell' });
    assert.deepEqual(await invoke(page, 'plugin:window|set_size', { value: { width: 1, height: 1 } }),
                     { ok: false, error: 'Command plugin:window|set_size not allowed by ACL', kind: 'shell' });
    assert.deepEqual(await invoke(page, 'plugin:autostart|enable'),
                     { ok: false, error: 'Command plugin:autostart|enable not allowed by ACL', kind: 'shell' });
    // A command's own failure carries its kind beside the unchanged text.
    assert.deepEqual(await invoke(page, 'add_folder', { path: '  ' }), { ok: false, error: 'Empty path', kind: 'msg' });
    await context.close();
  });

  test('an emitted event reaches a listen handler until it stops listening', async () => {
    const { page, context } = await loadMain({ locale: 'en-US' });
    const got = await page.evaluate(async () => {
      const seen = [];
      const stop = await window.__SORVIK__.listen('e2e-ping', (p) => seen.push(p));
      await window.__SORVIK__.invoke('plugin:event|emit', { event: 'e2e-ping', payload: { n: 1, text: '색인' } });
      for (let i = 0; i < 100 && seen.length === 0; i++) await new Promise((r) => setTimeout(r, 20));
      stop();
      await new Promise((r) => setTimeout(r, 50));
      await window.__SORVIK__.invoke('plugin:event|emit', { event: 'e2e-ping', payload: { n: 2 } });
      await new Promise((r) => setTimeout(r, 200));
      return seen;
    });
    assert.deepEqual(got, [{ n: 1, text: '색인' }]);
    await context.close();
  });

  test('requests without the token, or from another host, are refused', async () => {
    const { page, context } = await loadMain({ locale: 'en-US' });
    const statuses = await page.evaluate(async (token) => {
      const post = (headers) => fetch('/ipc/is_elevated', { method: 'POST', headers, body: '{}' }).then((r) => r.status);
      return {
        none: await post({}),
        wrong: await post({ 'X-Sorvik-Token': '0'.repeat(32) }),
        right: await post({ 'X-Sorvik-Token': token }),
        events: await fetch('/events').then((r) => r.status),
      };
    }, server.token);
    assert.deepEqual(statuses, { none: 403, wrong: 403, right: 200, events: 403 });
    await context.close();
    // Outside the browser: a foreign Host (a rebinding name) is refused even with the token.
    const status = await new Promise((resolve, reject) => {
      const { port } = new URL(server.origin);
      const req = http.get({ host: '127.0.0.1', port, path: `/window?token=${server.token}`,
                             headers: { Host: `sorvik.example:${port}` } }, (res) => {
        res.resume();
        resolve(res.statusCode);
      });
      req.on('error', reject);
    });
    assert.equal(status, 403);
  });
});
