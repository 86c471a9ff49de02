// The two NAS tokens (the server's API token and the sign-in session token) live only in the
// desktop's secret store, reached through nas_token_get / nas_token_set; never in local storage.
import { invoke } from '../bridge';

export const API_TOKEN = 'sorvik_remote_token';
export const SESSION_TOKEN = 'sorvik_nas_session_token';
export type TokenName = typeof API_TOKEN | typeof SESSION_TOKEN;

export const REMOTE_URL_KEY = 'sorvik_remote_url';
export const NAS_USER_KEY = 'sorvik_nas_user';
export const SMB_LAST_SERVER_KEY = 'sorvik_smb_last_server';

export function readToken(name: TokenName): Promise<string | null> {
  return invoke<string | null>('nas_token_get', { name }).then((v) => (typeof v === 'string' && v ? v : null));
}

// Stores the token, or removes it for null.
export function writeToken(name: TokenName, value: string | null): Promise<void> {
  return invoke<void>('nas_token_set', { name, value });
}

// Local-storage helpers: a failed read gives null, a failed write is ignored.
export function readLocal(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeLocal(key: string, value: string | null): void {
  try {
    if (value === null) localStorage.removeItem(key);
    else localStorage.setItem(key, value);
  } catch {
    // ignored: the value simply is not kept
  }
}
