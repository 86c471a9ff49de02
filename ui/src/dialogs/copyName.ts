// The name of a copy's folder or archive: the word for search results, the query part and the
// local date and time, e.g. "SearchResults_report_20250303_090507".
import { t } from '../i18n';

const UNSAFE = /[\\/:*?"<>|]/g;

function two(n: number): string {
  return String(n).padStart(2, '0');
}

// The search-box text trimmed, cut to 20 characters, with characters a file name cannot hold
// replaced by "_".
export function queryPart(query: string): string {
  return Array.from(query.trim()).slice(0, 20).join('').replace(UNSAFE, '_');
}

export function copyName(query: string, now: Date, word: string = t('검색결과', 'SearchResults', '検索結果')): string {
  const date = `${now.getFullYear()}${two(now.getMonth() + 1)}${two(now.getDate())}`;
  const time = `${two(now.getHours())}${two(now.getMinutes())}${two(now.getSeconds())}`;
  return `${word}_${queryPart(query)}_${date}_${time}`;
}
