// The command bridge: `invoke` sends a command to the native side and `listen` subscribes to
// its events. In the window the shell's script message handler carries them; in a browser
// driving the headless shell they travel over HTTP (POST /ipc/NAME, GET /events).

type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type Args = Record<string, unknown>;
type Handler = (payload: any) => void;

interface NativeChannel {
  postMessage(message: { cmd: string; args: Args }): Promise<string>;
}

interface Transport {
  call(cmd: string, args: Args): Promise<unknown>;
  // Makes sure events reach the page before a subscription is announced.
  connectEvents(): Promise<void>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, NativeChannel | undefined> };
    __SORVIK__?: {
      dispatch: (event: string, payload: unknown) => void;
      invoke: typeof invoke;
      listen: typeof listen;
    };
  }
}

// A failed command: its text is what the page shows; `kind` is the native side's
// machine-readable kind ("auth_expired", "job_busy", "db_busy", "io", "msg", "shell", ...),
// so the page decides by kind and never by reading the words.
export class CommandError extends Error {
  readonly kind: string;
  constructor(text: string, kind: string) {
    super(text);
    this.name = 'CommandError';
    this.kind = kind;
  }
}

// The kind of a failure, or '' when it is not a command's failure.
export function errorKind(error: unknown): string {
  return error instanceof CommandError ? error.kind : '';
}

// Turns any failure into the text the page shows.
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  try {
    return JSON.stringify(error);
  } catch {
    return String(error);
  }
}

// ---- page-side listener table ----------------------------------------------------------------

const handlers = new Map<string, Map<number, Handler>>();

function dispatch(event: string, payload: unknown): void {
  const table = handlers.get(event);
  if (!table) return;
  for (const handler of [...table.values()]) {
    try {
      handler(payload);
    } catch (e) {
      console.error(`[bridge] handler of ${event} failed`, e);
    }
  }
}

// ---- transports ------------------------------------------------------------------------------

function nativeTransport(channel: NativeChannel): Transport {
  return {
    async call(cmd, args) {
      const text = await channel.postMessage({ cmd, args });
      const answer = JSON.parse(text) as { ok: boolean; value: Json; kind?: string };
      if (!answer.ok) throw new CommandError(errorText(answer.value), answer.kind ?? 'shell');
      return answer.value;
    },
    async connectEvents() {
      // the shell evaluates window.__SORVIK__.dispatch for each event
    },
  };
}

export function tokenFromHash(hash: string): string {
  const value = hash.startsWith('#') ? hash.slice(1) : hash;
  return /^[0-9a-f]{32}$/.test(value) ? value : '';
}

function httpTransport(token: string): Transport {
  let source: Promise<EventSource> | null = null;
  const subscribed = new Set<string>();
  return {
    async call(cmd, args) {
      let response: Response;
      try {
        response = await fetch(`/ipc/${encodeURIComponent(cmd)}`, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', 'X-Sorvik-Token': token },
          body: JSON.stringify(args ?? {}),
        });
      } catch (e) {
        throw errorText(e);
      }
      const text = await response.text();
      let value: Json;
      try {
        value = JSON.parse(text) as Json;
      } catch {
        value = text;
      }
      if (response.status === 200) return value;
      if (response.status === 400) {
        throw new CommandError(errorText(value), response.headers.get('X-Sorvik-Error-Kind') ?? 'shell');
      }
      throw `HTTP ${response.status}: ${errorText(value)}`;
    },
    connectEvents() {
      source ??= new Promise<EventSource>((resolve, reject) => {
        const es = new EventSource(`/events?token=${encodeURIComponent(token)}`);
        es.addEventListener('open', () => resolve(es), { once: true });
        es.addEventListener('error', () => {
          if (es.readyState === EventSource.CLOSED) reject('event stream refused');
        });
      });
      return source.then((es) => {
        for (const name of handlers.keys()) {
          if (subscribed.has(name)) continue;
          subscribed.add(name);
          es.addEventListener(name, (e) => {
            let payload: unknown = null;
            try {
              payload = JSON.parse((e as MessageEvent<string>).data);
            } catch {
              payload = (e as MessageEvent<string>).data;
            }
            dispatch(name, payload);
          });
        }
      });
    },
  };
}

function nativeChannel(): NativeChannel | undefined {
  return typeof window !== 'undefined' ? window.webkit?.messageHandlers?.sorvik : undefined;
}

/** The page runs in the program's own window (not in a browser driving the headless shell). */
export function inWindowShell(): boolean {
  return nativeChannel() !== undefined;
}

function pickTransport(): Transport {
  const channel = nativeChannel();
  if (channel) return nativeTransport(channel);
  const token = typeof location !== 'undefined' ? tokenFromHash(location.hash) : '';
  return httpTransport(token);
}

let transport: Transport | null = null;
function current(): Transport {
  transport ??= pickTransport();
  return transport;
}

// ---- the page's API --------------------------------------------------------------------------

// Calls a native or plug-in command; rejects with the error text.
export function invoke<T = unknown>(cmd: string, args: Args = {}): Promise<T> {
  return current().call(cmd, args) as Promise<T>;
}

// Subscribes to an event; resolves to the function that ends the subscription.
export async function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<() => void> {
  let table = handlers.get(event);
  if (!table) handlers.set(event, (table = new Map()));
  const local = -Math.floor(Math.random() * 1e9) - 1;  // a placeholder key until the id is known
  table.set(local, handler as Handler);
  let eventId: number;
  try {
    await current().connectEvents();
    eventId = await invoke<number>('plugin:event|listen', { event, target: { kind: 'Any' }, handler: local });
  } catch (e) {
    table.delete(local);
    throw e;
  }
  table.delete(local);
  table.set(eventId, handler as Handler);
  return () => {
    handlers.get(event)?.delete(eventId);
    invoke('plugin:event|unlisten', { event, eventId }).catch(() => {});
  };
}

if (typeof window !== 'undefined') window.__SORVIK__ = { dispatch, invoke, listen };
