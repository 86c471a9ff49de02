// The settings dialog (its own module, loaded the first time it opens): language, font size,
// closing, the show-window shortcut, start at login, the drive service, exclusions, shortcuts,
// version, the NAS sign-in, network reset, NAS server mode, usage statistics and index reset.
// Each row answers its own command and shows its own failure; nothing unsaved outlives it.
// The dialog opens in its final layout: it waits a moment for the answers that shape the rows
// above the exclusion form, and a row whose answer is still missing keeps its final size
// (disabled, or with the drive-service row's tallest wording reserved), so nothing moves
// under the pointer when the answer comes.
import { useEffect, useRef, useState } from 'react';
import { errorText, invoke } from '../bridge';
import { appVersion, pickFolder } from '../commands';
import { readStoredLanguage, setLanguage, t, type LanguageChoice } from '../i18n';
import { AdminStats } from './AdminStats';
import { Modal } from './Modal';
import { API_TOKEN, readLocal, readToken, REMOTE_URL_KEY, SESSION_TOKEN, writeLocal, writeToken } from './nasTokens';
import type { RemoteStatus, WhoamiResp } from './nasTypes';
import { isPlainHttp } from './smbText';

export const FONT_SIZE_KEY = 'sorvik_font_size';
export const FONT_SIZES = [12, 13, 14, 15, 16];
export const HOTKEYS: (string | null)[] = ['CommandOrControl+Shift+Space', 'CommandOrControl+Alt+Space', 'Alt+Shift+F', null];
export const RESET_ARM_MS = 4000;
// How long the dialog waits for its opening answers before it shows: the settings the program
// answers from memory get the longer wait, the drive-service status (which may wait for the
// service's socket or a free worker) the shorter one. After the shorter wait the frame shows
// with a placeholder of its final size if the settings are still missing.
export const OPENING_SHOW_MS = 250;
export const OPENING_LONGEST_MS = 2000;

// An opening request's answer: undefined while it is pending, null when it failed.
type Answer<T> = T | null | undefined;

// Sends a command once when the dialog opens; its answer, and a setter for later replies.
function useOpeningAnswer<T>(command: string): [Answer<T>, (value: T | null) => void] {
  const [value, setValue] = useState<Answer<T>>(undefined);
  useEffect(() => {
    let live = true;
    invoke<T>(command).then((v) => live && setValue(v), () => live && setValue(null));
    return () => {
      live = false;
    };
  }, [command]);
  return [value, setValue];
}

function useWaited(ms: number): boolean {
  const [over, setOver] = useState(false);
  useEffect(() => {
    const timer = setTimeout(() => setOver(true), ms);
    return () => clearTimeout(timer);
  }, [ms]);
  return over;
}

export interface BackgroundSettings {
  keep_in_tray: boolean;
  hotkey: string | null;
  hotkey_error: string | null;
  autostart: boolean;
}

export interface SettingsModalProps {
  open?: boolean;
  onClose: () => void;
  onSearchInvalidated?: () => void;
  onCacheReset?: () => void;
  onSetCacheScope?: (user: string) => void;
  onOpenAbout?: () => void;
  onResetIndex?: () => void;
  reload?: () => void;
}

export function hotkeyLabel(hotkey: string | null): string {
  if (hotkey === null) return t('끄기', 'Off', 'オフ');
  return hotkey.replace('CommandOrControl', 'Ctrl').replace('Space', t('스페이스', 'Space', 'スペース'));
}

// The non-empty trimmed lines of a text area.
export function linesOf(text: string): string[] {
  return text.split('\n').map((l) => l.trim()).filter(Boolean);
}

function Chip(props: { active?: boolean; disabled?: boolean; title?: string; danger?: boolean; className?: string;
                       onClick: () => void; children: React.ReactNode }) {
  const cls = ['chip', props.active ? 'is-active' : '', props.danger ? 'is-danger' : '', props.className ?? ''].filter(Boolean).join(' ');
  return (
    <button type="button" className={cls} aria-pressed={props.active} disabled={props.disabled} title={props.title}
            onClick={props.onClick}>{props.children}</button>
  );
}

