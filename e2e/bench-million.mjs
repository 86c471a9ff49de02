// End-to-end benchmark at a million files, run by `make bench` and never by `make test`:
// generates a tree of empty files in a temporary folder, starts the built sorvik in its
// headless shell, registers the tree and waits for the job, reads the resident memory after
// it, then times the page's own requests (the first page of 300 and the count) for short and
// longer queries in modes all and title, with plocate over the same tree as the baseline when
// it is installed, and keystroke to painted rows in Chromium. Every count is compared with a
// brute-force count over the generated names, and every first page with the same rule, so a
// fast wrong answer fails the run.
// Usage: node e2e/bench-million.mjs BUILD_DIR [FILES]     (FILES: 1,000,000 unless given)
import { execFileSync, spawnSync } from 'node:child_process';
import { closeSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { performance } from 'node:perf_hooks';

const build = process.argv[2] ?? 'build';
const FILES = Number(process.argv[3] ?? process.env.SORVIK_BENCH_FILES ?? 1_000_000);
const REPEAT = 15;
process.env.SORVIK_BINARY ??= resolve(build, 'sorvik');
const { launchBrowser, openPage, startSorvik } = await import('./harness.mjs');

// ---- the tree ------------------------------------------------------------------------------

// Names shaped like a user's documents: one to three words joined by "_", "-" or " " (some
// Korean), often a number, one of a dozen extensions; about one entry in 50 a folder.
const WORDS = ['report', 'budget', 'invoice', 'photo', 'backup', 'project', 'draft', 'notes', 'summary', 'data',
  'setup', 'index', 'build', 'archive', 'plan', 'meeting', 'travel', 'review', 'design', 'server', 'final',
  '보고서', '회의록', '자료', '예산', '계획'];
const EXTS = ['txt', 'pdf', 'jpg', 'docx', 'xlsx', 'hwp', 'zip', 'log', 'png', 'csv', 'md', 'mp3'];
const SEPS = ['_', '-', ' '];

function random(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

/** Writes the tree under root; returns every entry (path, name, title, ext, isDir). */
function generateTree(root, files) {
  const r = random(42);
  const pick = (a) => a[Math.floor(r() * a.length)];
  const entries = [];
  const seen = new Set();
  const dirs = [root];
  while (entries.length < files) {
    // Parents among the last 2,000 folders, so the tree has depth and wide folders.
    const parent = dirs[dirs.length - 1 - Math.floor(r() * Math.min(dirs.length, 2000))];
    const sep = pick(SEPS);
    let stem = Array.from({ length: 1 + Math.floor(r() * 3) }, () => pick(WORDS)).join(sep);
    const isDir = dirs.length < 50 || r() < 0.02;
    // Folders always carry a number: a folder named like a built-in skipped one ("build",
    // "backup") would leave its subtree out of the index by design.
    if (isDir || r() < 0.8) stem += sep + Math.floor(r() * 100000);
    const ext = isDir ? '' : pick(EXTS);
    const name = isDir ? stem : `${stem}.${ext}`;
    const path = `${parent}/${name}`;
    if (seen.has(path)) continue;
    seen.add(path);
    if (isDir) {
      mkdirSync(path);
      dirs.push(path);
    } else {
      closeSync(openSync(path, 'w'));
    }
    entries.push({ path, name, title: isDir ? name : stem, ext, isDir });
  }
  return entries;
}

// ---- what a query must find (the brute force) ------------------------------------------------

const likeRegex = (pattern) =>
  new RegExp(`^${pattern.replace(/[.*+^${}()|[\]\\]/g, '\\$&').replace(/%/g, '.*').replace(/_/g, '.')}$`, 'is');

/** The rule a documents row must meet for a query in a mode (the tree's files are empty). */
function rule(query, mode) {
  if (mode === 'title') {
    const re = likeRegex(`%${query.replace(/\?/g, '_')}%`);
    return (e) => re.test(e.path);
  }
  if (query.startsWith('ext:')) return (e) => !e.isDir && e.ext === query.slice(4);
  if (query.includes('%')) {
    const re = likeRegex(`%${query}%`);
    return (e) => re.test(e.name);
  }
  // Any word of one script, one letter included: the titles that hold it, as the name stores
  // find names.
  return (e) => e.title.toLowerCase().includes(query);
}

// ---- figures -------------------------------------------------------------------------------

const quantile = (v, q) => {
  const s = [...v].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil(q * s.length) - 1)];
};
const ms = (x) => (x >= 100 ? x.toFixed(0) : x.toFixed(1));
const row = (cells) => console.log(`| ${cells.join(' | ')} |`);

function residentMiB(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = (key) => Number(new RegExp(`^${key}:\\s+(\\d+)`, 'm').exec(status)?.[1] ?? 0);
  return { rss: kb('VmRSS') / 1024, anon: kb('RssAnon') / 1024, file: kb('RssFile') / 1024, peak: kb('VmHWM') / 1024 };
}

