// Test-only stand-in for the native core of the search views: serves the built page and
// answers the command bridge (POST /ipc/NAME) from an in-memory list of files. Used by the
// browser tests while the native search commands are not available; never shipped.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.png': 'image/png' };

/** Answers a GET of a built page's file below dir ("/" is the index file); 404 outside it. */
export function serveStatic(res, dir, urlPath, indexFile) {
  const rel = urlPath === '/' ? indexFile : urlPath.slice(1);
  const file = path.join(dir, path.normalize(rel));
  if (!file.startsWith(dir) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
    res.writeHead(404);
    res.end();
    return;
  }
  res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] ?? 'application/octet-stream' });
  res.end(fs.readFileSync(file));
}

/** N files, newest first; every third one without text content. */
export function makeFiles(n, prefix = 'report') {
  return Array.from({ length: n }, (_, i) => {
    const num = String(i + 1).padStart(5, '0');
    const ext = i % 3 === 2 ? 'pdf' : 'txt';
    return {
      id: i + 1,
      path: `/data/docs/${prefix}-${num}.${ext}`,
      ext,
      has_content: ext === 'txt',
      snippet: '',
      score: 0,
      mtime: 1_735_000_000 - i * 60,
      ctime: 1_700_000_000,
      size: 1024 * (i + 1),
      is_dir: false,
      run_count: 0,
    };
  });
}

function matches(hit, args) {
  const words = String(args.query ?? '')
    .split(/\s+/)
    .filter((w) => w && w !== '%' && !w.startsWith('-') && w !== 'OR' && w !== '|');
  const name = hit.path.slice(hit.path.lastIndexOf('/') + 1).toLowerCase();
  if (!words.every((w) => name.includes(w.toLowerCase()))) return false;
  if (args.ext_filter?.length && !args.ext_filter.includes(hit.ext)) return false;
  if (args.size_min != null && hit.size < args.size_min) return false;
  if (args.size_max != null && hit.size > args.size_max) return false;
  return true;
}

export class FakeCore {
  constructor(distDir) {
    this.distDir = distDir;
    this.files = makeFiles(40);
    this.requests = [];
    this.held = new Map(); // query text -> list of release functions
    this.holdQueries = new Set();
    this.waiters = [];
    this.token = 'a'.repeat(32);
    this.folders = [{ id: 1, path: '/data/docs', added_at: 1_735_000_000, is_network: false, needs_reindex: false }];
    this.streams = new Set();
    this.overrides = new Map(); // command -> function(args) answering it instead
  }

  /** Sends an event to every open page. */
  emit(event, payload) {
    for (const res of this.streams) res.write(`event: ${event}\ndata: ${JSON.stringify(payload)}\n\n`);
  }

  /** Resolves with the next request of a command that passes the filter. */
  nextRequest(cmd, filter = () => true) {
    return this.requestSince(this.requests.length, cmd, filter);
  }

  /** Resolves with the first request of a command, past or future, that passes the filter. */
  anyRequest(cmd, filter = () => true) {
    return this.requestSince(0, cmd, filter);
  }

  requestSince(seen, cmd, filter) {
    return new Promise((resolve) => {
      this.waiters.push({ cmd, filter, seen, resolve });
      this.checkWaiters();
    });
  }

  checkWaiters() {
    this.waiters = this.waiters.filter((w) => {
      const found = this.requests.slice(w.seen).find((r) => r.cmd === w.cmd && w.filter(r.args));
      if (found) w.resolve(found.args);
      return !found;
    });
  }

  of(cmd) {
    return this.requests.filter((r) => r.cmd === cmd).map((r) => r.args);
  }

  release(query) {
    for (const fn of this.held.get(query) ?? []) fn();
    this.held.delete(query);
    this.holdQueries.delete(query);
  }

  answer(cmd, args) {
    switch (cmd) {
      case 'search': {
        const list = this.files.filter((h) => matches(h, args.args));
        const offset = args.args.offset ?? 0;
        return list.slice(offset, offset + (args.args.limit ?? 5000));
      }
      case 'search_count':
        return this.files.filter((h) => matches(h, args.args)).length;
      case 'search_snippets': {
        const word = String(args.query).split(/\s+/)[0];
        return args.ids
          .map((id) => this.files.find((h) => h.id === id))
          .filter((h) => h && h.has_content)
          .map((h) => [h.id, `…text about <mark>${word}</mark> & <b>more</b>…`]);
      }
      case 'plugin:app|version':
        return '9.34.5';
      case 'list_folders':
      case 'list_folders_cached':
        return this.folders;
      case 'is_indexing':
      case 'nas_token_get':
        return null;
      case 'service_status':
        return 'ok';
      case 'plugin:event|listen':
        return 1;
      case 'set_language':
      case 'plugin:event|unlisten':
        return null;
      default:
        throw `Command ${cmd} not found`;
    }
  }

  async handleIpc(req, res, cmd) {
    let body = '';
    for await (const chunk of req) body += chunk;
    const args = body ? JSON.parse(body) : {};
    this.requests.push({ cmd, args });
    this.checkWaiters();
    const query = args.args?.query;
    if (cmd === 'search' && this.holdQueries.has(query)) {
      await new Promise((resolve) => this.held.set(query, [...(this.held.get(query) ?? []), resolve]));
    }
    try {
      const override = this.overrides.get(cmd);
      const value = override ? await override(args) : this.answer(cmd, args);
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(value));
    } catch (e) {
      res.writeHead(400, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(String(e)));
    }
  }

  serveFile(res, urlPath) {
    serveStatic(res, this.distDir, urlPath, 'index.html');
  }

  start() {
    this.server = http.createServer((req, res) => {
      const url = new URL(req.url, 'http://127.0.0.1');
      if (req.method === 'POST' && url.pathname.startsWith('/ipc/')) {
        this.handleIpc(req, res, decodeURIComponent(url.pathname.slice(5)));
        return;
      }
      if (url.pathname === '/events') {
        res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
        res.write(': open\n\n');
        this.streams.add(res);
        res.on('close', () => this.streams.delete(res));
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
    for (const q of [...this.held.keys()]) this.release(q);
    for (const res of this.streams) res.end();
    this.streams.clear();
    this.server?.closeAllConnections?.();
    return new Promise((resolve) => this.server.close(resolve));
  }
}
