// Toasts, the status line and the common error report: the pure rules (the toast list's cap,
// the expiry test, release notes, the donation banner's due date) and the hook that holds them.

import { useCallback, useEffect, useRef, useState } from 'react';
import { errorKind, errorText } from '../bridge';
import { pageLanguage, type Language } from '../i18n';
import { t } from './texts';

export type ToastKind = 'success' | 'error' | 'warn' | 'info';
export interface Toast {
  id: number;
  kind: ToastKind;
  text: string;
  createdAt: number;
}

export const TOAST_LIMIT = 5;
export const TOAST_LIFE_MS = 4000;

/** The list after adding one: the newest four of the list and the new one. */
export function withToast(list: readonly Toast[], toast: Toast): Toast[] {
  return [...list.slice(-(TOAST_LIMIT - 1)), toast];
}

const EXPIRY_PIECES = ['NAS 로그인이 만료', 'NAS login expired', 'NAS のログインの有効期限が切れました'];

/** An expired NAS sign-in: the native side's kind, or its wording in any of the three languages. */
export function isNasExpired(error: unknown): boolean {
  if (errorKind(error) === 'auth_expired') return true;
  const text = errorText(error);
  return EXPIRY_PIECES.some((p) => text.includes(p));
}

/** Release notes in the page's language: Korean before "\n\nEN: ", the rest after it. */
export function pickReleaseNotes(notes: string, language: Language = pageLanguage): string {
  const text = notes.trim();
  const at = text.indexOf('\n\nEN: ');
  if (at < 0) return text;
  return (language === 'ko' ? text.slice(0, at) : text.slice(at + 6)).trim();
}

/**
 * The notice of a page the window reloaded because its web process ended ("?recovered=crashed"
 * or "?recovered=memory" in the address), or null for a normal start.
 */
export function recoveryNotice(search: string, text = t): string | null {
  const why = new URLSearchParams(search).get('recovered');
  if (why === null) return null;
  if (why === 'memory') {
    return text('화면이 메모리를 너무 많이 써서 멈췄습니다. 다시 불러왔습니다.',
      'The window ran out of memory and stopped; it was reloaded.',
      '画面がメモリを使いすぎて停止したため、再読み込みしました。');
  }
  return text('화면이 예기치 않게 멈춰서 다시 불러왔습니다.',
    'The window stopped unexpectedly and was reloaded.',
    '画面が予期せず停止したため、再読み込みしました。');
}

export const FIRST_RUN_KEY = 'sorvik_first_run';
export const DONATE_SHOWN_KEY = 'sorvik_donate_shown';
export const DONATE_AFTER_MS = 604_800_000;

/** Whether the donation banner is due; records the first start. Storage failures: not due. */
export function donationDue(now: number, storage: Storage): boolean {
  try {
    const stored = Number(storage.getItem(FIRST_RUN_KEY));
    const first = Number.isFinite(stored) && stored !== 0 ? stored : now;
    storage.setItem(FIRST_RUN_KEY, String(first));
    return now - first >= DONATE_AFTER_MS && storage.getItem(DONATE_SHOWN_KEY) !== '1';
  } catch {
    return false;
  }
}

export interface Notices {
  toasts: Toast[];
  status: string;
  pushToast(kind: ToastKind, text: string): void;
  dismissToast(id: number): void;
  setStatus(text: string): void;
  reportError(error: unknown, context: string, quiet?: boolean): void;
}

/** What happens on an expired sign-in besides the texts (the stored session is forgotten). */
export interface ExpiryHooks {
  /** Removes the stored session token; answers whether one was stored. */
  forgetSession(): Promise<boolean>;
}

export function useNotices(expiry: ExpiryHooks): Notices {
  const [toasts, setToasts] = useState<Toast[]>([]);
  const [status, setStatus] = useState('');
  const counter = useRef(0);
  const expiryRef = useRef(expiry);
  expiryRef.current = expiry;

  const pushToast = useCallback((kind: ToastKind, text: string) => {
    counter.current += 1;
    const toast = { id: counter.current, kind, text, createdAt: Date.now() };
    setToasts((list) => withToast(list, toast));
  }, []);
  const dismissToast = useCallback((id: number) => setToasts((list) => list.filter((x) => x.id !== id)), []);

  // Every change of the list gives every toast four more seconds: one timer, restarted by each
  // change, takes away the toasts it saw.
  useEffect(() => {
    if (toasts.length === 0) return;
    const ids = new Set(toasts.map((x) => x.id));
    const timer = setTimeout(() => setToasts((list) => list.filter((x) => !ids.has(x.id))), TOAST_LIFE_MS);
    return () => clearTimeout(timer);
  }, [toasts]);

  const reportError = useCallback(
    (error: unknown, context: string, quiet = false) => {
      if (isNasExpired(error)) {
        try {
          localStorage.removeItem('sorvik_nas_user');
        } catch {
          // ignored
        }
        setStatus(t('NAS 로그인이 만료됨 — 다시 로그인하세요', 'NAS sign-in expired — please sign in again'));
        expiryRef.current.forgetSession().then(
          (hadSession) => {
            if (hadSession || !quiet) {
              pushToast('error', t(
                'NAS 로그인이 만료되었습니다. 네트워크 폴더(SMB) 창의 서버 로그인으로 다시 로그인하세요.',
                'NAS sign-in expired. Sign in again with server login in the network folder (SMB) dialog.'));
            }
          },
          () => {
            if (!quiet) pushToast('error', t('NAS 로그인이 만료되었습니다. 네트워크 폴더(SMB) 창의 서버 로그인으로 다시 로그인하세요.',
              'NAS sign-in expired. Sign in again with server login in the network folder (SMB) dialog.'));
          },
        );
        return;
      }
      const text = context ? `${context}: ${errorText(error)}` : errorText(error);
      setStatus(text);
      if (!quiet) pushToast('error', text);
    },
    [pushToast],
  );

  return { toasts, status, pushToast, dismissToast, setStatus, reportError };
}
