// Browser tests of the dialogs against the real core: sorvik's headless shell inside a private
// D-Bus session with a keyring, and for one test a Samba server on 127.0.0.1:4450
// (with-services.sh), a NAS
// search server on 127.0.0.1, the shipped page for the settings and the dialogs' test page,
// whose commands go to the same sorvik, for the network-folder dialog.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { closeFirstRunLocations, launchBrowser, openPage, startSorvik } from './harness.mjs';
import { buildHarness, DialogHost, placesSeen, recordPlaces, startNasServer } from './dialogs-host.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const withServices = path.join(root, 'tests', 'fixtures', 'services', 'with-services.sh');

// sorvik under with-services.sh (with Samba when `smbd`); resolves with its page address and
// what the services answered. Samba is one per machine at a time, so only the test that needs
// it asks for it, and waits its turn.
// With `keyring` false, sorvik runs alone in a home of its own whose session bus does not
// exist, so the secret store cannot be reached.
function startCore({ smbd = false, keyring = true } = {}) {
  const script = 'echo "[services] smb=${SORVIK_TEST_SMB_HOST:-} skip=${SORVIK_TEST_SMB_SKIP:-} keyring=${SORVIK_TEST_KEYRING:-}" >&2; exec "$0"';
  const args = [...(smbd ? ['--smbd'] : []), 'sh', '-c', script, process.env.SORVIK_BINARY];
  const env = { ...process.env, SORVIK_SHELL: 'headless', DISPLAY: '', WAYLAND_DISPLAY: '', SORVIK_SERVICES_SESSION: '' };
  let home = null;
  if (!keyring) {
    home = fs.mkdtempSync(path.join(os.tmpdir(), 'sorvik-nokeyring-'));
    Object.assign(env, {
      HOME: home, XDG_DATA_HOME: path.join(home, 'data'), XDG_CONFIG_HOME: path.join(home, 'config'),
      XDG_CACHE_HOME: path.join(home, 'cache'), XDG_RUNTIME_DIR: home,
      DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(home, 'no-bus')}`,
    });
  }
  const child = keyring
    ? spawn(withServices, args, { env, stdio: ['ignore', 'pipe', 'pipe'], detached: true })
    : spawn('sh', ['-c', script, process.env.SORVIK_BINARY], { env, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const stop = async () => {
    try { process.kill(-child.pid, 'SIGTERM'); } catch { /* already gone */ }
    const killer = setTimeout(() => { try { process.kill(-child.pid, 'SIGKILL'); } catch { /* gone */ } }, 10000);
    await exited;
    clearTimeout(killer);
    if (home) fs.rmSync(home, { recursive: true, force: true });
  };
  return new Promise((resolve, reject) => {
    let out = '';
    const limit = smbd ? 360_000 : 60_000;
    const timer = setTimeout(() => {
      stop().then(() => reject(new Error(`no address from sorvik within ${limit / 1000} s\n${stderr}`)));
    }, limit);
    child.stdout.on('data', (d) => {
      out += d;
      const m = /^Sorvik page: (http:\/\/127\.0\.0\.1:\d+\/#([0-9a-f]{32}))$/m.exec(out);
      if (!m) return;
      clearTimeout(timer);
      const services = /\[services\] smb=(\S*) skip=(.*) keyring=(\S*)/.exec(stderr) ?? [];
      resolve({
        url: m[1],
        origin: new URL(m[1]).origin,
        token: m[2],
        smbHost: services[1] ?? '',
        smbSkip: services[2] ?? 'no report',
        stderr: () => stderr,
        stop,
      });
    });
    exited.then((code) => { clearTimeout(timer); reject(new Error(`sorvik ended (${code}) before serving\n${stderr}`)); });
  });
}

let core;
let nas;
let browser;
let dir;

async function ipc(cmd, args = {}, on = core) {
  const r = await fetch(`${on.origin}/ipc/${encodeURIComponent(cmd)}`, {
    method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Sorvik-Token': on.token }, body: JSON.stringify(args),
  });
  const value = JSON.parse(await r.text());
  if (r.status !== 200) throw new Error(`${cmd}: ${value}`);
  return value;
}

// The shipped page of the real core with its settings dialog open.
async function openSettings(on = core) {
  // The machine's drives count as answered, so no drive offer comes before the locations panel.
  const { context, page } = await openPage(browser, on, { locale: 'en-US' });
  await page.goto(on.url);
  await closeFirstRunLocations(page);
  await page.getByRole('button', { name: 'Settings' }).click();
  await page.getByRole('dialog', { name: 'Settings' }).waitFor();
  return { context, page };
}

before(async () => {
  dir = buildHarness();
  // One at a time, so that after() stops whatever did start when a later one fails.
  nas = await startNasServer();
  browser = await launchBrowser();
  core = await startCore();
});

after(async () => {
  await browser?.close();
  await core?.stop();
  await nas?.stop();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

describe('settings against the real core', () => {
  test('the first opening after a start shows the final layout: the form never moves and a click lands where aimed', async (t) => {
    const fresh = await startSorvik();
    t.after(() => fresh.stop());
    const { context, page } = await openPage(browser, fresh, { locale: 'en-US' });
    t.after(() => context.close());
    // A window tall enough to show the name-patterns box without scrolling the dialog.
    await page.setViewportSize({ width: 1280, height: 1000 });
    // Every command the dialog sends when it opens, and which of those sent after the click have
    // been answered.
    const opening = ['plugin:app|version', 'get_background_settings', 'service_status', 'get_excludes', 'nas_whoami', 'get_remote_mode'];
    const command = (r) => /^\/ipc\/(.+)$/.exec(new URL(r.url()).pathname)?.[1];
    const sent = new Set();
    const answered = new Set();
    let clicked = false;
    page.on('request', (r) => { if (clicked && command(r)) sent.add(r); });
    page.on('requestfinished', (r) => { if (sent.has(r)) answered.add(decodeURIComponent(command(r))); });
    await page.goto(fresh.url);
    await closeFirstRunLocations(page);
    const label = '.excludes-row .settings-label';
    const patterns = 'textarea[aria-label="Name patterns to exclude"]';
    await recordPlaces(page, [label, patterns]);
    clicked = true;
    await page.getByRole('button', { name: 'Settings' }).click();

    // Right after it shows, a click aimed at the name-patterns box, and typing.
    await page.locator(patterns).waitFor();
    const [[, firstTop]] = await placesSeen(page);
    const box = await page.locator(patterns).boundingBox();
    await page.mouse.click(box.x + box.width / 2, firstTop + 10);
    await page.keyboard.type('*.bak');

    for (let i = 0; i < 600 && !opening.every((c) => answered.has(c)); i++) await new Promise((r) => setTimeout(r, 100));
    assert.deepEqual(opening.filter((c) => !answered.has(c)), [], 'every opening command answered');
    await page.locator('.server-status').waitFor();
    await page.waitForFunction(() => !/Checking/.test(document.querySelector('.service-row .settings-stack > :first-child')?.textContent)
      && !document.querySelector('.hotkey-row button:disabled') && document.querySelector('.version-row')?.textContent.includes('v9'));
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

    const places = await placesSeen(page);
    assert.equal(places.length, 1, `the form moved after the dialog showed: ${JSON.stringify(places)}`);
    assert.equal(await page.evaluate((s) => document.activeElement === document.querySelector(s), patterns), true);
    assert.equal(await page.locator(patterns).inputValue(), '*.bak');
    assert.equal(await page.locator('.excludes-row input[type=checkbox]').first().isChecked(), false);
  });

  test('exclusions round trip: trimmed lines are kept, the 200-entry limit is refused and the form keeps its text', async () => {
    const { context, page } = await openSettings();
    await page.getByLabel('Folders to exclude').fill('  /srv/a  \n\n   \n/srv/b\n');
    await page.getByLabel('Name patterns to exclude').fill('*.tmp\n');
    await page.locator('.excludes-save').click();
    await page.getByText('Saved — removed 0 items from the index.').waitFor();
    await page.locator('.settings-modal .modal-close').click();
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.waitForFunction(() => document.querySelector('textarea[aria-label="Folders to exclude"]')?.value === '/srv/a\n/srv/b');
    assert.equal(await page.getByLabel('Name patterns to exclude').inputValue(), '*.tmp');

    const many = Array.from({ length: 201 }, (_, i) => `/srv/f${i}`).join('\n');
    await page.getByLabel('Folders to exclude').fill(many);
    await page.locator('.excludes-save').click();
    await page.locator('.excludes-outcome').getByText('Up to 200 entries').waitFor();
    assert.equal(await page.getByLabel('Folders to exclude').inputValue(), many);
    assert.deepEqual((await ipc('get_excludes')).folders, ['/srv/a', '/srv/b']);
    await context.close();
  });

  test('server mode: apply keeps the token in the keyring only, reopening reads it back, disconnect removes it', async () => {
    const { context, page } = await openSettings();
    await page.getByLabel('Server address').fill(nas.url);
    await page.getByLabel('Auth token', { exact: true }).fill('api-secret');
    await page.locator('.plain-http-warning').waitFor();
    await page.locator('.server-apply').click();
    await page.getByText(`Active — ${nas.url} · Indexed 1,234 · Server v2.1.0`).waitFor();
    assert.ok(nas.seen.some((r) => r.path === '/api/search' && r.headers.authorization === 'Bearer api-secret'));
    assert.equal(await ipc('nas_token_get', { name: 'sorvik_remote_token' }), 'api-secret');
    const storage = await page.evaluate(() => JSON.stringify({ ...localStorage }));
    assert.doesNotMatch(storage, /api-secret/);
    assert.match(storage, /sorvik_remote_url/);

    await page.locator('.settings-modal .modal-close').click();
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.waitForFunction(() => document.querySelector('.server-token')?.value === 'api-secret');
    await page.locator('.server-disconnect').click();
    await page.getByText('Inactive (using local index)').waitFor();
    assert.equal(await ipc('nas_token_get', { name: 'sorvik_remote_token' }), null);
    assert.equal(await page.evaluate(() => localStorage.getItem('sorvik_remote_url')), null);
    await context.close();
  });
});

describe('About against the real core', () => {
  test('the licence list names the libraries the program links, from the build', async () => {
    const { context, page } = await openSettings();
    await page.getByText('About · open source licenses').click();
    await page.getByRole('button', { name: 'Open source licenses', exact: true }).click();
    await page.locator('.about-licenses').waitFor();
    const text = await page.locator('.about-licenses').textContent();
    for (const name of ['React, React DOM —', 'Brotli —', 'keybinder —', 'Ayatana AppIndicator —', 'libsmbclient (Samba) —']) {
      assert.ok(text.includes(name), `${name} is listed`);
    }
    assert.ok(!text.includes('cpp-httplib'), 'a library only the tests use is not listed');
    await context.close();
  });
});

describe('settings with a secret store that cannot be written', () => {
  test('server mode: apply says the token was not kept, leaves server mode off and saves nothing', async (t) => {
    const bare = await startCore({ keyring: false });
    t.after(() => bare.stop());
    const { context, page } = await openSettings(bare);
    await page.getByLabel('Server address').fill(nas.url);
    await page.getByLabel('Auth token', { exact: true }).fill('api-secret');
    await page.locator('.server-apply').click();
    await page.locator('.server-error').getByText("Couldn't save the token in the secret store, so server mode is off: ").waitFor();
    await page.getByText('Inactive (using local index)').waitFor();
    assert.equal(await page.getByText('Active —').count(), 0);
    assert.equal(await page.evaluate(() => localStorage.getItem('sorvik_remote_url')), null);
    assert.equal((await ipc('get_remote_mode', {}, bare)).enabled, false);
    // The next start restores nothing: no address was saved.
    await page.reload();
    await closeFirstRunLocations(page);
    assert.equal((await ipc('get_remote_mode', {}, bare)).enabled, false);
    await context.close();
  });
});

describe('network-folder dialog against the real core', () => {
  async function openSmb(storage = {}, on = core) {
    const host = new DialogHost(dir, { forward: { origin: on.origin, token: on.token } });
    await host.start();
    const context = await browser.newContext({ locale: 'en-US' });
    const page = await context.newPage();
    await page.addInitScript((entries) => {
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
    }, storage);
    await page.goto(host.url);
    await page.waitForFunction(() => window.__host);
    await page.evaluate(() => window.__host.show('smb'));
    return { host, context, page };
  }

  test('NAS sign-in against the test server: the session token lands in the keyring and who-am-I answers', async () => {
    await ipc('set_remote_mode', { args: { url: nas.url, token: 'api-secret' } });
    const { host, context, page } = await openSmb({ sorvik_remote_url: nas.url });
    await page.locator('.nas-entry').click();
    await page.locator('.nas-user').fill('alice');
    await page.locator('.nas-pass').fill('wrong');
    await page.locator('.nas-sign-in').click();
    await page.locator('.nas-error').waitFor();
    await page.locator('.nas-pass').fill('pw1');
    await page.locator('.nas-sign-in').click();
    await page.getByText('alice, NAS-wide search is now on.').waitFor();
    assert.equal(await ipc('nas_token_get', { name: 'sorvik_nas_session_token' }), 'session-alice');
    assert.deepEqual(await ipc('nas_whoami'), { user: 'alice', nas_ip: '127.0.0.1', allowed_share_count: 3 });
    assert.doesNotMatch(await page.evaluate(() => JSON.stringify({ ...localStorage })), /session-alice|pw1/);
    await context.close();
    await host.stop();
    await ipc('set_remote_mode', { args: { url: null, token: null } });
  });

  test('Samba: an anonymous listing asks for sign-in; after it the shares show with their access', async (t) => {
    const smbCore = await startCore({ smbd: true });
    t.after(() => smbCore.stop());
    if (!smbCore.smbHost) {
      t.skip(`no Samba server: ${smbCore.smbSkip}`);
      return;
    }
    const { host, context, page } = await openSmb({}, smbCore);
    await page.locator('.smb-address').fill(`smb://${smbCore.smbHost}/public/sub`);
    await page.locator('.list-shares').click();
    await page.getByRole('dialog', { name: `Sign in to ${smbCore.smbHost}` }).waitFor();
    await page.locator('.share-user').fill('sorviktest');
    await page.locator('.share-pass').fill('Sorvik-Test-1');
    await page.locator('.share-sign-in').click();
    await page.getByText(`Shared folders on ${smbCore.smbHost}`).waitFor();
    assert.equal(await page.getByRole('button', { name: /public/ }).isDisabled(), false);
    assert.equal(await page.getByRole('button', { name: /private/ }).isDisabled(), true);
    assert.equal(await page.locator('.share-btn').count(), 2);
    // "+ Add folder" connects the share by its "smb://" address, as the share-name field does.
    await page.getByRole('button', { name: /public/ }).click();
    const submitted = await page.evaluate(() => window.__host.calls.filter(([c]) => c === 'onSubmit').map(([, a]) => a));
    assert.deepEqual(submitted, [[`smb://${smbCore.smbHost}/public`]]);
    await context.close();
    await host.stop();
  });
});
