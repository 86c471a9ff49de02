// Wrappers of the shell's plug-in commands and of the native commands the page frame uses.
import { invoke } from './bridge';
import { holdFocusAcrossDialog } from './focusReturn';
import { pageLanguage, t } from './i18n';

export const appVersion = (): Promise<string> => invoke<string>('plugin:app|version');

// What the folder picker is for: its title names the action, in the page's language.
export type FolderPurpose = 'add' | 'exclude' | 'copy';

export function folderPickerTitle(purpose: FolderPurpose): string {
  switch (purpose) {
    case 'add': return t('검색할 폴더 추가', 'Add a folder to search', '検索するフォルダーを追加');
    case 'exclude': return t('제외할 폴더 선택', 'Choose a folder to exclude', '除外するフォルダーを選択');
    case 'copy': return t('복사할 대상 폴더 선택', 'Choose the destination folder', 'コピー先のフォルダーを選択');
  }
}

// A folder chosen by the user, or null when cancelled. The picker opens in the user's home; when
// it closes, however it closes, the keyboard focus goes back where it was (focusReturn.ts).
export async function pickFolder(purpose: FolderPurpose): Promise<string | null> {
  const options = { directory: true, multiple: false, title: folderPickerTitle(purpose) };
  const giveFocusBack = holdFocusAcrossDialog();
  try {
    const answer = await invoke<unknown>('plugin:dialog|open', { options });
    return typeof answer === 'string' ? answer : null;
  } finally {
    giveFocusBack();
  }
}

export interface UpdateRelease {
  rid: number;
  currentVersion: string;
  version: string;
  date?: string | null;
  body?: string | null;
}

export async function checkUpdate(): Promise<{ available: true; version: string } | { available: false }> {
  const release = await invoke<UpdateRelease | null>('plugin:updater|check');
  return release ? { available: true, version: release.version } : { available: false };
}

export async function restartApp(): Promise<void> {
  await invoke('show_on_next_start').catch(() => {});
  await invoke('plugin:process|restart');
}

export async function installUpdate(): Promise<void> {
  const release = await invoke<UpdateRelease | null>('plugin:updater|check');
  if (!release) throw t('업데이트 없음', 'No update available');
  await invoke('plugin:updater|download_and_install', { onEvent: null, rid: release.rid });
  await restartApp();
}

// Tells the native side the page's language; a failure is ignored.
export function sendLanguage(): void {
  invoke('set_language', { en: pageLanguage !== 'ko', lang: pageLanguage }).catch(() => {});
}
