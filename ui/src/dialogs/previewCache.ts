// The page-wide preview cache: the last 50 previews by path, one request per path at a time
// (shared by the panel and the hover prefetch), and at most 4 prefetches in flight. Failures,
// and notices marked `retry`, are never kept. Hidden state of the page, touched only on its one
// script thread; `resetPreviewCache` empties it.
import { invoke } from '../bridge';
import { LruCache } from '../search/lruCache';

export interface PreviewResult {
  content: string;
  truncated: boolean;
  ext?: string;
  size?: number;
  // The preview failed for a reason that was not the file's (no worker free in time, a share
  // that did not answer): shown, never cached, asked again next time.
  retry?: boolean;
}

export const PREVIEW_CACHE_SIZE = 50;
export const PREFETCH_LIMIT = 4;

type Fetcher = (path: string) => Promise<PreviewResult>;

const defaultFetch: Fetcher = (path) => invoke<PreviewResult>('preview_file', { path });

export class PreviewCache {
  readonly cache = new LruCache<string, PreviewResult>(PREVIEW_CACHE_SIZE);
  readonly inFlight = new Map<string, Promise<PreviewResult>>();
  prefetching = 0;
  private generation = 0;
  private readonly fetcher: Fetcher;

  constructor(fetcher: Fetcher = defaultFetch) {
    this.fetcher = fetcher;
  }

  private request(path: string, onSettled?: () => void): Promise<PreviewResult> {
    const gen = this.generation;
    const p = this.fetcher(path).then((r) => {
      if (gen === this.generation && !r.retry) this.cache.set(path, r);
      return r;
    });
    this.inFlight.set(path, p);
    const settle = () => {
      if (gen !== this.generation) return;
      if (this.inFlight.get(path) === p) this.inFlight.delete(path);
      onSettled?.();
    };
    p.then(settle, settle);
    return p;
  }

  // The panel's fetch: cached at once, shared while in flight, else asked.
  load(path: string): Promise<PreviewResult> {
    const hit = this.cache.get(path);
    if (hit) return Promise.resolve(hit);
    return this.inFlight.get(path) ?? this.request(path);
  }

  // The hover prefetch: nothing when cached or in flight, skipped when 4 are running.
  prefetch(path: string): Promise<PreviewResult | undefined> {
    if (this.cache.has(path) || this.inFlight.has(path)) return Promise.resolve(undefined);
    if (this.prefetching >= PREFETCH_LIMIT) return Promise.resolve(undefined);
    this.prefetching++;
    return this.request(path, () => {
      this.prefetching = Math.max(0, this.prefetching - 1);
    }).catch(() => undefined);
  }

  reset(): void {
    this.generation++;
    this.cache.clear();
    this.inFlight.clear();
    this.prefetching = 0;
  }
}

export const previewCache = new PreviewCache();
export const loadPreview = (path: string) => previewCache.load(path);
export const prefetchPreview = (path: string) => previewCache.prefetch(path);
// Part of the page's cache reset: the next preview is fetched fresh.
export const resetPreviewCache = () => previewCache.reset();
