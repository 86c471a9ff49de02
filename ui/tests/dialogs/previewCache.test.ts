// The page-wide preview cache: shared requests, the prefetch cap of 4, failures never cached,
// and the reset that forgets everything.
import { describe, expect, test } from 'vitest';
import { PREFETCH_LIMIT, PreviewCache, type PreviewResult } from '../../src/dialogs/previewCache';

// A fetcher whose replies the test settles by hand, recording every path asked.
function scripted() {
  const asked: string[] = [];
  const pending = new Map<string, { resolve: (r: PreviewResult) => void; reject: (e: unknown) => void }>();
  const fetcher = (path: string) => new Promise<PreviewResult>((resolve, reject) => {
    asked.push(path);
    pending.set(path, { resolve, reject });
  });
  const settle = async (path: string, ok = true) => {
    const p = pending.get(path)!;
    pending.delete(path);
    if (ok) p.resolve({ content: `text of ${path}`, truncated: false });
    else p.reject('boom');
    await new Promise((r) => setTimeout(r, 0));
  };
  return { asked, fetcher, settle };
}

describe('preview cache', () => {
  test('at most 4 prefetches run at once; a freed slot lets the next one start', async () => {
    const s = scripted();
    const cache = new PreviewCache(s.fetcher);
    for (const p of ['a', 'b', 'c', 'd', 'e']) void cache.prefetch(p);
    expect(s.asked).toEqual(['a', 'b', 'c', 'd']);
    expect(cache.prefetching).toBe(PREFETCH_LIMIT);
    await s.settle('a');
    void cache.prefetch('e');
    expect(s.asked).toEqual(['a', 'b', 'c', 'd', 'e']);
  });

  test('the panel shares a prefetch in flight and then reads the cache', async () => {
    const s = scripted();
    const cache = new PreviewCache(s.fetcher);
    void cache.prefetch('a');
    const shown = cache.load('a');
    await s.settle('a');
    expect((await shown).content).toBe('text of a');
    await cache.load('a');
    void cache.prefetch('a');
    expect(s.asked).toEqual(['a']);
  });

  test('a failure is not cached and frees its prefetch slot', async () => {
    const s = scripted();
    const cache = new PreviewCache(s.fetcher);
    void cache.prefetch('a');
    await s.settle('a', false);
    expect(cache.prefetching).toBe(0);
    const again = cache.load('a');
    await s.settle('a');
    await again;
    expect(s.asked).toEqual(['a', 'a']);
  });

  test('a notice marked retry is shown but asked again next time', async () => {
    const asked: string[] = [];
    const cache = new PreviewCache((p) => {
      asked.push(p);
      return Promise.resolve({ content: 'busy', truncated: false, retry: asked.length === 1 });
    });
    expect((await cache.load('a')).content).toBe('busy');
    await cache.load('a');
    await cache.load('a');
    expect(asked).toEqual(['a', 'a']);
  });

  test('a reset forgets cached previews, requests in flight and the prefetch count', async () => {
    const s = scripted();
    const cache = new PreviewCache(s.fetcher);
    const first = cache.load('a');
    await s.settle('a');
    await first;
    for (const p of ['b', 'c', 'd', 'e']) void cache.prefetch(p);
    cache.reset();
    expect(cache.prefetching).toBe(0);
    const fresh = cache.load('a');
    await s.settle('a');
    await fresh;
    // a reply of a request from before the reset never refills the cache
    await s.settle('b');
    expect(cache.cache.has('b')).toBe(false);
    expect(s.asked.filter((p) => p === 'a')).toHaveLength(2);
  });

  test('the cache keeps the 50 most recently used previews', async () => {
    const cache = new PreviewCache((p) => Promise.resolve({ content: p, truncated: false }));
    for (let i = 0; i < 51; i++) await cache.load(`f${i}`);
    expect(cache.cache.has('f0')).toBe(false);
    expect(cache.cache.size).toBe(50);
  });
});