function Row(props: { label: string; className?: string; children: React.ReactNode }) {
  return (
    <div className={`settings-row ${props.className ?? ''}`}>
      <span className="settings-label">{props.label}</span>
      <div className="settings-value">{props.children}</div>
    </div>
  );
}

function readFontSize(): number {
  const n = Number(readLocal(FONT_SIZE_KEY));
  return Number.isFinite(n) && n > 0 ? n : 14;
}

function LanguageRow() {
  const current = readStoredLanguage();
  const choices: [LanguageChoice, string][] = [['auto', t('자동 (시스템)', 'Auto (system)', '自動 (システム)')],
    ['ko', '한국어'], ['en', 'English'], ['ja', '日本語']];
  return (
    <Row label="언어 / Language / 言語">
      {choices.map(([c, label]) => <Chip key={c} active={current === c} onClick={() => setLanguage(c)}>{label}</Chip>)}
    </Row>
  );
}

function FontRow() {
  const [size, setSize] = useState(readFontSize);
  const choose = (px: number) => {
    setSize(px);
    writeLocal(FONT_SIZE_KEY, String(px));
    document.documentElement.style.setProperty('--app-font-size', `${px}px`);
  };
  return (
    <Row label={t('글자 크기', 'Font size', '文字サイズ')}>
      {FONT_SIZES.map((px) => <Chip key={px} active={size === px} onClick={() => choose(px)}>{px}px</Chip>)}
    </Row>
  );
}

// Closing, the show-window shortcut and start at login. Until the settings are known (or when
// they could not be read) the rows keep their place with every chip disabled and none marked.
function BackgroundRows(props: { settings: Answer<BackgroundSettings>; onSettings: (s: BackgroundSettings) => void }) {
  const settings = props.settings ?? null;
  const [error, setError] = useState('');
  const known = settings !== null;

  const change = (patch: Partial<{ keepInTray: boolean; hotkey: string | null; autostart: boolean }>) => {
    if (!settings) return;
    setError('');
    const args = { keepInTray: settings.keep_in_tray, hotkey: settings.hotkey, autostart: settings.autostart, ...patch };
    invoke<BackgroundSettings>('set_background_settings', args).then(props.onSettings, (e) => setError(errorText(e)));
  };
  return (
    <>
      <Row label={t('창을 닫을 때', 'When closing the window', 'ウィンドウを閉じるとき')}>
        <Chip active={settings?.keep_in_tray === true} disabled={!known} onClick={() => change({ keepInTray: true })}
              title={t('트레이에 남아 색인을 계속하고 단축키로 바로 다시 열립니다',
                       'Stays in the tray, keeps indexing, and reopens instantly with the shortcut',
                       'トレイに残ってインデックスを続け、ショートカットですぐに開きます')}>
          {t('트레이에 유지', 'Keep in tray', 'トレイに常駐')}
        </Chip>
        <Chip active={settings?.keep_in_tray === false} disabled={!known} onClick={() => change({ keepInTray: false })}>{t('종료', 'Quit', '終了')}</Chip>
      </Row>
      <Row label={t('창 보이기 단축키', 'Show window shortcut', 'ウィンドウ表示のショートカット')} className="hotkey-row">
        {HOTKEYS.map((h) => (
          <Chip key={h ?? 'off'} active={known && settings.hotkey === h} disabled={!known} onClick={() => change({ hotkey: h })}>{hotkeyLabel(h)}</Chip>
        ))}
      </Row>
      {settings?.hotkey && settings.hotkey_error && (
        <div className="settings-error hotkey-error">
          {t('다른 앱이 이미 이 단축키를 사용합니다. 다른 단축키를 고르세요.',
             'Another app already uses this shortcut. Pick a different one.',
             '他のアプリがこのショートカットを使用しています。別のものを選んでください。')}
        </div>
      )}
      <Row label={t('로그인 시 시작', 'Start at login', 'ログイン時に起動')}>
        <Chip active={settings?.autostart === true} disabled={!known} onClick={() => change({ autostart: true })}
              title={t('창 없이 트레이에서 시작해 단축키를 기다립니다', 'Starts in the tray without a window, ready for the shortcut',
                       'ウィンドウなしでトレイに起動し、ショートカットを待ちます')}>
          {t('켜기', 'On', 'オン')}
        </Chip>
        <Chip active={settings?.autostart === false} disabled={!known} onClick={() => change({ autostart: false })}>{t('끄기', 'Off', 'オフ')}</Chip>
      </Row>
      {error && <div className="settings-error background-error">{error}</div>}
    </>
  );
}

