// Wrappers of the native search commands and of the file-icon command.

import { invoke } from '../bridge';
import type { SearchCommands } from './controller';
import type { Hit, SearchArgs } from './types';

export const searchCommands: SearchCommands = {
  search: (args: SearchArgs) => invoke<Hit[]>('search', { args }),
  searchCount: (args: SearchArgs) => invoke<number>('search_count', { args }),
  /** The answer's [id, snippet] pairs as a map from id to snippet. */
  async searchSnippets(ids: number[], query: string) {
    const pairs = await invoke<[number, string][]>('search_snippets', { ids, query });
    return new Map(Array.isArray(pairs) ? pairs : []);
  },
};

export function fileIconCommand(ext: string, isDir: boolean): Promise<string | null> {
  return invoke<string | null>('file_icon', { ext, isDir });
}
