// Page-wide caches in front of the native file-icon command: one request per key for the
// page's life, failures remembered as null so the emoji stays.

export type IconFetcher = (ext: string, isDir: boolean) => Promise<string | null>;

const pending = new Map<string, Promise<string | null>>();
const resolved = new Map<string, string | null>();

export function iconKey(ext: string, isDir: boolean): string {
  return isDir ? '/' : ext;
}

export function resolvedIcon(ext: string, isDir: boolean): string | null {
  return resolved.get(iconKey(ext, isDir)) ?? null;
}

/** The icon's data URL or null; never rejects and asks each key once. */
export function fetchFileIcon(ext: string, isDir: boolean, fetcher: IconFetcher): Promise<string | null> {
  const key = iconKey(ext, isDir);
  const known = pending.get(key);
  if (known) return known;
  const request = fetcher(ext, isDir).then(
    (url) => (typeof url === 'string' ? url : null),
    () => null,
  );
  const settled = request.then((url) => {
    resolved.set(key, url);
    return url;
  });
  pending.set(key, settled);
  return settled;
}
