// A drive added the way a user adds it at a first start: with no folder registered yet, a
// loop-mounted ext4 volume is offered by the page's drive-offer dialog against the real core,
// with the label and size the core reports, added with "Add", and a file on it is
// then found by name. The user's home lies on that volume, so it is the one drive that starts
// ticked; "/" (when offered) starts unticked and is not added. The locations panel opens once
// the offer is answered. The volume is mounted in a mount namespace of sorvik's own, so that no
// other program of this machine sees it come and go. Needs root; skips itself elsewhere.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { closeSync, existsSync, ftruncateSync, mkdirSync, mkdtempSync, openSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, machineDrives, openPage, startSorvik } from './harness.mjs';

let scratch;
let mountPoint;
let skipWhy = '';
let server;
let browser;

const run = (cmd, args) => execFileSync(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], timeout: 60_000 });

before(async () => {
  if (process.getuid?.() !== 0) {
    skipWhy = 'mounting a loop volume needs root';
    return;
  }
  scratch = mkdtempSync(join(tmpdir(), 'sorvik-drive-'));
  // The volume's files, copied into it when it is made.
  const content = join(scratch, 'content');
  mkdirSync(join(content, 'projects', 'q3'), { recursive: true });
  mkdirSync(join(content, 'home'));
  writeFileSync(join(content, 'projects', 'q3', 'quarterly-forecast.ods'), 'x');
  const image = join(scratch, 'volume.img');
  const fd = openSync(image, 'w');
  ftruncateSync(fd, 32 << 20);
  closeSync(fd);
  mountPoint = join(scratch, 'mnt', 'data');
  mkdirSync(mountPoint, { recursive: true });
  try {
    run('mkfs.ext4', ['-q', '-F', '-L', 'Projects', '-d', content, image]);
    run('unshare', ['--mount', '--propagation', 'private', 'true']);
  } catch (e) {
    skipWhy = `cannot make a volume or a mount namespace here: ${e.message}`;
    return;
  }
  const mountThenRun = `mount -o loop '${image}' '${mountPoint}' && exec "$0" "$@"`;
  [server, browser] = await Promise.all([
    startSorvik({
      env: { HOME: join(mountPoint, 'home') },
      wrap: ['unshare', '--mount', '--propagation', 'private', 'sh', '-c', mountThenRun],
    }),
    launchBrowser(),
  ]);
});

after(async () => {
  await browser?.close();
  await server?.stop();  // the namespace, and the mount with it, ends with sorvik
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

test('at a first start a drive is offered with its label, added, and found by name', async (t) => {
  if (skipWhy) return t.skip(skipWhy);
  const drive = `${mountPoint}/`;
  // Every other drive of this machine counts as answered; "/" and the new volume are offered.
  const others = (await machineDrives(server)).filter((p) => p !== drive && p !== '/');
  const { context, page, problems } = await openPage(browser, server, {
    locale: 'en-US', driveOffers: true, storage: { sorvik_drive_offers_done: JSON.stringify(others) },
  });
  try {
    const invoke = (cmd, args = {}) => page.evaluate(([c, a]) => window.__SORVIK__.invoke(c, a), [cmd, args]);
    const idle = async () => {
      await page.waitForFunction(() => window.__SORVIK__.invoke('is_indexing').then((id) => id === null), null,
        { timeout: 60_000, polling: 200 });
    };
    await page.goto(server.url);
    await page.locator('.search-input').waitFor();
    assert.deepEqual(await invoke('list_folders'), [], 'a first start: no folder registered');

    const dialog = page.getByRole('dialog', { name: 'New drives found' });
    await dialog.waitFor({ timeout: 30_000 });
    // The offer comes first; the locations panel waits for its answer.
    assert.equal(await page.locator('.location-popover').count(), 0);
    const rows = dialog.locator('.drive-offer-row');
    const ticks = {};
    for (const row of await rows.all()) {
      ticks[await row.locator('.drive-offer-path').innerText()] = await row.locator('input').isChecked();
    }
    // The row shows what the core tells of the volume: its label (where the system names it)
    // and its size in the page's units (where known).
    const listed = (await invoke('extra_drives')).find((d) => d.path === drive);
    assert.ok(listed, 'the core lists the volume');
    const title = listed.label ? `${drive} (${listed.label})` : drive;
    assert.equal(ticks[title], true, `the home volume starts ticked: ${JSON.stringify(ticks)}`);
    if ('/' in ticks) assert.equal(ticks['/'], false, '"/" does not hold the home folder here');
    const details = await rows.filter({ hasText: title }).locator('.drive-offer-kind').innerText();
    if (listed.size > 0) assert.match(details, /^Drive · \d+\.\d MB$/);
    else assert.equal(details, 'Drive');
    const added = page.waitForResponse((r) => r.url().includes('/ipc/add_folder'));
    await dialog.getByRole('button', { name: 'Add' }).click();
    const reply = await added;
    assert.deepEqual(JSON.parse(reply.request().postData()), { path: drive });
    assert.equal(reply.status(), 200, await reply.text());
    await dialog.waitFor({ state: 'detached' });
    await page.locator('.location-popover').waitFor();
    await idle();

    const folders = await invoke('list_folders');
    const entry = folders.find((f) => f.path === drive);
    assert.ok(entry, `registered in its drive form: ${JSON.stringify(folders)}`);
    assert.ok(!folders.some((f) => f.path === '/'), 'the unticked "/" was not added');
    // The drive's job may start a moment after the reply, so "not indexing" alone proves nothing
    // yet: wait for its store file with a deadline.
    const storeFile = join(server.dataDir, 'names', `${entry.id}.names`);
    for (const until = Date.now() + 30_000; !existsSync(storeFile) && Date.now() < until;) {
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.ok(existsSync(storeFile), 'the drive has a name store');

    await page.keyboard.press('Escape');
    await page.locator('.location-popover').waitFor({ state: 'detached' });
    await page.locator('.search-input').fill('quarterly');
    const name = page.locator('.result-row .result-name', { hasText: 'quarterly-forecast.ods' });
    await name.waitFor({ timeout: 10_000 });
    // The drive's note under it in the locations panel.
    await page.locator('.location-btn').click();
    const wrap = page.locator('.folder-wrap', { has: page.locator(`.folder-item[title^="${drive}"]`) });
    await wrap.locator('.folder-note', { hasText: 'Only names, sizes and dates are searched here.' }).waitFor();
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});
