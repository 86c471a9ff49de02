// The text function of the notices, the locations panel, the file actions and favourites,
// with the Japanese wordings of their fixed texts (looked up by the English text).

import { JA_TEXTS } from '../ja';
import { makeT, pageLanguage } from '../i18n';

export const PAGE_JA_TEXTS: Readonly<Record<string, string>> = {
  Ready: '準備完了',
  'Close': '閉じる',
  'Cancel': 'キャンセル',
  'Install': 'インストール',
  'Restart now': '今すぐ再起動',
  'Update': '更新',
  'See how to help': '支援の方法を見る',
  "Couldn't get update information.": 'アップデート情報を取得できませんでした。',
  'The drive indexing service is older than the app. Update it to get the latest fixes.':
    'ドライブ索引サービスがアプリより古いです。最新の修正を得るには更新してください。',
  "Is Sorvik helping you? It's free with no ads. Donations go toward code signing, so you'll see far fewer security warnings when installing and starting it.":
    'Sorvik はお役に立っていますか？ 無料で広告もありません。寄付はコード署名に使われ、インストールや起動時のセキュリティ警告が大幅に減ります。',
  'Check for updates': 'アップデートを確認',
  'Checking…': '確認中…',
  "You're up to date": '最新の状態です',
  'About Sorvik · open source licenses': 'Sorvik について · オープンソースライセンス',
  'About Sorvik': 'Sorvik について',
  'Freeware for searching file names and document contents': 'ファイル名と文書の内容を検索するフリーウェア',
  '☕ Support Sorvik': '☕ Sorvik を支援',
  'Open source licenses': 'オープンソースライセンス',
  '← About': '← 概要',
  OK: 'OK',
  "Couldn't load the license list.": 'ライセンス一覧を読み込めませんでした。',
  'NAS sign-in expired — please sign in again': 'NAS のサインインが期限切れです — もう一度サインインしてください',
  'NAS sign-in expired. Sign in again with server login in the network folder (SMB) dialog.':
    'NAS のサインインが期限切れです。ネットワークフォルダー (SMB) ダイアログのサーバーログインでもう一度サインインしてください。',
  'Starting indexing…': '索引作成を開始しています…',
  'Starting copy…': 'コピーを開始しています…',
  // locations
  'All locations': 'すべての場所',
  'All folders': 'すべてのフォルダー',
  '★ Favorites': '★ お気に入り',
  'Saved searches': '保存した検索',
  'Where to search · add folders · saved searches': '検索する場所 · フォルダーの追加 · 保存した検索',
  '+ Add folder': '+ フォルダーを追加',
  'Indexing…': '索引作成中…',
  'Connect network folder': 'ネットワークフォルダーに接続',
  'Loading folders': 'フォルダーを読み込み中',
  'Add a folder to search': '検索するフォルダーを追加してください',
  'Indexing starts right away.': '索引作成はすぐに始まります。',
  'Network share': 'ネットワーク共有',
  "Indexing didn't finish. Re-index this folder.": '索引作成が完了していません。このフォルダーを再索引してください。',
  'Folder menu': 'フォルダーメニュー',
  'Right-click: re-index · clean up · remove': '右クリック: 再索引 · 整理 · 削除',
  'No NAS cache — full network scan': 'NAS キャッシュなし — ネットワーク全体をスキャン',
  'Only names, sizes and dates are searched here. To search document contents, add that folder separately with «+ Add folder».':
    'ここでは名前・サイズ・日付のみ検索されます。文書の内容を検索するには、そのフォルダーを «+ フォルダーを追加» で別に追加してください。',
  'Re-index': '再索引',
  'Remove missing files': '存在しないファイルを削除',
  'Remove from list': '一覧から削除',
  'Reindexing…': '再索引中…',
  'Folder removed': 'フォルダーを削除しました',
  'Cancel requested — stopping after the current batch': 'キャンセルを要求しました — 現在のバッチの後に停止します',
  'Collecting files': 'ファイルを収集中',
  ' (network folders can take a while)': ' (ネットワークフォルダーは時間がかかることがあります)',
  'New drives found': '新しいドライブが見つかりました',
  'Choose the drives to add to search. Whole drives are searched by file name, size and date.':
    '検索に追加するドライブを選んでください。ドライブ全体はファイル名・サイズ・日付で検索されます。',
  "Don't ask again": '今後確認しない',
  Later: '後で',
  Add: '追加',
  Drive: 'ドライブ',
  'Removable drive': 'リムーバブルドライブ',
  'Network drive · checked for changes every 5 minutes': 'ネットワークドライブ · 5 分ごとに変更を確認',
  'Reset the entire index? All added folders and indexed documents will be deleted.':
    '索引全体をリセットしますか？ 追加したフォルダーと索引済みの文書はすべて削除されます。',
  'Index reset. Add your folders again.': '索引をリセットしました。フォルダーをもう一度追加してください。',
  'Folder list': 'フォルダー一覧',
  // file actions
  Open: '開く',
  'Show in folder': 'フォルダーで表示',
  'File manager menu…': 'ファイルマネージャーのメニュー…',
  'Shift+right-click': 'Shift+右クリック',
  '☆ Add to favorites': '☆ お気に入りに追加',
  '★ Remove from favorites': '★ お気に入りから削除',
  'Added to favorites': 'お気に入りに追加しました',
  'Removed from favorites': 'お気に入りから削除しました',
  'Copy file': 'ファイルをコピー',
  'Copy full path': 'フルパスをコピー',
  '📤 Copy share link (send to a coworker)': '📤 共有リンクをコピー (同僚に送る)',
  'Copy file name': 'ファイル名をコピー',
  Rename: '名前の変更',
  'Move to trash': 'ゴミ箱に移動',
  'Add to selection': '選択に追加',
  'Remove from selection': '選択から外す',
  'Share link copied — paste it into a message': '共有リンクをコピーしました — メッセージに貼り付けてください',
  'Open count cleared': '開いた回数を消去しました',
  Renamed: '名前を変更しました',
  'Nothing to undo': '元に戻す操作はありません',
  // favourites and saved searches
  'Enter a search first': '先に検索語を入力してください',
  'Save search': '検索を保存',
  "Name this search (e.g. This week's quote PDFs)": 'この検索の名前 (例: 今週の見積 PDF)',
  Save: '保存',
  'Right-click to delete': '右クリックで削除',
};

export const t = makeT(pageLanguage, { ...JA_TEXTS, ...PAGE_JA_TEXTS });

/** Counts with the locale's digit grouping. */
export function formatCount(n: number): string {
  return Number.isFinite(n) ? n.toLocaleString() : String(n);
}