// ---- the run -------------------------------------------------------------------------------

const QUERIES = ['r', 're', 'report', '보고', 'ext:pdf', 're%t'];
const MODES = ['all', 'title'];
const failures = [];

const home = mkdtempSync(join(tmpdir(), 'sorvik-bench-million-'));
const root = join(home, 'tree');
mkdirSync(root);
let server;
let browser;
try {
  let t = performance.now();
  const entries = generateTree(root, FILES);
  console.log(`tree: ${entries.length} entries in ${((performance.now() - t) / 1000).toFixed(1)} s`);

  server = await startSorvik();
  const invoke = async (cmd, args = {}, tries = 3) => {
    let response;
    try {
      response = await fetch(`${server.origin}/ipc/${cmd}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Sorvik-Token': server.token },
        body: JSON.stringify(args),
      });
    } catch (e) {
      // A kept-alive connection the shell has just closed: ask again on a new one.
      if (tries > 1) return invoke(cmd, args, tries - 1);
      throw new Error(`${cmd}: ${e.cause?.message ?? e.message}\n${server.stderr().slice(-2000)}`);
    }
    const text = await response.text();
    if (response.status !== 200) throw new Error(`${cmd}: ${response.status} ${text}`);
    return JSON.parse(text);
  };
  const before = residentMiB(server.pid);
  t = performance.now();
  await invoke('add_folder', { path: root });
  while ((await invoke('is_indexing')) !== null) await new Promise((res) => setTimeout(res, 500));
  const indexSeconds = (performance.now() - t) / 1000;
  await new Promise((res) => setTimeout(res, 3000));
  const after = residentMiB(server.pid);
  console.log(`\nindexing: ${indexSeconds.toFixed(0)} s; resident before ${ms(before.rss)} MiB, after the job ` +
    `${ms(after.rss)} MiB (anonymous ${ms(after.anon)}, file ${ms(after.file)}), peak ${ms(after.peak)} MiB`);

  // The core's own time of the last search, from its "[search] ... took=N ms" line.
  const coreTook = () => {
    const lines = server.stderr().match(/^\[search\] .* took=(\d+)ms$/gm) ?? [];
    return Number(/took=(\d+)ms/.exec(lines.at(-1) ?? '')?.[1] ?? NaN);
  };

  const hasPlocate = spawnSync('which', ['plocate']).status === 0 && spawnSync('which', ['updatedb']).status === 0;
  const plocateDb = join(home, 'plocate.db');
  if (hasPlocate) {
    t = performance.now();
    execFileSync('updatedb', ['-l', '0', '-U', root, '-o', plocateDb]);
    console.log(`plocate: updatedb ${((performance.now() - t) / 1000).toFixed(1)} s`);
  } else {
    console.log('plocate is not installed (apt-get install plocate): its column is left empty');
  }

  console.log('\nms, p50 / p95 of 15; "core" is the search command inside the process, "round trip" adds the bridge');
  row(['query', 'mode', 'matches', 'first page: core', 'first page: round trip', 'count: round trip', 'plocate -l 300 (with process start)']);
  row(['---', '---', '---', '---', '---', '---', '---']);
  for (const query of QUERIES) {
    for (const mode of MODES) {
      const args = { query, mode, sort: 'relevance', limit: 300, offset: 0 };
      const core = [];
      const trip = [];
      let page = [];
      for (let k = 0; k < REPEAT; k++) {
        t = performance.now();
        page = await invoke('search', { args });
        trip.push(performance.now() - t);
        core.push(coreTook());
      }
      const counts = [];
      let total = 0;
      for (let k = 0; k < 5; k++) {
        t = performance.now();
        total = await invoke('search_count', { args });
        counts.push(performance.now() - t);
      }
      const test = rule(query, mode);
      const want = entries.reduce((n, e) => n + (test(e) ? 1 : 0), 0);
      if (total !== want) failures.push(`${query} (${mode}): count ${total}, brute force ${want}`);
      if (page.length !== Math.min(300, want)) failures.push(`${query} (${mode}): page of ${page.length}, want ${Math.min(300, want)}`);
      const byPath = new Map(entries.map((e) => [e.path, e]));
      const wrong = page.filter((h) => !byPath.has(h.path) || !test(byPath.get(h.path)));
      if (wrong.length) failures.push(`${query} (${mode}): ${wrong.length} rows break the rule, e.g. ${wrong[0].path}`);
      let plocate = '';
      if (hasPlocate && mode === 'title' && !query.startsWith('ext:')) {
        const times = [];
        for (let k = 0; k < REPEAT; k++) {
          t = performance.now();
          spawnSync('plocate', ['-d', plocateDb, '-i', '-l', '300', query.replace(/%/g, '*')]);
          times.push(performance.now() - t);
        }
        plocate = `${ms(quantile(times, 0.5))} / ${ms(quantile(times, 0.95))}`;
      }
      row([query, mode, String(want), `${ms(quantile(core, 0.5))} / ${ms(quantile(core, 0.95))}`,
        `${ms(quantile(trip, 0.5))} / ${ms(quantile(trip, 0.95))}`,
        `${ms(quantile(counts, 0.5))} / ${ms(quantile(counts, 0.95))}`, plocate]);
    }
  }

  // Keystroke to painted rows: the last letter is pressed in the real page; the clock stops at
  // the second animation frame after rows of that query are in the list.
  browser = await launchBrowser();
  const { page } = await openPage(browser, server, { locale: 'en-US' });
  await page.addInitScript(() => {
    const original = window.fetch;
    window.__searches = [];
    window.fetch = async (input, init) => {
      const url = String(input);
      if (!url.endsWith('/ipc/search')) return original(input, init);
      const record = { sent: performance.now(), answered: 0 };
      window.__searches.push(record);
      const response = await original(input, init);
      await response.clone().text();
      record.answered = performance.now();
      return response;
    };
  });
  if (process.env.SORVIK_BENCH_DEBUG) {
    page.on('requestfinished', (r) => {
      const tm = r.timing();
      console.log(`  ${r.url().replace(server.origin, '').slice(0, 40)} ${(tm.responseEnd).toFixed(0)} ms`);
    });
  }
  await page.goto(server.url);
  const input = page.locator('.search-input');
  await input.waitFor();
  console.log('\nkeystroke to painted rows in Chromium, ms, p50 / p95 of 8 (the page waits 150 ms, or 100 ms from three characters, before it sends)');
  row(['query', 'keystroke to paint', 'request sent to answer', 'answer to paint']);
  row(['---', '---', '---', '---']);
  const typed = ['re', 'report', '보고'];
  const figures = new Map(typed.map((q) => [q, { total: [], trip: [], render: [] }]));
  // The queries take turns, each step at least 2 s long: a first page asked again within 5 s
  // would come from the page's cache, and a connection idle for 5 s is closed by the shell.
  for (let k = 0; k < 8; k++) {
    for (const query of typed) {
      const began = Date.now();
      await input.fill([...query].slice(0, -1).join(''));
      await page.waitForTimeout(600);
      await page.evaluate(() => { window.__searches.length = 0; window.__pressed = performance.now(); });
      await page.keyboard.insertText([...query].at(-1));
      try {
        await page.waitForFunction((q) => {
          const names = [...document.querySelectorAll('.result-row .result-name')].slice(0, 20).map((e) => e.textContent.toLowerCase());
          return window.__searches.some((s) => s.answered) && names.length > 0 && names.every((n) => n.includes(q));
        }, query, { timeout: 30_000 });
      } catch (e) {
        const seen = await page.evaluate(() => ({
          searches: window.__searches,
          names: [...document.querySelectorAll('.result-row .result-name')].slice(0, 5).map((x) => x.textContent),
          status: document.querySelector('.status-bar, .status-line, footer')?.textContent ?? '',
          value: document.querySelector('.search-input')?.value,
        }));
        throw new Error(`no rows for "${query}" within 30 s: ${JSON.stringify(seen)}`);
      }
      const m = await page.evaluate(() => new Promise((res) => requestAnimationFrame(() => requestAnimationFrame(() => {
        const s = window.__searches.find((x) => x.answered);
        res({ pressed: window.__pressed, sent: s.sent, answered: s.answered, painted: performance.now() });
      }))));
      const f = figures.get(query);
      f.total.push(m.painted - m.pressed);
      f.trip.push(m.answered - m.sent);
      f.render.push(m.painted - m.answered);
      await page.waitForTimeout(Math.max(0, 2000 - (Date.now() - began)));
    }
  }
  for (const [query, f] of figures) {
    row([query, `${ms(quantile(f.total, 0.5))} / ${ms(quantile(f.total, 0.95))}`,
      `${ms(quantile(f.trip, 0.5))} / ${ms(quantile(f.trip, 0.95))}`, `${ms(quantile(f.render, 0.5))} / ${ms(quantile(f.render, 0.95))}`]);
  }
  console.log(`\nresident at the end: ${ms(residentMiB(server.pid).rss)} MiB`);
  if (process.env.SORVIK_BENCH_DEBUG) console.log(server.stderr().split('\n').filter((l) => l.startsWith('[search]')).slice(-12).join('\n'));
} finally {
  await browser?.close();
  await server?.stop();
  rmSync(home, { recursive: true, force: true });
  if (failures.length) {
    console.error(`\nWRONG ANSWERS:\n${failures.join('\n')}`);
    process.exitCode = 1;
  }
}
