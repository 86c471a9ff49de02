// Pure rules of the network-folder dialog: the NAS address as typed turned into a host, the
// share-name check, and the readings of failed listing and sign-in texts.
import { t } from '../i18n';

// The host of a typed NAS address: "smb://", leading slashes and backslashes, a "user:pass@"
// prefix and everything from the first "/" or "\" on are dropped. May be empty.
export function normalizeSmbHost(text: string): string {
  let s = text.trim();
  if (/^smb:\/\//i.test(s)) s = s.slice(6);
  s = s.replace(/^[/\\]+/, '');
  const at = s.lastIndexOf('@');
  if (at >= 0 && s.slice(0, at).includes(':')) s = s.slice(at + 1);
  const cut = s.search(/[/\\]/);
  return cut >= 0 ? s.slice(0, cut) : s;
}

// The share name as typed, without leading slashes; null when it names a path below a share
// (the connection is made to a share, never to a folder inside one).
export function shareNameOf(text: string): { name: string } | { error: string } {
  const name = text.trim().replace(/^[/\\]+/, '').replace(/[/\\]+$/, '');
  if (/[/\\]/.test(name)) {
    return { error: t('공유 폴더 이름만 입력하세요 (그 아래 경로는 입력할 수 없습니다).',
                      'Enter the share name only, not a folder path below it.',
                      '共有フォルダー名のみを入力してください(その下のパスは指定できません)。') };
  }
  return { name };
}

const ACCESS_DENIED = /액세스가?\s*거부|access\s*(is\s*)?denied|시스템 오류 5\b|\berror 5\b|1326|1327|1330|logon fail|인증이 필요|sign-in is required/i;
const OTHER_ACCOUNT = ['다른 계정으로 연결', 'connected with a different account', '別のアカウントで接続'];

// A failed share listing that means "sign in first".
export function needsSignIn(errorText: string): boolean {
  return ACCESS_DENIED.test(errorText);
}

// A failed share sign-in because the host is connected under another account.
export function isOtherAccount(errorText: string): boolean {
  return OTHER_ACCOUNT.some((m) => errorText.includes(m));
}

// The text shown for a refused NAS sign-in; the server's rate limit gets its own wording.
export function loginErrorText(errorText: string): string {
  if (!errorText.includes('429')) return errorText;
  const m = /(\d+)\s*초/.exec(errorText);
  if (m) {
    return t(`로그인 시도가 너무 많습니다. ${m[1]}초 후에 다시 시도하세요.`,
             `Too many sign-in attempts. Try again in ${m[1]} seconds.`,
             `ログイン試行が多すぎます。${m[1]}秒後にもう一度お試しください。`);
  }
  return t('로그인 시도가 너무 많습니다. 잠시 후 다시 시도하세요.', 'Too many sign-in attempts. Try again in a moment.',
           'ログイン試行が多すぎます。しばらくしてからもう一度お試しください。');
}

// The last non-empty component of a share path.
export function shareLabel(path: string): string {
  const parts = path.split(/[\\/]/).filter(Boolean);
  return parts[parts.length - 1] ?? path;
}

// True when the server address travels without encryption (http, not https).
export function isPlainHttp(url: string): boolean {
  try {
    return new URL(url.trim()).protocol !== 'https:';
  } catch {
    return true;
  }
}

// The host name of a stored server address, or null when it does not parse.
export function serverHost(url: string | null): string | null {
  if (!url) return null;
  try {
    const host = new URL(url.trim()).hostname;
    return host || null;
  } catch {
    return null;
  }
}