type ServiceStatus = 'ok' | 'outdated' | 'none';

function serviceDescription(status: ServiceStatus): string {
  return {
    ok: t('실행 중 ✅ — 관리자 승인 없이 드라이브를 빠르게 색인하고, 앱이 꺼져 있던 동안의 변경도 따라잡습니다.',
          'Running ✅ — indexes drives quickly without admin approval and catches up on changes made while the app was closed.',
          '実行中 ✅ — 管理者の承認なしでドライブをすばやくインデックスし、アプリが閉じていた間の変更にも追いつきます。'),
    outdated: t('앱보다 오래된 버전입니다.', 'Older than the app.', 'アプリより古いバージョンです。'),
    none: t('관리자 승인 없이 전체 드라이브 색인을 빠르게 하고 새 파일을 바로 검색되게 합니다. 이 컴퓨터의 모든 계정에 적용됩니다.',
            'Speeds up full-drive indexing without admin approval and makes new files searchable right away. Applies to every account on this computer.',
            '管理者の承認なしでドライブ全体のインデックスを速くし、新しいファイルをすぐに検索できるようにします。このコンピューターのすべてのアカウントに適用されます。'),
  }[status];
}

// The service row's chips and text for one status; `run` is absent in the reserved copies.
function ServiceContent(props: { status: Answer<ServiceStatus>; outcome: string; run?: (install: boolean) => void }) {
  const { status, run } = props;
  const click = (install: boolean) => () => run?.(install);
  const text = props.outcome || (status ? serviceDescription(status)
    : status === undefined ? t('확인 중…', 'Checking…', '確認中…') : '');
  return (
    <>
      {status === 'outdated' && <Chip onClick={click(true)}>{t('새 버전으로 업데이트', 'Update to new version', '新しいバージョンに更新')}</Chip>}
      {status === 'none' && <Chip onClick={click(true)}>{t('설치', 'Install', 'インストール')}</Chip>}
      {status && status !== 'none' && <Chip onClick={click(false)}>{t('제거', 'Remove', '削除')}</Chip>}
      <span className="service-text">{text}</span>
    </>
  );
}

const SERVICE_STATUSES: ServiceStatus[] = ['none', 'outdated', 'ok'];

