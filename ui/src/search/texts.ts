// The text function of the search and result views, with the Japanese wordings of their
// fixed texts (looked up by the English text, like the page's own dictionary).

import { JA_TEXTS } from '../ja';
import { makeT, pageLanguage } from '../i18n';

export const SEARCH_JA_TEXTS: Readonly<Record<string, string>> = {
  'Search file names and contents  (Ctrl+K)': 'ファイル名と内容を検索  (Ctrl+K)',
  Suggestions: '候補',
  'Recent searches': '最近の検索',
  Clear: 'クリア',
  'Clear all recent searches': '最近の検索をすべて消去',
  Sort: '並べ替え',
  'Best match': '関連度順',
  'Recently modified': '更新日が新しい順',
  'Oldest modified': '更新日が古い順',
  'Recently created': '作成日が新しい順',
  'Oldest created': '作成日が古い順',
  'Name A→Z': '名前 A→Z',
  'Name Z→A': '名前 Z→A',
  'Most opened': 'よく開く順',
  'Largest first': '大きい順',
  'Smallest first': '小さい順',
  'Path A→Z': 'パス A→Z',
  'Path Z→A': 'パス Z→A',
  Modified: '更新日時',
  'Any time': 'すべての期間',
  Today: '今日',
  'Past week': '過去1週間',
  'Past month': '過去1か月',
  'Past year': '過去1年',
  'Search in': '検索対象',
  'Name + content': '名前 + 内容',
  'Name only': '名前のみ',
  'Content only': '内容のみ',
  Documents: 'ドキュメント',
  Images: '画像',
  Videos: '動画',
  Audio: 'オーディオ',
  Archives: 'アーカイブ',
  'All types': 'すべての種類',
  'Clear all': 'すべて解除',
  Group: 'グループ',
  'No grouping': 'グループなし',
  'By folder': 'フォルダー別',
  'By type': '種類別',
  'By version': 'バージョン別',
  More: 'その他',
  'Group · select · save · export · copy': 'グループ · 選択 · 保存 · エクスポート · コピー',
  Deselect: '選択解除',
  'Select all': 'すべて選択',
  'Save this search (Ctrl+D)': 'この検索を保存 (Ctrl+D)',
  'Export to CSV (Excel)': 'CSV にエクスポート (Excel)',
  'Export to TXT (one path per line)': 'TXT にエクスポート (1 行に 1 パス)',
  '★ Favorites': '★ お気に入り',
  'Click to clear': 'クリックで解除',
  Name: '名前',
  Path: 'パス',
  Content: '内容',
  Size: 'サイズ',
  'Date modified': '更新日時',
  'Sort by best match': '関連度順に並べ替え',
  'Right-click: show or hide columns': '右クリック: 列の表示/非表示',
  '(none)': '(なし)',
  '(root)': '(ルート)',
  Folder: 'フォルダー',
  Other: 'その他',
  'Loading more…': 'さらに読み込み中…',
  Searching: '検索中',
  'No favorites yet. Right-click a result and choose “Add to favorites”.':
    'お気に入りはまだありません。結果を右クリックして「お気に入りに追加」を選んでください。',
  'Type to search. Sorvik looks through the contents of TXT, MD, DOCX, PDF and HWPX documents and the names of all files in your added folders.':
    '入力すると検索します。Sorvik は追加したフォルダー内の TXT、MD、DOCX、PDF、HWPX 文書の内容と、すべてのファイル名を検索します。',
  'Type at least 2 characters. (A single character matches too much, so search waits.)':
    '2 文字以上入力してください。(1 文字では一致するものが多すぎるため、検索を待っています。)',
  'No matching files': '一致するファイルはありません',
  'Try this': '次を試してください',
  'Search failed': '検索に失敗しました',
  "Couldn't load more": 'さらに読み込めませんでした',
  'Re-search failed': '再検索に失敗しました',
};

export const t = makeT(pageLanguage, { ...JA_TEXTS, ...SEARCH_JA_TEXTS });

export { pageLanguage };

const NUMBER_FORMAT = new Intl.NumberFormat('en-US');

/** Counts with group separators. */
export function formatCount(n: number): string {
  return NUMBER_FORMAT.format(n);
}

/** "1 result", "2 results", "300+ results": the English count of results (Korean and Japanese have one form). */
export function resultCountText(n: number, more = false, text = t): string {
  const count = `${formatCount(n)}${more ? '+' : ''}`;
  return text(`결과 ${count}개`, n === 1 && !more ? `${count} result` : `${count} results`, `${count} 件`);
}
