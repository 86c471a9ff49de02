// The notices the page draws: toasts, the update, service, donation and verify banners, the
// footer with the version and the update check, and the About dialog.

import { useEffect, useRef, useState } from 'react';
import { invoke, errorText, listen } from '../bridge';
import { appVersion, installUpdate, restartApp } from '../commands';
import { Modal } from '../dialogs/Modal';
import { DONATE_SHOWN_KEY, donationDue, pickReleaseNotes, type Toast } from './notices';
import { formatCount, t } from './texts';
import './notices.css';

const ICONS: Record<string, string> = { success: '✓', error: '✕', warn: '⚠' };

export function ToastStack({ toasts, onDismiss }: { toasts: Toast[]; onDismiss(id: number): void }) {
  return (
    <div className="toast-container" aria-live="polite">
      {toasts.map((toast) => (
        <div key={toast.id} className={`toast toast-${toast.kind}`} role={toast.kind === 'error' ? 'alert' : 'status'}>
          <span className="toast-icon" aria-hidden="true">{ICONS[toast.kind] ?? 'ℹ'}</span>
          <span className="toast-text">{toast.text}</span>
          <button type="button" className="toast-close" aria-label={t('닫기', 'Close')} onClick={() => onDismiss(toast.id)}>×</button>
        </div>
      ))}
    </div>
  );
}

type UpdateState =
  | { kind: 'none' }
  | { kind: 'available'; version: string; notes: string }
  | { kind: 'downloading'; version: string }
  | { kind: 'error'; version: string; message: string }
  | { kind: 'ready'; version: string };

export function UpdateBanner() {
  const [state, setState] = useState<UpdateState>({ kind: 'none' });
  const [dismissed, setDismissed] = useState(false);

  useEffect(() => {
    let stop: (() => void) | null = null;
    let gone = false;
    listen<{ version: string; notes?: string | null }>('update-available', (p) => {
      setState({ kind: 'available', version: String(p?.version ?? ''), notes: pickReleaseNotes(String(p?.notes ?? '')) });
      setDismissed(false);
    }).then((s) => (gone ? s() : (stop = s)), () => {});
    return () => {
      gone = true;
      stop?.();
    };
  }, []);

  if (state.kind === 'none' || dismissed) return null;
  const close = (
    <button type="button" className="update-close" aria-label={t('닫기', 'Close')} onClick={() => setDismissed(true)}>×</button>
  );
  const install = async (version: string) => {
    setState({ kind: 'downloading', version });
    try {
      const release = await invoke<{ rid: number } | null>('plugin:updater|check');
      if (!release) {
        setState({ kind: 'error', version, message: t('업데이트 정보를 가져오지 못했습니다.', "Couldn't get update information.") });
        return;
      }
      await invoke('plugin:updater|download_and_install', { onEvent: null, rid: release.rid });
      setState({ kind: 'ready', version });
    } catch (e) {
      setState({ kind: 'error', version, message: errorText(e) });
    }
  };
  switch (state.kind) {
    case 'available':
      return (
        <div className="update-banner is-available" role="alertdialog" aria-live="assertive">
          <span className="update-icon">⬆️</span>
          <span>
            {t('새 버전 ', 'Version ', '新しいバージョン ')}<b>v{state.version}</b>
            {t('을(를) 사용할 수 있습니다', ' is available', ' が利用できます')}
            {state.notes ? ` — ${state.notes}` : ''}
          </span>
          <button type="button" className="update-install" onClick={() => install(state.version)}>{t('설치', 'Install')}</button>
          {close}
        </div>
      );
    case 'downloading':
      return (
        <div className="update-banner is-downloading" role="status">
          <span className="update-dot" />
          <span>{t(`v${state.version} 다운로드 중…`, `Downloading v${state.version}…`, `v${state.version} をダウンロード中…`)}</span>
        </div>
      );
    case 'error':
      return (
        <div className="update-banner is-error" role="alert">
          <span className="update-icon">⚠️</span>
          <span>{t(`업데이트 실패: ${state.message}`, `Update failed: ${state.message}`, `アップデートに失敗しました: ${state.message}`)}</span>
          {close}
        </div>
      );
    case 'ready':
      return (
        <div className="update-banner is-ready" role="status">
          <span className="update-icon">✨</span>
          <span>{t(`v${state.version} 준비 완료. 다시 시작하면 적용됩니다.`, `v${state.version} is ready. Restart to apply it.`,
            `v${state.version} の準備ができました。再起動すると適用されます。`)}</span>
          <button type="button" className="update-restart" onClick={() => restartApp().catch(() => {})}>{t('지금 다시 시작', 'Restart now')}</button>
          {close}
        </div>
      );
  }
}