// The drive-reading service. Its wording differs by status, so the row keeps the height of its
// tallest wording from the start (hidden copies of every status under the one shown): the rows
// below stay where they are when the status arrives or changes. A status that could not be
// asked leaves the row without chips.
function ServiceRow(props: { status: Answer<ServiceStatus>; onStatus: (s: ServiceStatus | null) => void }) {
  const [busy, setBusy] = useState(false);
  const [outcome, setOutcome] = useState('');

  const run = async (install: boolean) => {
    setBusy(true);
    setOutcome('');
    try {
      await invoke('set_service_installed', { install });
      setOutcome(install ? t('설치됨 ✅', 'Installed ✅', 'インストール済み ✅') : t('제거됨.', 'Removed.', '削除しました。'));
    } catch (e) {
      setOutcome(errorText(e));
    }
    await invoke<ServiceStatus>('service_status').then(props.onStatus, () => props.onStatus(null));
    setBusy(false);
  };
  const working = t('작업 중… (관리자 인증 창에서 승인하세요)', 'Working… (confirm in the administrator prompt)', '処理中… (管理者の認証画面で承認してください)');
  return (
    <Row label={t('빠른 드라이브 색인 (서비스)', 'Fast drive indexing (service)', '高速ドライブインデックス (サービス)')} className="service-row">
      <span className="settings-stack">
        <span className="settings-note">{busy ? working : <ServiceContent status={props.status} outcome={outcome} run={run} />}</span>
        {SERVICE_STATUSES.map((s) => (
          <span key={s} className="settings-note is-reserve" aria-hidden="true"><ServiceContent status={s} outcome="" /></span>
        ))}
      </span>
    </Row>
  );
}

interface ExcludesReply {
  hidden_system: boolean;
  include_all: boolean;
  folders: string[];
  patterns: string[];
}

// The exclusion form, filled from the saved settings. While they are still being read the form
// is disabled, so that nothing typed into it is replaced when they arrive (the host mounts it
// afresh then); when they could not be read it starts empty.
function ExcludesRow(props: { saved: Answer<ExcludesReply>; onSaved: () => void }) {
  const saved = props.saved ?? null;
  const pending = props.saved === undefined;
  const [hidden, setHidden] = useState(() => !!saved?.hidden_system);
  const [includeAll, setIncludeAll] = useState(() => !!saved?.include_all);
  const [folders, setFolders] = useState(() => (saved?.folders ?? []).join('\n'));
  const [patterns, setPatterns] = useState(() => (saved?.patterns ?? []).join('\n'));
  const [saving, setSaving] = useState(false);
  const [outcome, setOutcome] = useState('');

  const addFolder = async () => {
    const path = await pickFolder('exclude').catch(() => null);
    if (!path) return;
    setFolders((text) => (text.trim() ? `${text.trimEnd()}\n${path}` : path));
  };
  const save = async () => {
    setSaving(true);
    setOutcome('');
    try {
      const r = await invoke<{ removed: number; needs_reindex: boolean }>('set_excludes', {
        hiddenSystem: hidden, includeAll, folders: linesOf(folders), patterns: linesOf(patterns),
      });
      props.onSaved();
      const n = r.removed.toLocaleString();
      let text = t(`저장됨 — 색인에서 ${n}개 항목을 제거했습니다.`, `Saved — removed ${n} items from the index.`,
                   `保存しました — インデックスから ${n} 件を削除しました。`);
      if (r.needs_reindex) text += ` ${t('나머지를 적용하려면 폴더를 다시 색인하세요.', 'Reindex folders to apply the rest.', '残りを反映するにはフォルダーを再インデックスしてください。')}`;
      setOutcome(text);
    } catch (e) {
      setOutcome(errorText(e));
    }
    setSaving(false);
  };
  return (
    <div className="settings-row is-column excludes-row">
      <span className="settings-label">{t('색인에서 제외', 'Exclude from index', 'インデックスから除外')}</span>
      <label className="check-row">
        <input type="checkbox" checked={hidden} disabled={pending} onChange={(e) => setHidden(e.target.checked)} />
        {t('숨김 파일과 폴더 제외 (점으로 시작하는 이름)', 'Exclude hidden files and folders (names starting with a dot)',
           '隠しファイルとフォルダーを除外 (ドットで始まる名前)')}
      </label>
      <label className="check-row">
        <input type="checkbox" checked={includeAll} disabled={pending} onChange={(e) => setIncludeAll(e.target.checked)} />
        {t('전체 드라이브 검색에 개발 폴더(node_modules, .git…)와 점 파일 포함 (모든 파일)',
           'Include developer folders (node_modules, .git…) and dot files in whole-drive search (all files)',
           'ドライブ全体の検索に開発用フォルダー (node_modules, .git…) とドットファイルを含める (すべてのファイル)')}
      </label>
      <div className="caption-row">
        <span>{t('제외할 폴더 (한 줄에 하나)', 'Folders to exclude (one per line)', '除外するフォルダー (1 行に 1 つ)')}</span>
        <Chip disabled={pending} onClick={addFolder}>{t('폴더 추가', 'Add folder', 'フォルダーを追加')}</Chip>
      </div>
      <textarea rows={3} spellCheck={false} disabled={pending} aria-label={t('제외할 폴더', 'Folders to exclude', '除外するフォルダー')}
                value={folders} onChange={(e) => setFolders(e.target.value)} />
      <span>{t('제외할 이름 패턴 (한 줄에 하나, * 와 ? — 예: *.tmp, ~$*, node_modules)',
               'Name patterns to exclude (one per line, * and ? — e.g. *.tmp, ~$*, node_modules)',
               '除外する名前のパターン (1 行に 1 つ、* と ? — 例: *.tmp, ~$*, node_modules)')}</span>
      <textarea rows={3} spellCheck={false} disabled={pending} aria-label={t('제외할 이름 패턴', 'Name patterns to exclude', '除外する名前のパターン')}
                value={patterns} onChange={(e) => setPatterns(e.target.value)} />
      <div className="caption-row">
        <Chip disabled={saving || pending} onClick={save} className="excludes-save">
          {saving ? t('저장 중…', 'Saving…', '保存中…') : t('저장', 'Save', '保存')}
        </Chip>
        <span className="excludes-outcome">{outcome}</span>
      </div>
    </div>
  );
}

