// The page-wide NAS session: at start the stored server mode and sign-in are restored, once.
// Tokens come from the secret store only (nasTokens.ts).
import { invoke } from '../bridge';
import { API_TOKEN, readLocal, readToken, REMOTE_URL_KEY, SESSION_TOKEN } from './nasTokens';
import type { WhoamiResp } from './nasTypes';

// Restores the server mode and the sign-in; `onAccount` gets the signed-in user while
// `stillOpen` holds. Every failure leaves the page in local mode without a message.
export async function restoreNasSession(onAccount: (user: string) => void, stillOpen: () => boolean = () => true): Promise<void> {
  const url = readLocal(REMOTE_URL_KEY);
  if (!url) return;
  try {
    const token = await readToken(API_TOKEN).catch(() => null);
    await invoke('set_remote_mode', { args: { url, token } });
    const session = await readToken(SESSION_TOKEN).catch(() => null);
    if (!session) return;
    await invoke('nas_restore_session', { token: session });
    const account = await invoke<WhoamiResp | null>('nas_whoami');
    if (account && stillOpen()) onAccount(account.user);
  } catch {
    // local mode
  }
}
