// What turns one result row into its cells: escaping and highlighting, size and date
// texts, the extension emoji and the local ordering of a list the page holds itself.
// Every function here depends on its arguments alone.

import type { Hit } from '../search/types';
import { baseName } from './paths';

export { splitPath } from './paths';

const HTML_ESCAPES: Readonly<Record<string, string>> = {
  '&': '&amp;',
  '<': '&lt;',
  '>': '&gt;',
  '"': '&quot;',
  "'": '&#39;',
};

/** Escapes the five characters that carry meaning in markup; nothing else changes. */
export function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => HTML_ESCAPES[c]);
}

function escapeRegExp(word: string): string {
  return word.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

/** Escaped text with every occurrence of a typed query word wrapped in <mark>. */
export function highlightWords(text: string, query: string): string {
  const src = text.normalize('NFC');
  const words = query
    .normalize('NFC')
    .trim()
    .split(/\s+/)
    .filter((w) => w.length > 0);
  if (words.length === 0) return escapeHtml(src);
  const re = new RegExp(words.map(escapeRegExp).join('|'), 'giu');
  let out = '';
  let last = 0;
  for (const m of src.matchAll(re)) {
    if (m[0].length === 0) continue;
    const at = m.index ?? 0;
    out += escapeHtml(src.slice(last, at)) + '<mark>' + escapeHtml(m[0]) + '</mark>';
    last = at + m[0].length;
  }
  return out + escapeHtml(src.slice(last));
}

/** The words of a query that can appear in text: no operators, exclusions or field filters. */
export function snippetWords(query: string): string[] {
  return query
    .normalize('NFC')
    .split(/\s+/)
    .map((w) => w.replace(/^["'(]+|["')*]+$/g, ''))
    .filter((w) => w.length > 0 && w !== 'OR' && w !== '|' && w !== '%' && !w.startsWith('-') && !w.includes(':'));
}

/** Scripts written without spaces between words, whose marks may cover a whole clause. */
const UNSPACED_SCRIPT = /[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}]/u;

/**
 * Snippet markup in which <mark> tags are the only tags. A span the index marked that holds a
 * typed word is narrowed to the word itself (text without spaces, such as Japanese, comes back
 * marked a whole clause at a time), and typed words in unmarked text are marked too. Marks on
 * spaced text stay as the index set them (they may cover another form of the word).
 */
export function snippetHtml(snippet: string, query = ''): string {
  const words = snippetWords(query);
  const src = snippet.normalize('NFC');
  if (words.length === 0) return escapeHtml(src).replace(/&lt;(\/?)mark&gt;/g, '<$1mark>');
  const wordsText = words.join(' ');
  const re = new RegExp(words.map(escapeRegExp).join('|'), 'iu');
  let out = '';
  for (const [i, piece] of src.split(/<\/?mark>/).entries()) {
    const marked = i % 2 === 1;
    if (marked && !(UNSPACED_SCRIPT.test(piece) && re.test(piece))) out += `<mark>${escapeHtml(piece)}</mark>`;
    else out += highlightWords(piece, wordsText);
  }
  return out;
}

/** Size text in steps of 1,024 (B, KB, MB, GB), always with a point as decimal sign. */
export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1048576) return `${(bytes / 1024).toFixed(1)} KB`;
  if (bytes < 1073741824) return `${(bytes / 1048576).toFixed(1)} MB`;
  return `${(bytes / 1073741824).toFixed(2)} GB`;
}

function pad2(n: number): string {
  return n < 10 ? `0${n}` : String(n);
}

/** Local "YYYY-MM-DD HH:MM", or "-" for a missing time. */
export function formatDate(secs: number | null | undefined): string {
  if (!secs) return '-';
  const d = new Date(secs * 1000);
  return (
    `${String(d.getFullYear()).padStart(4, '0')}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())} ` +
    `${pad2(d.getHours())}:${pad2(d.getMinutes())}`
  );
}

const EMOJI_GROUPS: ReadonlyArray<readonly [string, string]> = [
  ['📕', 'pdf'],
  ['📘', 'doc docx'],
  ['📔', 'hwp hwpx'],
  ['📄', 'rtf odt'],
  ['📊', 'xls xlsx csv ods numbers'],
  ['📙', 'ppt pptx odp key'],
  ['📝', 'txt md markdown rst asciidoc adoc'],
  ['📜', 'log'],
  ['💻', 'js jsx ts tsx py rs go java c cpp h cs php rb swift kt sh bat ps1'],
  ['🌐', 'html htm xml'],
  ['🔧', 'json yaml yml toml ini conf cfg env'],
  ['🖼', 'jpg jpeg png gif bmp webp tiff tif ico svg heic heif raw'],
  ['🎨', 'psd ai sketch fig xd'],
  ['🎬', 'mp4 mov avi mkv wmv flv webm m4v mpg mpeg'],
  ['🎵', 'mp3 wav flac ogg aac m4a wma opus'],
  ['📦', 'zip rar 7z tar gz bz2 xz deb rpm'],
  ['💿', 'iso dmg'],
  ['⚙️', 'exe msi app dll so dylib'],
  ['📱', 'apk ipa'],
  ['🔤', 'ttf otf woff woff2'],
  ['📐', 'dwg dxf stl obj fbx step stp'],
];

const EMOJI_BY_EXT: ReadonlyMap<string, string> = new Map(
  EMOJI_GROUPS.flatMap(([emoji, exts]) => exts.split(' ').map((e) => [e, emoji] as [string, string])),
);

export const FILE_EMOJI = '📄';
export const FOLDER_EMOJI = '📁';

export function emojiForExt(ext: string | null | undefined): string {
  if (!ext) return FILE_EMOJI;
  return EMOJI_BY_EXT.get(ext.toLowerCase()) ?? FILE_EMOJI;
}

type Compare = (a: Hit, b: Hit) => number;

function byCodeUnits(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

const ASCENDING: Readonly<Record<string, Compare>> = {
  name_asc: (a, b) => byCodeUnits(baseName(a.path).toLowerCase(), baseName(b.path).toLowerCase()),
  path_asc: (a, b) => byCodeUnits(a.path, b.path),
  size_asc: (a, b) => a.size - b.size,
  mtime_asc: (a, b) => a.mtime - b.mtime,
  ctime_asc: (a, b) => a.ctime - b.ctime,
};

/** The list in the order of a sort key, or the list itself when the key has no local order. */
export function sortLocally(hits: Hit[], sort: string): Hit[] {
  if (Object.hasOwn(ASCENDING, sort)) return [...hits].sort(ASCENDING[sort]);
  const twin = sort.endsWith('_desc') ? sort.slice(0, -5) + '_asc' : '';
  if (Object.hasOwn(ASCENDING, twin)) return [...hits].sort(ASCENDING[twin]).reverse();
  return hits;
}