function ShortcutsRow() {
  const rows: [string[], string][] = [
    [['Ctrl+K', '/'], t('검색창으로 이동', 'Focus search box', '検索ボックスへ移動')],
    [['Esc'], t('검색 지우기 / 창 닫기', 'Clear search / close dialog', '検索をクリア / ダイアログを閉じる')],
    [['↑', '↓'], t('결과 사이 이동', 'Move through results', '結果を移動')],
    [['Enter'], t('파일 열기', 'Open file', 'ファイルを開く')],
    [['Space'], t('미리 보기 열기/닫기', 'Show or hide the preview', 'プレビューの表示/非表示')],
    [['Ctrl+C'], t('선택한 파일 복사 (폴더에 붙여넣기)', 'Copy selected files (paste into a folder)', '選択したファイルをコピー (フォルダーに貼り付け)')],
    [['Ctrl+Shift+C'], t('선택한 경로를 텍스트로 복사', 'Copy selected paths as text', '選択したパスをテキストでコピー')],
  ];
  return (
    <div className="settings-row is-column">
      <span className="settings-label">{t('키보드 단축키', 'Keyboard shortcuts', 'キーボードショートカット')}</span>
      <ul className="shortcut-list">
        {rows.map(([keys, meaning]) => (
          <li key={meaning}>
            {keys.map((k, i) => (
              <span key={k}>{i > 0 && (k === '/' ? ` ${t('또는', 'or', 'または')} ` : ' ')}<kbd>{k}</kbd></span>
            ))}
            {' — '}{meaning}
          </li>
        ))}
      </ul>
    </div>
  );
}

