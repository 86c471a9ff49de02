// Path text rules of the page: the separator and how a path splits into folder and name.
// Paths are Linux paths ("/" only); a backslash is an ordinary name character.

export const PATH_SEP = '/';

export interface PathParts {
  dir: string;
  name: string;
}

/** Folder part and file name; a path whose only separator is its first character keeps "/" as folder. */
export function splitPath(path: string): PathParts {
  const cut = path.lastIndexOf(PATH_SEP);
  if (cut < 0) return { dir: '', name: path };
  const dir = path.slice(0, cut);
  return { dir: dir === '' ? PATH_SEP : dir, name: path.slice(cut + 1) };
}

/** The text before the last separator, or "" when the path has none (grouping keys). */
export function folderKey(path: string): string {
  const cut = path.lastIndexOf(PATH_SEP);
  return cut < 0 ? '' : path.slice(0, cut);
}

/** The text after the last separator. */
export function baseName(path: string): string {
  return path.slice(path.lastIndexOf(PATH_SEP) + 1);
}
