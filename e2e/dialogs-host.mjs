// Test-only host of the dialogs' browser tests (never shipped): builds the dialogs' test page
// (ui/tests/harness), serves it on 127.0.0.1 and answers its command bridge either from a
// recording table of scripted replies or by forwarding every call to a running sorvik.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { serveStatic } from './search-fake-core.mjs';

const ui = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', 'ui');

// Builds the test page once per test file; returns its folder.
export function buildHarness() {
  const out = fs.mkdtempSync(path.join(os.tmpdir(), 'sorvik-dialogs-'));
  const vite = path.join(ui, 'node_modules', '.bin', 'vite');
  const r = spawnSync(vite, ['build', '--config', 'tests/harness/vite.config.ts', '--outDir', out], { cwd: ui, encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`harness build failed\n${r.stdout}\n${r.stderr}`);
  return out;
}

export class DialogHost {
  // replies: command name -> function(args) returning a value or a promise (throw = refusal).
  // forward: { origin, token } of a running sorvik to send every call to instead.
  constructor(dir, { replies = {}, forward = null } = {}) {
    this.dir = dir;
    this.replies = replies;
    this.forward = forward;
    this.requests = [];
    this.token = forward?.token ?? 'b'.repeat(32);
  }

  of(cmd) {
    return this.requests.filter((r) => r.cmd === cmd).map((r) => r.args);
  }

  async answer(cmd, args) {
    if (this.forward) {
      const r = await fetch(`${this.forward.origin}/ipc/${encodeURIComponent(cmd)}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Sorvik-Token': this.forward.token },
        body: JSON.stringify(args),
      });
      return { status: r.status, kind: r.headers.get('X-Sorvik-Error-Kind'), body: await r.text() };
    }
    const reply = this.replies[cmd];
    if (!reply) return { status: 400, kind: 'shell', body: JSON.stringify(`Command ${cmd} not found`) };
    try {
      const value = await reply(args);
      return { status: 200, body: JSON.stringify(value ?? null) };
    } catch (e) {
      return { status: 400, kind: 'msg', body: JSON.stringify(String(e)) };
    }
  }

  async handleIpc(req, res, cmd) {
    let body = '';
    for await (const chunk of req) body += chunk;
    const args = body ? JSON.parse(body) : {};
    this.requests.push({ cmd, args });
    const out = await this.answer(cmd, args);
    const headers = { 'Content-Type': 'application/json' };
    if (out.kind) headers['X-Sorvik-Error-Kind'] = out.kind;
    res.writeHead(out.status, headers);
    res.end(out.body);
  }

  serveFile(res, urlPath) {
    serveStatic(res, this.dir, urlPath, 'dialogs.html');
  }

  start() {
    this.server = http.createServer((req, res) => {
      const url = new URL(req.url, 'http://127.0.0.1');
      if (req.method === 'POST' && url.pathname.startsWith('/ipc/')) {
        this.handleIpc(req, res, decodeURIComponent(url.pathname.slice(5)));
        return;
      }
      this.serveFile(res, url.pathname);
    });
    return new Promise((resolve) => {
      this.server.listen(0, '127.0.0.1', () => {
        this.url = `http://127.0.0.1:${this.server.address().port}/#${this.token}`;
        resolve(this.url);
      });
    });
  }

  stop() {
    this.server?.closeAllConnections?.();
    return new Promise((resolve) => this.server.close(resolve));
  }
}

// A NAS search server on 127.0.0.1 for the tests: health, the token probe, sign-in, who-am-I,
// with every request recorded (method, path, headers, body).
export function startNasServer({ apiToken = 'api-secret', users = { alice: 'pw1' }, version = '2.1.0', indexed = 1234 } = {}) {
  const seen = [];
  const sessions = new Map();
  const server = http.createServer(async (req, res) => {
    let body = '';
    for await (const chunk of req) body += chunk;
    const entry = { method: req.method, path: req.url, headers: req.headers, body };
    seen.push(entry);
    const send = (status, value) => {
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(value));
    };
    const bearerOk = !apiToken || req.headers.authorization === `Bearer ${apiToken}`;
    if (req.url === '/api/health') return send(200, { status: 'ok', version, indexed_count: indexed, auth_mode: 'token' });
    if (!bearerOk) return send(401, { error: 'unauthorized' });
    if (req.url === '/api/search') return send(200, { hits: [], total: 0 });
    if (req.url === '/api/auth/login') {
      const { user, pass } = JSON.parse(body || '{}');
      if (users[user] !== pass) return send(401, { error: 'bad credentials' });
      const token = `session-${user}`;
      sessions.set(token, user);
      return send(200, { token, user, nas_ip: '127.0.0.1', allowed_share_count: 3 });
    }
    if (req.url === '/api/auth/whoami') {
      const user = sessions.get(req.headers['x-session-token']);
      return user ? send(200, { user, nas_ip: '127.0.0.1', allowed_share_count: 3 }) : send(401, { error: 'expired' });
    }
    return send(404, { error: 'not found' });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({
        url: `http://127.0.0.1:${server.address().port}`,
        seen,
        stop: () => { server.closeAllConnections?.(); return new Promise((r) => server.close(r)); },
      });
    });
  });
}

// Records where the elements of `selectors` are (their tops, in page pixels) at every change of
// the page and every animation frame, from the first moment one of them exists; `placesSeen`
// gives each distinct set of places in order. Installed before a dialog opens, it shows whether
// anything moved after the dialog first showed, also between two paints.
export async function recordPlaces(page, selectors) {
  await page.evaluate((sels) => {
    const seen = [];
    window.__places = seen;
    const snap = () => {
      const tops = sels.map((s) => document.querySelector(s)?.getBoundingClientRect().top ?? null);
      if (tops.every((top) => top === null)) return;
      const last = seen.at(-1);
      if (!last || last.some((top, i) => top !== tops[i])) seen.push(tops);
    };
    new MutationObserver(snap).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
    const frame = () => {
      snap();
      requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  }, selectors);
}

export const placesSeen = (page) => page.evaluate(() => window.__places);