function AccountRows(props: { onCacheReset: () => void; onSetCacheScope: (user: string) => void; reload: () => void }) {
  const [account, setAccount] = useState<WhoamiResp | null>(null);
  const [busy, setBusy] = useState(false);
  const [armed, setArmed] = useState(false);
  const armTimer = useRef<ReturnType<typeof setTimeout>>();
  useEffect(() => {
    invoke<WhoamiResp | null>('nas_whoami').then((a) => setAccount(a ?? null), () => setAccount(null));
    return () => clearTimeout(armTimer.current);
  }, []);

  const forgetLocally = async () => {
    await writeToken(SESSION_TOKEN, null).catch(() => {});
    props.onSetCacheScope('');
    setAccount(null);
  };
  const signOut = async () => {
    setBusy(true);
    await invoke('nas_logout').catch(() => {});
    await forgetLocally();
    setBusy(false);
    props.onCacheReset();
    props.reload();
  };
  const reset = async () => {
    if (!armed) {
      setArmed(true);
      armTimer.current = setTimeout(() => setArmed(false), RESET_ARM_MS);
      return;
    }
    setBusy(true);
    await invoke('reset_all_connections').catch(() => {});
    await forgetLocally();
    props.onCacheReset();
    props.reload();
  };
  return (
    <>
      <Row label={t('NAS 로그인', 'NAS login', 'NAS ログイン')} className="account-row">
        {account ? (
          <>
            <span><b>{account.user}</b>{' · '}{t('접근 가능한 폴더:', 'Accessible folders:', 'アクセスできるフォルダー:')} <b>{account.allowed_share_count}</b></span>
            <Chip disabled={busy} onClick={signOut}>{busy ? t('로그아웃 중…', 'Signing out…', 'ログアウト中…') : t('로그아웃', 'Sign out', 'ログアウト')}</Chip>
          </>
        ) : (
          <span className="settings-note">{t('로그인 안 됨 — 검색할 때 물어봅니다', "Not signed in — you'll be prompted when you search",
                                            '未ログイン — 検索するときに確認します')}</span>
        )}
      </Row>
      <Row label={t('네트워크 초기화', 'Reset network', 'ネットワークのリセット')} className="reset-network-row">
        <span className="settings-note small">
          {t('서버 로그아웃 + 모든 네트워크 공유 연결 끊기 + 저장된 로그인 삭제 (계정 전환용)',
             'Sign out of the server + disconnect all network shares + delete saved logins (for switching accounts)',
             'サーバーからログアウト + すべてのネットワーク共有を切断 + 保存したログインを削除 (アカウント切り替え用)')}
        </span>
        <Chip danger={armed} disabled={busy} onClick={reset} className="reset-network">
          {busy ? t('초기화 중…', 'Resetting…', 'リセット中…')
            : armed ? t('한 번 더 누르면 초기화', 'Click again to reset', 'もう一度クリックでリセット')
              : t('모두 연결 끊기 (로그인 삭제)', 'Disconnect all (delete logins)', 'すべて切断 (ログインを削除)')}
        </Chip>
      </Row>
    </>
  );
}

const OFF: RemoteStatus = { enabled: false, url: null, indexed_count: null, server_version: null };