type ServiceState = { kind: 'hidden' } | { kind: 'outdated' } | { kind: 'busy' } | { kind: 'error'; message: string };

export function ServiceBanner() {
  const [state, setState] = useState<ServiceState>({ kind: 'hidden' });
  useEffect(() => {
    invoke<string>('service_status').then((s) => s === 'outdated' && setState({ kind: 'outdated' }), () => {});
  }, []);
  const hide = () => setState({ kind: 'hidden' });
  const close = <button type="button" className="update-close" aria-label={t('닫기', 'Close')} onClick={hide}>×</button>;
  if (state.kind === 'hidden') return null;
  if (state.kind === 'busy') {
    return (
      <div className="update-banner is-downloading" role="status">
        <span className="update-dot" />
        <span>{t('드라이브 색인 서비스 업데이트 중… 관리자 확인 창에서 "예"를 누르세요',
          'Updating the drive indexing service… click "Yes" in the admin prompt',
          'ドライブ索引サービスを更新中… 管理者の確認で「はい」をクリックしてください')}</span>
      </div>
    );
  }
  if (state.kind === 'error') {
    return (
      <div className="update-banner is-error" role="alert">
        <span className="update-icon">⚠️</span>
        <span>{t(`서비스 설치/업데이트 실패: ${state.message}`, `Service install/update failed: ${state.message}`,
          `サービスのインストール/更新に失敗しました: ${state.message}`)}</span>
        {close}
      </div>
    );
  }
  const update = () => {
    setState({ kind: 'busy' });
    invoke('set_service_installed', { install: true }).then(hide, (e) => setState({ kind: 'error', message: errorText(e) }));
  };
  return (
    <div className="update-banner is-available" role="alertdialog">
      <span className="update-icon">🛡️</span>
      <span>{t('드라이브 색인 서비스가 앱보다 오래되었습니다. 최신 수정을 받으려면 업데이트하세요.',
        'The drive indexing service is older than the app. Update it to get the latest fixes.')}</span>
      <button type="button" className="update-install" onClick={update}>{t('업데이트', 'Update')}</button>
      {close}
    </div>
  );
}

export function DonationBanner() {
  const [shown, setShown] = useState(false);
  useEffect(() => {
    let storage: Storage;
    try {
      storage = localStorage;
    } catch {
      return;
    }
    if (!donationDue(Date.now(), storage)) return;
    const show = () => {
      try {
        storage.setItem(DONATE_SHOWN_KEY, '1');
      } catch {
        return;
      }
      setShown(true);
    };
    if (document.hasFocus()) {
      show();
      return;
    }
    window.addEventListener('focus', show, { once: true });
    return () => window.removeEventListener('focus', show);
  }, []);
  if (!shown) return null;
  return (
    <div className="update-banner is-available donation-banner" role="status">
      <span className="update-icon">☕</span>
      <span>{t('Sorvik이 도움이 되나요? 광고 없이 무료입니다. 후원금은 코드 서명에 쓰여, 설치하고 실행할 때 보안 경고가 훨씬 줄어듭니다.',
        "Is Sorvik helping you? It's free with no ads. Donations go toward code signing, so you'll see far fewer security warnings when installing and starting it.")}</span>
      <button type="button" className="update-install" onClick={() => {
        invoke('open_donate').catch(() => {});
        setShown(false);
      }}>{t('후원 방법 보기', 'See how to help')}</button>
      <button type="button" className="update-close" aria-label={t('닫기', 'Close')} onClick={() => setShown(false)}>×</button>
    </div>
  );
}

