// Browser-test harness: starts the built sorvik in its headless shell with its own data folders,
// and Debian's Chromium through playwright-core (taken from ui/node_modules).
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(here, '..', 'ui', 'package.json'));
const { chromium } = require('playwright-core');

export const CHROMIUM = process.env.SORVIK_CHROMIUM || '/usr/bin/chromium';

// Starts `sorvik` headless; resolves when it printed its address. `wrap` is a command that
// runs it (the binary and its arguments follow the wrapper's own arguments).
export async function startSorvik({ args = [], env = {}, wrap = [] } = {}) {
  const binary = process.env.SORVIK_BINARY;
  if (!binary) throw new Error('SORVIK_BINARY is not set (e2e/run.sh sets it)');
  const home = mkdtempSync(join(tmpdir(), 'sorvik-e2e-'));
  const dirs = {
    HOME: home,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_CACHE_HOME: join(home, 'cache'),
    XDG_RUNTIME_DIR: join(home, 'run'),
  };
  for (const d of Object.values(dirs)) mkdirSync(d, { recursive: true, mode: 0o700 });
  const [program, ...programArgs] = [...wrap, binary, ...args];
  const child = spawn(program, programArgs, {
    env: { ...process.env, ...dirs, SORVIK_SHELL: 'headless', DISPLAY: '', WAYLAND_DISPLAY: '', ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const url = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`no address from sorvik within 20 s\n${stderr}`)), 20000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = /^Sorvik page: (http:\/\/127\.0\.0\.1:(\d+)\/#([0-9a-f]{32}))$/m.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(new Error(`sorvik ended (${code ?? signal}) before serving\n${stderr}`));
    });
  });
  const parsed = new URL(url);
  return {
    url,
    pid: child.pid,
    origin: parsed.origin,
    token: parsed.hash.slice(1),
    dataDir: join(dirs.XDG_DATA_HOME, 'app.sorvik'),
    home,
    stderr: () => stderr,
    // Ends sorvik the way a session does (SIGTERM: the close sequence) and cleans up.
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      const killer = setTimeout(() => child.kill('SIGKILL'), 10000);
      const result = await exited;
      clearTimeout(killer);
      rmSync(home, { recursive: true, force: true });
      return result;
    },
  };
}

// Chromium with a fresh profile (playwright makes a new user-data folder for each launch).
export function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
}

// The drive paths the running sorvik lists (fixed_drives and extra_drives).
export async function machineDrives(server) {
  const drives = [];
  for (const cmd of ['fixed_drives', 'extra_drives']) {
    const res = await fetch(`${server.origin}/ipc/${cmd}`, {
      method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Sorvik-Token': server.token }, body: '{}',
    });
    if (res.status !== 200) continue;
    for (const d of await res.json()) drives.push(typeof d === 'string' ? d : d.path);
  }
  return drives;
}

// A page of a fresh browser context that records security-policy violations and console errors.
// The drives this machine would offer are marked as answered, so no drive offer covers the page,
// unless the test wants the offers (`driveOffers: true`).
export async function openPage(browser, server, { locale = 'ko-KR', storage = {}, driveOffers = false } = {}) {
  if (!driveOffers) storage = { sorvik_drive_offers_done: JSON.stringify(await machineDrives(server)), ...storage };
  const context = await browser.newContext({ locale });
  const page = await context.newPage();
  const problems = [];
  page.on('console', (m) => {
    const text = m.text();
    // A refused command is an HTTP 400 the page handles; the browser logs it anyway.
    if (/^Failed to load resource: the server responded with a status of 400/.test(text)) return;
    if (m.type() === 'error' || /Content Security Policy/i.test(text)) problems.push(`console: ${text}`);
  });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  await page.addInitScript((entries) => {
    document.addEventListener('securitypolicyviolation', (e) => {
      (window.__violations ??= []).push(`${e.violatedDirective} ${e.blockedURI}`);
    });
    for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
  }, storage);
  return { context, page, problems };
}

// A fresh profile has no folders, so the page opens its locations panel for the first start;
// closes it (clicking beside it) so that a test can reach the rest of the window.
export async function closeFirstRunLocations(page) {
  const backdrop = page.locator('.filter-dropdown-backdrop');
  await backdrop.waitFor();
  await backdrop.click({ position: { x: 5, y: 5 } });
  await backdrop.waitFor({ state: 'detached' });
}