function ServerModeRow(props: { onChanged: () => void }) {
  const [url, setUrl] = useState(() => readLocal(REMOTE_URL_KEY) ?? '');
  const [token, setToken] = useState('');
  const [status, setStatus] = useState<RemoteStatus | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  useEffect(() => {
    invoke<RemoteStatus>('get_remote_mode').then(setStatus, () => setStatus(null));
    readToken(API_TOKEN).then((v) => setToken((cur) => cur || (v ?? '')), () => {});
  }, []);

  const apply = async () => {
    setBusy(true);
    setError('');
    const u = url.trim();
    const tk = token.trim() || null;
    try {
      if (!u) throw t('URL이 비어 있습니다', 'URL is empty', 'URL が空です');
      const s = await invoke<RemoteStatus>('set_remote_mode', { args: { url: u, token: tk } });
      const kept = await writeToken(API_TOKEN, tk).then(() => null, (e: unknown) => errorText(e));
      if (kept !== null) {
        // Without its token in the secret store the address would come back unauthenticated at
        // the next start: server mode goes off again and nothing is saved.
        setStatus(await invoke<RemoteStatus>('set_remote_mode', { args: { url: null, token: null } }).catch(() => OFF));
        setError(t('토큰을 보안 저장소에 저장하지 못해 서버 모드를 껐습니다: ',
                   "Couldn't save the token in the secret store, so server mode is off: ",
                   'トークンをセキュアストレージに保存できなかったため、サーバーモードをオフにしました: ') + kept);
      } else {
        setStatus(s);
        writeLocal(REMOTE_URL_KEY, u);
      }
      props.onChanged();
    } catch (e) {
      setError(errorText(e));
    }
    setBusy(false);
  };
  const disconnect = async () => {
    setBusy(true);
    setError('');
    try {
      const s = await invoke<RemoteStatus>('set_remote_mode', { args: { url: null, token: null } });
      setStatus(s);
      writeLocal(REMOTE_URL_KEY, null);
      await writeToken(API_TOKEN, null);
      props.onChanged();
    } catch (e) {
      setError(errorText(e));
    }
    setBusy(false);
  };
  const plain = url.trim() !== '' && token.trim() !== '' && isPlainHttp(url);
  const num = (n: number | null | undefined) => (n == null ? '?' : n.toLocaleString());
  return (
    <div className="settings-row is-column server-mode-row">
      <span className="settings-label">{t('NAS 서버 모드', 'NAS server mode', 'NAS サーバーモード')}</span>
      <span className="settings-note">
        {t('NAS에 Sorvik 서버를 설치했다면 주소를 입력하세요 — 서버가 검색을 처리하고 모두가 하나의 색인을 함께 씁니다. 비워 두면 로컬 색인을 씁니다.',
           'If you installed the Sorvik server on your NAS, enter its address — the server handles searches and everyone shares one index. Leave empty to use the local index.',
           'NAS に Sorvik サーバーをインストールした場合はアドレスを入力してください — サーバーが検索を処理し、全員が 1 つのインデックスを共有します。空欄ならローカルのインデックスを使います。')}
      </span>
      <div className="caption-row">
        <input className="text-input server-url" type="text" placeholder="http://nas-address:8080" disabled={busy}
               aria-label={t('서버 주소', 'Server address', 'サーバーのアドレス')} value={url} onChange={(e) => setUrl(e.target.value)} />
        <input className="text-input server-token" type="password" placeholder={t('인증 토큰 (선택)', 'Auth token (optional)', '認証トークン (任意)')}
               aria-label={t('인증 토큰', 'Auth token', '認証トークン')} disabled={busy} value={token} onChange={(e) => setToken(e.target.value)} />
        <Chip active disabled={busy || !url.trim()} onClick={apply} className="server-apply">
          {busy ? t('연결 중...', 'Connecting...', '接続中...') : t('적용', 'Apply', '適用')}
        </Chip>
        {status?.enabled && <Chip disabled={busy} onClick={disconnect} className="server-disconnect">{t('연결 끊기', 'Disconnect', '切断')}</Chip>}
      </div>
      {plain && (
        <div className="settings-warning plain-http-warning">
          ⚠️ {t('이 주소는 암호화되지 않은 http입니다. 토큰이 네트워크에서 그대로 전송됩니다. 가능하면 https 주소를 쓰세요.',
                'This address uses plain http: the token travels over the network unencrypted. Use an https address if you can.',
                'このアドレスは暗号化されていない http です。トークンはネットワーク上をそのまま送られます。できれば https のアドレスを使ってください。')}
        </div>
      )}
      {error && <div className="settings-error server-error">❌ {error}</div>}
      {status && (
        <div className="status-box server-status">
          {status.enabled ? (
            <>✅ {t('활성', 'Active', '有効')} — {status.url} · {t('색인됨', 'Indexed', 'インデックス済み')} {num(status.indexed_count)} · {t('서버', 'Server', 'サーバー')} v{status.server_version ?? '?'}</>
          ) : (
            <>⚪ {t('비활성 (로컬 색인 사용)', 'Inactive (using local index)', '無効 (ローカルのインデックスを使用)')}</>
          )}
        </div>
      )}
    </div>
  );
}

