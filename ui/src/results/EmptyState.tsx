// What replaces the result table: the loading skeleton, the favourites and welcome notes,
// the two-character notice and the zero-result panel with its tips.

import type { ReactNode } from 'react';
import type { Hit } from '../search/types';
import { pageLanguage, t } from '../search/texts';

export type EmptyKind = 'skeleton' | 'favorites' | 'welcome' | 'short' | 'zero';

interface EmptyInputs {
  hits: Hit[];
  query: string;
  loading: boolean;
  favoritesMode: boolean;
}

export function emptyStateKind({ hits, query, loading, favoritesMode }: EmptyInputs): EmptyKind | null {
  const empty = hits.length === 0;
  const q = query.trim();
  if (loading && empty) return 'skeleton';
  if (favoritesMode && empty) return 'favorites';
  if (!favoritesMode && q === '' && empty && !loading) return 'welcome';
  if (!favoritesMode && q.length === 1) return 'short';
  if (empty) return 'zero';
  return null;
}

function tips(): ReactNode[] {
  if (pageLanguage === 'ko') {
    return [
      <>위쪽의 <b>파일 형식(▾)</b> 필터가 켜져 있는지 확인하세요. 끄면 결과가 늘어납니다.</>,
      <>"검색 범위"를 <b>이름 + 내용</b>으로 설정하세요. "내용만"은 파일 이름 일치를 건너뜁니다.</>,
      <>더 짧은 단어나 단어 일부로 검색해 보세요.</>,
      <>정확한 구절은 따옴표로: <code>"지급 명세서"</code></>,
      <>단어 제외: <code>계약 -초안</code> · 둘 중 하나: <code>사과 OR 배</code></>,
      <>와일드카드: <code>*</code> (여러 글자), <code>?</code> (한 글자). 예: <code>보고서*2024</code></>,
      <>파일 형식만으로 검색: <code>*.xlsx</code> 또는 <code>보고서 *.xlsx</code></>,
    ];
  }
  if (pageLanguage === 'ja') {
    return [
      <>上部の<b>ファイルの種類(▾)</b>フィルターがオンになっていないか確認してください。オフにすると結果が増えます。</>,
      <>「検索対象」を<b>名前 + 内容</b>にしてください。「内容のみ」はファイル名の一致を省きます。</>,
      <>短い単語や単語の一部で試してください。</>,
      <>完全一致のフレーズは引用符で: <code>"支払 明細書"</code></>,
      <>単語を除外: <code>契約 -下書き</code> · どちらかの単語: <code>りんご OR なし</code></>,
      <>ワイルドカード: <code>*</code> (任意の文字列)、<code>?</code> (1 文字)。例: <code>報告書*2024</code></>,
      <>ファイルの種類だけで検索: <code>*.xlsx</code> または <code>報告書 *.xlsx</code></>,
    ];
  }
  return [
    <>Check whether the <b>file type (▾)</b> filter at the top is on. Turn it off for more results.</>,
    <>Set "Search in" to <b>Name + content</b>. "Content only" skips file name matches.</>,
    <>Try shorter words or fragments.</>,
    <>Exact phrase in quotes: <code>"payment statement"</code></>,
    <>Exclude a word: <code>contract -draft</code> · Either word: <code>apple OR pear</code></>,
    <>Wildcards: <code>*</code> (any characters), <code>?</code> (one character). Example: <code>report*2024</code></>,
    <>Search by file type only: <code>*.xlsx</code> or <code>report *.xlsx</code></>,
  ];
}

export function EmptyState(props: EmptyInputs) {
  switch (emptyStateKind(props)) {
    case 'skeleton':
      return (
        <div className="result-skeleton" role="status" aria-label={t('검색 중', 'Searching')}>
          {Array.from({ length: 6 }, (_, i) => (
            <div key={i} className="result-skeleton-row">
              <span className="result-skeleton-line w-70" />
              <span className="result-skeleton-line w-90" />
              <span className="result-skeleton-line w-50" />
            </div>
          ))}
        </div>
      );
    case 'favorites':
      return (
        <div className="result-status">
          {t(
            '아직 즐겨찾기가 없습니다. 결과를 오른쪽 클릭하고 “즐겨찾기에 추가”를 선택하세요.',
            'No favorites yet. Right-click a result and choose “Add to favorites”.',
          )}
        </div>
      );
    case 'welcome':
      return (
        <div className="result-status">
          {t(
            '입력하면 검색합니다. Sorvik은 추가한 폴더에서 TXT, MD, DOCX, PDF, HWPX 문서의 내용과 모든 파일의 이름을 찾습니다.',
            'Type to search. Sorvik looks through the contents of TXT, MD, DOCX, PDF and HWPX documents and the names of all files in your added folders.',
          )}
        </div>
      );
    case 'short':
      return (
        <div className="result-status">
          {t(
            '2글자 이상 입력하세요. (한 글자는 너무 많이 일치해서 검색을 기다립니다.)',
            'Type at least 2 characters. (A single character matches too much, so search waits.)',
          )}
        </div>
      );
    case 'zero':
      return (
        <div className="result-status result-status-zero">
          <div className="result-status-title">{t('일치하는 파일이 없습니다', 'No matching files')}</div>
          <div className="result-status-label">{t('이렇게 해 보세요', 'Try this')}</div>
          <ol className="result-status-tips">
            {tips().map((tip, i) => (
              <li key={i}>{tip}</li>
            ))}
          </ol>
        </div>
      );
    default:
      return null;
  }
}
