// The page's language: the choice at load (stored choice, else the web view's language),
// the text function `t`, and changing the choice (which reloads the page).
import { JA_TEXTS } from './ja';

export type Language = 'ko' | 'en' | 'ja';
export type LanguageChoice = Language | 'auto';

export const LANG_KEY = 'sorvik_lang';

function isLanguage(value: unknown): value is Language {
  return value === 'ko' || value === 'en' || value === 'ja';
}

// The stored choice, or 'auto' when none is stored, it is something else, or storage fails.
export function readStoredLanguage(storage: Pick<Storage, 'getItem'> | undefined = safeStorage()): LanguageChoice {
  try {
    const value = storage?.getItem(LANG_KEY);
    return isLanguage(value) ? value : 'auto';
  } catch {
    return 'auto';
  }
}

// The language of a web-view language tag: "ko..." Korean, "ja..." Japanese, else English;
// no tag at all (no navigator) means Korean.
export function languageOfTag(tag: string | undefined | null): Language {
  if (tag == null) return 'ko';
  const lower = tag.toLowerCase();
  if (lower.startsWith('ko')) return 'ko';
  if (lower.startsWith('ja')) return 'ja';
  return 'en';
}

export function chooseLanguage(stored: LanguageChoice, navigatorTag: string | undefined | null): Language {
  return stored === 'auto' ? languageOfTag(navigatorTag) : stored;
}

function safeStorage(): Storage | undefined {
  try {
    return typeof localStorage === 'undefined' ? undefined : localStorage;
  } catch {
    return undefined;
  }
}

function navigatorTag(): string | undefined {
  return typeof navigator === 'undefined' ? undefined : navigator.language;
}

// Fixed when the module loads; unchanged until the page reloads.
export const pageLanguage: Language = chooseLanguage(readStoredLanguage(), navigatorTag());
if (typeof document !== 'undefined') document.documentElement.lang = pageLanguage;

// The text function for one language.
export function makeT(language: Language, dictionary: Readonly<Record<string, string>> = JA_TEXTS) {
  return (ko: string, en: string, ja?: string): string => {
    if (language === 'ko') return ko;
    if (language === 'en') return en;
    if (ja !== undefined) return ja;
    return dictionary[en] ?? en;
  };
}

export const t = makeT(pageLanguage);

// Stores the choice ('auto' removes it) and reloads the page, which then picks its language
// and tells the native side.
export function setLanguage(choice: LanguageChoice, storage: Storage | undefined = safeStorage(),
                            reload: () => void = () => location.reload()): void {
  try {
    if (choice === 'auto') storage?.removeItem(LANG_KEY);
    else storage?.setItem(LANG_KEY, choice);
  } catch {
    // a storage failure leaves the previous choice; the reload still happens
  }
  reload();
}
