// Records exchanged with the native search commands: the request and one result row.

export type SearchMode = 'all' | 'title' | 'body';

/** The request of the "search", "search_count" and "export_results" commands. */
export interface SearchArgs {
  query: string;
  sort?: string;
  mode?: SearchMode | string;
  folder_id?: number | null;
  limit?: number;
  offset?: number;
  ext_filter?: string[];
  mtime_after?: number;
  mtime_before?: number;
  size_min?: number;
  size_max?: number;
  only_dirs?: boolean;
  path_terms?: string[];
}

/** One result row as the native side answers it. */
export interface Hit {
  id: number;
  path: string;
  ext: string;
  has_content: boolean;
  snippet: string;
  score: number;
  mtime: number;
  ctime: number;
  size: number;
  is_dir?: boolean;
  run_count: number;
  host?: string;
}

export const SORT_KEYS = [
  'relevance',
  'mtime_desc',
  'mtime_asc',
  'ctime_desc',
  'ctime_asc',
  'name_asc',
  'name_desc',
  'runs_desc',
  'size_desc',
  'size_asc',
  'path_asc',
  'path_desc',
] as const;

export type SortKey = (typeof SORT_KEYS)[number];