export interface VerifyProgress {
  folder_id: number;
  total: number;
  checked: number;
  removed: number;
  done: boolean;
}

export function VerifyBanner({ p, onCancel }: { p: VerifyProgress | null; onCancel(): void }) {
  if (!p || p.done) return null;
  const percent = p.total > 0 ? Math.min(100, (p.checked / p.total) * 100) : 0;
  return (
    <div className="verify-banner" role="status">
      <span className="verify-banner-text">
        {t(`확인 중… ${formatCount(p.checked)} / ${formatCount(p.total)} · ${formatCount(p.removed)}개 제거`,
          `Verifying… ${formatCount(p.checked)} / ${formatCount(p.total)} · removed ${formatCount(p.removed)}`,
          `確認中… ${formatCount(p.checked)} / ${formatCount(p.total)} · ${formatCount(p.removed)} 件削除`)}
      </span>
      <span className="verify-banner-bar" aria-hidden="true">
        <span className="verify-banner-fill" style={{ width: `${percent}%` }} />
      </span>
      <button type="button" className="verify-banner-cancel" onClick={onCancel}>{t('취소', 'Cancel')}</button>
    </div>
  );
}

export function useAppVersion(): string {
  const [version, setVersion] = useState('');
  useEffect(() => {
    appVersion().then(setVersion, () => {});
  }, []);
  return version;
}

export function AppFooter({ onOpenAbout }: { onOpenAbout(): void }) {
  const version = useAppVersion();
  const [checking, setChecking] = useState(false);
  const [note, setNote] = useState('');
  const noteTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (noteTimer.current) clearTimeout(noteTimer.current);
  }, []);
  const showFor = (text: string, ms: number) => {
    setNote(text);
    if (noteTimer.current) clearTimeout(noteTimer.current);
    noteTimer.current = setTimeout(() => setNote(''), ms);
  };
  const check = async () => {
    setChecking(true);
    try {
      const release = await invoke<{ version: string } | null>('plugin:updater|check');
      if (!release) {
        showFor(t('최신 버전입니다', "You're up to date"), 3000);
        return;
      }
      setNote(t(`v${release.version} 설치 중…`, `Installing v${release.version}…`, `v${release.version} をインストール中…`));
      await installUpdate();
    } catch (e) {
      showFor(t(`오류: ${errorText(e)}`, `Error: ${errorText(e)}`, `エラー: ${errorText(e)}`), 5000);
    } finally {
      setChecking(false);
    }
  };
  return (
    <div className="app-footer">
      <button type="button" className="app-credit about-version" title={t('Sorvik 정보 · 오픈 소스 라이선스', 'About Sorvik · open source licenses')}
              onClick={onOpenAbout}>v{version || '…'}</button>
      <button type="button" className="update-check-btn" disabled={checking} onClick={check}>
        {checking ? t('확인 중…', 'Checking…') : t('업데이트 확인', 'Check for updates')}
      </button>
      {note && <div className="update-status">{note}</div>}
    </div>
  );
}