export default function SettingsModal(props: SettingsModalProps) {
  const { open = true, onClose } = props;
  const [version, setVersion] = useState<string | null>(null);
  const [admin, setAdmin] = useState(false);
  useEffect(() => {
    appVersion().then(setVersion, () => {});
  }, []);
  const [background, setBackground] = useOpeningAnswer<BackgroundSettings>('get_background_settings');
  const [service, setService] = useOpeningAnswer<ServiceStatus>('service_status');
  const [excludes] = useOpeningAnswer<ExcludesReply>('get_excludes');
  const shortWaitOver = useWaited(OPENING_SHOW_MS);
  const longWaitOver = useWaited(OPENING_LONGEST_MS);
  const settingsIn = background !== undefined && excludes !== undefined;
  const rowsShown = longWaitOver || (settingsIn && (service !== undefined || shortWaitOver));
  // Nothing at all for the short wait, as while the module loads; then the frame.
  if (!open || !(rowsShown || shortWaitOver)) return null;

  const cacheReset = () => props.onCacheReset?.();
  const invalidate = () => {
    cacheReset();
    props.onSearchInvalidated?.();
  };
  const reload = props.reload ?? (() => location.reload());

  return (
    <Modal title={t('설정', 'Settings', '設定')} onClose={onClose} wide={admin} className="settings-modal" footer={null}>
      {!rowsShown ? (
        <div className="settings-loading" role="status" aria-label={t('불러오는 중', 'Loading', '読み込み中')}>
          <span className="spinner-sm" />
        </div>
      ) : (
        <>
          <LanguageRow />
          <Row label={t('테마', 'Theme', 'テーマ')}>
            <span className="settings-note">{t('시스템의 다크/라이트 모드를 따릅니다', "Follows your system's dark/light mode", 'システムのダーク/ライトモードに従います')}</span>
          </Row>
          <FontRow />
          <BackgroundRows settings={background} onSettings={setBackground} />
          <ServiceRow status={service} onStatus={setService} />
          <ExcludesRow key={excludes === undefined ? 'reading' : 'read'} saved={excludes} onSaved={invalidate} />
          <ShortcutsRow />
          <Row label={t('버전', 'Version', 'バージョン')} className="version-row">
            <span>v{version ?? '-'}</span>
            {props.onOpenAbout && <Chip onClick={props.onOpenAbout}>{t('정보 · 오픈 소스 라이선스', 'About · open source licenses', '情報 · オープンソースライセンス')}</Chip>}
          </Row>
          <AccountRows onCacheReset={cacheReset} onSetCacheScope={(u) => props.onSetCacheScope?.(u)} reload={reload} />
          <ServerModeRow onChanged={invalidate} />
          <Row label={t('관리자 모드', 'Admin mode', '管理者モード')}>
            <Chip active={admin} onClick={() => setAdmin((a) => !a)} className="admin-toggle">
              {admin ? t('닫기', 'Close', '閉じる') : t('열기', 'Open', '開く')}
            </Chip>
          </Row>
          {props.onResetIndex && (
            <Row label={t('색인 초기화', 'Reset index', 'インデックスのリセット')}>
              <span className="settings-note small">
                {t('추가한 폴더와 전체 색인을 지웁니다. 폴더를 다시 추가해야 합니다.',
                   "Removes all added folders and the whole index. You'll need to add folders again.",
                   '追加したフォルダーとインデックス全体を削除します。フォルダーを追加し直す必要があります。')}
              </span>
              <Chip onClick={() => { onClose(); props.onResetIndex?.(); }}>{t('색인 초기화', 'Reset index', 'インデックスのリセット')}</Chip>
            </Row>
          )}
          {admin && <AdminStats />}
        </>
      )}
    </Modal>
  );
}