export function AboutDialog({ onClose }: { onClose(): void }) {
  const version = useAppVersion();
  const [licenses, setLicenses] = useState<string | null>(null);
  const showLicenses = () => {
    import('./licenses').then((m) => m.loadLicenses()).then(
      (text) => setLicenses(text),
      () => setLicenses(t('라이선스 목록을 불러오지 못했습니다.', "Couldn't load the license list.")),
    );
  };
  const footer = (
    <>
      {licenses !== null ? (
        <button type="button" className="btn" onClick={() => setLicenses(null)}>{t('← 정보', '← About')}</button>
      ) : (
        <button type="button" className="btn" onClick={showLicenses}>{t('오픈 소스 라이선스', 'Open source licenses')}</button>
      )}
      <button type="button" className="btn btn-primary" onClick={onClose}>{t('확인', 'OK')}</button>
    </>
  );
  return (
    <Modal title={licenses !== null ? t('오픈 소스 라이선스', 'Open source licenses') : t('Sorvik 정보', 'About Sorvik')}
           wide={licenses !== null} onClose={onClose} footer={footer}>
      {licenses !== null ? (
        <pre className="about-licenses">{licenses}</pre>
      ) : (
        <div className="about-info">
          <div className="about-name">Sorvik</div>
          <div>{t(`버전 ${version || '…'}`, `Version ${version || '…'}`, `バージョン ${version || '…'}`)}</div>
          <div>{t('파일 이름과 문서 내용을 검색하는 프리웨어', 'Freeware for searching file names and document contents')}</div>
          <button type="button" className="about-link" onClick={() => invoke('open_website').catch(() => {})}>
            {t('릴리스 페이지', 'Release page', 'リリースページ')}
          </button>
          <button type="button" className="about-link" onClick={() => invoke('open_donate').catch(() => {})}>
            {t('☕ Sorvik 후원하기', '☕ Support Sorvik')}
          </button>
        </div>
      )}
    </Modal>
  );
}

export interface CopyProgress {
  destination: string;
  total: number;
  copied: number;
  errors: number;
  skipped: number;
  current: string;
  done: boolean;
  /** The first failure, "{file name}: {cause}", present once a file failed. */
  first_error?: string;
}

/** The status line when a copy has ended: the count, the place and, after failures, the first cause. */
export function copyDoneText(p: CopyProgress): string {
  let text = t(`복사됨 ${p.copied.toLocaleString()} → ${p.destination}`, `Copied ${p.copied.toLocaleString()} → ${p.destination}`,
    `コピーしました ${p.copied.toLocaleString()} → ${p.destination}`);
  if (p.errors > 0) text += t(` · 오류 ${p.errors}`, ` · errors ${p.errors}`, ` · エラー ${p.errors}`);
  if (p.first_error) text += ` (${p.first_error})`;
  return text;
}

/** The status-bar line of a running copy. */
export function copyProgressText(p: CopyProgress): string {
  const percent = p.total > 0 ? Math.round((p.copied / p.total) * 100) : 0;
  let line = t(`복사 중 ${formatCount(p.copied)} / ${formatCount(p.total)} (${percent}%)`,
    `Copying ${formatCount(p.copied)} / ${formatCount(p.total)} (${percent}%)`,
    `コピー中 ${formatCount(p.copied)} / ${formatCount(p.total)} (${percent}%)`);
  if (p.errors > 0) line += t(` · 오류 ${p.errors}`, ` · errors ${p.errors}`, ` · エラー ${p.errors}`);
  const current = p.current ?? '';
  if (current !== '') line += ` · ${current.length > 50 ? `${current.slice(0, 49)}…` : current}`;
  return line;
}

export function CopyProgressBar({ p, onCancel }: { p: CopyProgress | null; onCancel(): void }) {
  const percent = p && p.total > 0 ? (p.copied / p.total) * 100 : 0;
  return (
    <div className="progress-wrap">
      <div className={p ? 'progress-bar' : 'progress-bar is-indeterminate'}>
        <div className="progress-fill" style={{ width: `${percent}%` }} />
      </div>
      <span className="progress-text">{p ? copyProgressText(p) : t('복사 시작 중…', 'Starting copy…')}</span>
      {!p?.done && <button type="button" className="progress-cancel-btn" onClick={onCancel}>{t('취소', 'Cancel')}</button>}
    </div>
  );
}
