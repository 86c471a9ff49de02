// The network-folder dialog (its own module, loaded the first time it opens): mounted shares,
// listing the shares of a NAS, signing in to a share host, connecting a share by name, and
// signing in to the NAS search server. Exactly one view shows at a time.
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText, invoke } from '../bridge';
import { t } from '../i18n';
import { Modal } from './Modal';
import { NAS_USER_KEY, readLocal, REMOTE_URL_KEY, SESSION_TOKEN, SMB_LAST_SERVER_KEY, writeLocal, writeToken } from './nasTokens';
import type { LoginResp, NetConnection, ShareRow } from './nasTypes';
import { isOtherAccount, isPlainHttp, loginErrorText, needsSignIn, normalizeSmbHost, serverHost, shareLabel, shareNameOf } from './smbText';

export const MOUNT_POLL_MS = 10_000;

export interface SmbModalProps {
  open?: boolean;
  onClose: () => void;
  onSubmit?: (url: string) => void;
  onUseMount?: (path: string) => void;
  onServerLogin?: (resp: LoginResp) => void;
  busy?: boolean;
  error?: string | null;
}

interface ServerEntry {
  ip: string;
  label: string;
  url: string;
}

function storedServer(): ServerEntry | null {
  const url = readLocal(REMOTE_URL_KEY);
  const ip = serverHost(url);
  return ip && url ? { ip, label: t('Sorvik 서버', 'Sorvik server', 'Sorvik サーバー'), url } : null;
}

function Spinner({ text }: { text: string }) {
  return <div className="loading-line"><span className="spinner" aria-hidden="true" />{text}</div>;
}

// The mounted shares, asked at once and every 10 s while the dialog lives; never two at a time.
function useMounts() {
  const [mounts, setMounts] = useState<NetConnection[]>([]);
  const [loaded, setLoaded] = useState(false);
  const inFlight = useRef(false);
  const live = useRef(true);
  const poll = useCallback(() => {
    if (inFlight.current) return;
    inFlight.current = true;
    invoke<NetConnection[]>('list_network_mounts').then(
      (list) => { if (live.current) setMounts(Array.isArray(list) ? list : []); },
      () => { if (live.current) setMounts([]); },
    ).finally(() => {
      inFlight.current = false;
      if (live.current) setLoaded(true);
    });
  }, []);
  useEffect(() => {
    live.current = true;
    poll();
    const timer = setInterval(poll, MOUNT_POLL_MS);
    return () => {
      live.current = false;
      clearInterval(timer);
    };
  }, [poll]);
  return { mounts, loaded, poll };
}

export default function SmbModal(props: SmbModalProps) {
  const { open = true, busy = false } = props;
  const [address, setAddress] = useState(() => {
    const stored = readLocal(SMB_LAST_SERVER_KEY) ?? '';
    const host = normalizeSmbHost(stored);
    if (stored && host !== stored) writeLocal(SMB_LAST_SERVER_KEY, host);
    return host;
  });
  const [shareName, setShareName] = useState('');
  const [shareError, setShareError] = useState('');
  const [advanced, setAdvanced] = useState(false);
  const [shares, setShares] = useState<ShareRow[]>([]);
  const [listedHost, setListedHost] = useState('');
  const [listing, setListing] = useState(false);
  const [listError, setListError] = useState('');
  // share sign-in
  const [authHost, setAuthHost] = useState<string | null>(null);
  const [authUser, setAuthUser] = useState('');
  const [authPass, setAuthPass] = useState('');
  const [authRemember, setAuthRemember] = useState(false);
  const [authBusy, setAuthBusy] = useState(false);
  const [authError, setAuthError] = useState('');
  // NAS sign-in
  const [server] = useState(storedServer);
  const [nasTarget, setNasTarget] = useState<ServerEntry | null>(null);
  const [nasUser, setNasUser] = useState(() => readLocal(NAS_USER_KEY) ?? '');
  const [nasPass, setNasPass] = useState('');
  const [nasRemember, setNasRemember] = useState(false);
  const [nasBusy, setNasBusy] = useState(false);
  const [nasError, setNasError] = useState('');
  const [signedIn, setSignedIn] = useState<LoginResp | null>(null);
  const { mounts, loaded, poll } = useMounts();
  const addressRef = useRef<HTMLInputElement>(null);
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    const timer = setTimeout(() => addressRef.current?.focus(), 50);
    return () => {
      live.current = false;
      clearTimeout(timer);
    };
  }, []);
  if (!open) return null;

  const close = () => {
    setListing(false);
    props.onClose();
  };
  const closeUnlessBusy = () => {
    if (!busy) close();
  };

  const listShares = async (raw: string) => {
    const host = normalizeSmbHost(raw);
    if (!host) return;
    setAddress(host);
    writeLocal(SMB_LAST_SERVER_KEY, host);
    setListError('');
    setShares([]);
    setListedHost(host);
    setListing(true);
    try {
      const rows = await invoke<ShareRow[]>('browse_smb', { host });
      if (live.current) setShares(Array.isArray(rows) ? rows : []);
    } catch (e) {
      if (!live.current) return;
      const text = errorText(e);
      if (needsSignIn(text)) {
        setAuthHost(host);
        setAuthError('');
      } else {
        setListError(text);
        poll();
      }
    } finally {
      if (live.current) setListing(false);
    }
  };

  const shareSignIn = async (force: boolean) => {
    if (!authHost || authBusy || !authUser.trim() || !authPass) return;
    setAuthBusy(true);
    setAuthError('');
    try {
      await invoke('smb_authenticate', { host: authHost, user: authUser.trim(), pass: authPass, remember: authRemember, force });
      if (!live.current) return;
      const host = authHost;
      setAuthBusy(false);
      setAuthHost(null);
      setAuthPass('');
      void listShares(host);
    } catch (e) {
      if (!live.current) return;
      setAuthBusy(false);
      setAuthError(errorText(e));
    }
  };

  const connectByName = () => {
    const host = normalizeSmbHost(address);
    const checked = shareNameOf(shareName);
    if ('error' in checked) {
      setShareError(checked.error);
      return;
    }
    setShareError('');
    if (!host || !checked.name) return;
    writeLocal(SMB_LAST_SERVER_KEY, host);
    props.onSubmit?.(`smb://${host}/${checked.name}`);
  };

  // A share picked from the list is connected as one typed by name: its "smb://" address is
  // opened, which mounts it, and the folder it is mounted on is what gets added.
  const addListedShare = (path: string) => {
    if (!path.startsWith('//')) return;
    props.onSubmit?.(`smb:${path}`);
  };

  const nasSignIn = async () => {
    if (!nasTarget || nasBusy || !nasUser.trim() || !nasPass) return;
    setNasBusy(true);
    setNasError('');
    const user = nasUser.trim();
    try {
      const resp = await invoke<LoginResp>('nas_login', { args: { user, pass: nasPass } });
      await writeToken(SESSION_TOKEN, resp.token).catch(() => {});
      writeLocal(NAS_USER_KEY, resp.user);
      invoke('smb_authenticate', { host: nasTarget.ip, user, pass: nasPass, remember: nasRemember, force: false }).catch(() => {});
      if (!live.current) return;
      setNasBusy(false);
      setNasTarget(null);
      setNasPass('');
      setSignedIn(resp);
      props.onServerLogin?.(resp);
    } catch (e) {
      if (!live.current) return;
      setNasBusy(false);
      setNasError(loginErrorText(errorText(e)));
    }
  };

  const onEnter = (action: () => void) => (e: React.KeyboardEvent) => {
    if (e.key === 'Enter' && !e.nativeEvent.isComposing) action();
  };

  // ---- signed-in view ----
  if (signedIn) {
    const n = signedIn.allowed_share_count;
    return (
      <Modal title={<>✅ {t('로그인됨', 'Signed in', 'ログインしました')}</>} label={t('로그인됨', 'Signed in', 'ログインしました')}
             onClose={closeUnlessBusy} onEscape={close} className="smb-modal smb-signed-in"
             footer={<button type="button" className="btn btn-primary" onClick={close}>{t('검색 시작', 'Start searching', '検索を始める')}</button>}>
        <p className="signed-in-title">{t(`${signedIn.user}님, NAS 전체 검색이 켜졌습니다.`, `${signedIn.user}, NAS-wide search is now on.`,
                                         `${signedIn.user} さん、NAS 全体の検索が有効になりました。`)}</p>
        <p className="hint">
          <b>{t('폴더를 고를 필요가 없습니다.', 'No need to pick folders.', 'フォルダーを選ぶ必要はありません。')}</b>{' '}
          {t('위 검색창에 입력하면 접근 가능한', 'Type in the search box above to search all', '上の検索ボックスに入力すると、アクセスできる')}{' '}
          <b>{t(`${n}개 폴더`, `${n} folders`, `${n} 個のフォルダー`)}</b>{' '}
          {t('를 한 번에 검색합니다 (파일 이름과 내용).', 'you have access to at once (file names and contents).', 'をまとめて検索します (ファイル名と内容)。')}
        </p>
        <p className="hint small">{t('다음에 앱을 열 때도 로그인이 유지됩니다.', "You'll stay signed in the next time you open the app.", '次にアプリを開いたときもログインしたままです。')}</p>
      </Modal>
    );
  }

  // ---- NAS sign-in view ----
  if (nasTarget) {
    const plain = isPlainHttp(nasTarget.url);
    return (
      <Modal title={<>🏢 {nasTarget.label} {t('NAS 로그인', 'NAS sign-in', 'NAS ログイン')} ({nasTarget.ip})</>}
             label={t('NAS 로그인', 'NAS sign-in', 'NAS ログイン')} onClose={closeUnlessBusy} onEscape={close} className="smb-modal smb-nas-login"
             footer={(
               <>
                 <button type="button" className="btn btn-secondary" disabled={nasBusy} onClick={() => { setNasTarget(null); setNasError(''); }}>
                   ← {t('뒤로', 'Back', '戻る')}
                 </button>
                 <button type="button" className="btn btn-primary nas-sign-in" disabled={nasBusy || !nasUser.trim() || !nasPass} onClick={nasSignIn}>
                   {t('로그인', 'Sign in', 'ログイン')}
                 </button>
               </>
             )}>
        <p className="hint">
          {t('', 'Sign in with your ', '')}<b>{t('NAS 계정', 'NAS account', 'NAS アカウント')}</b>
          {t('으로 로그인하면 ', ' to ', 'でログインすると、')}<b>{t('NAS 전체를 바로 검색', 'search the whole NAS right away', 'NAS 全体をすぐに検索')}</b>
          {t('할 수 있습니다 (접근 권한이 있는 폴더만). 폴더를 연결하거나 마운트할 필요가 없습니다.',
             ' (only folders you have access to). No need to connect or mount folders.',
             'できます (アクセス権のあるフォルダーのみ)。フォルダーを接続したりマウントしたりする必要はありません。')}
        </p>
        <label className="field">
          <span>{t('NAS 사용자 이름', 'NAS username', 'NAS ユーザー名')}</span>
          <input className="text-input nas-user" autoFocus autoComplete="username" placeholder={t('예: jsmith', 'e.g. jsmith', '例: jsmith')}
                 disabled={nasBusy} value={nasUser} onChange={(e) => setNasUser(e.target.value)} onKeyDown={onEnter(nasSignIn)} />
        </label>
        <label className="field">
          <span>{t('비밀번호', 'Password', 'パスワード')}</span>
          <input className="text-input nas-pass" type="password" autoComplete="current-password" disabled={nasBusy}
                 value={nasPass} onChange={(e) => setNasPass(e.target.value)} onKeyDown={onEnter(nasSignIn)} />
        </label>
        <label className="check-row">
          <input type="checkbox" className="nas-remember" checked={nasRemember} disabled={nasBusy} onChange={(e) => setNasRemember(e.target.checked)} />
          {t('이 컴퓨터에 기억 (자동 로그인)', 'Remember on this computer (sign in automatically)', 'このコンピューターに記憶 (自動ログイン)')}
        </label>
        {nasBusy && <Spinner text={t('로그인 중...', 'Signing in...', 'ログイン中...')} />}
        {nasError && !nasBusy && <div className="error-box nas-error">{nasError}</div>}
        {plain ? (
          <div className="settings-warning plain-http-warning">
            ⚠️ {t('이 서버 주소는 암호화되지 않은 http입니다. 비밀번호가 네트워크에서 암호화되지 않은 채 전송되어 다른 사람이 볼 수 있습니다. https 주소를 쓰세요.',
                  'This server address uses plain http: your password crosses the network unencrypted and others on the network could read it. Use an https address.',
                  'このサーバーのアドレスは暗号化されていない http です。パスワードは暗号化されずにネットワークを通るため、他の人に読まれるおそれがあります。https のアドレスを使ってください。')}
          </div>
        ) : (
          <p className="hint tiny">{t('비밀번호는 NAS 서버로만 전송됩니다.', 'Your password is sent only to the NAS server.', 'パスワードは NAS サーバーにのみ送信されます。')}</p>
        )}
      </Modal>
    );
  }

  // ---- share sign-in view ----
  if (authHost) {
    return (
      <Modal title={<>🔑 {t(`${authHost}에 로그인`, `Sign in to ${authHost}`, `${authHost} にログイン`)}</>}
             label={t(`${authHost}에 로그인`, `Sign in to ${authHost}`, `${authHost} にログイン`)}
             onClose={closeUnlessBusy} onEscape={close} className="smb-modal smb-share-login"
             footer={(
               <>
                 <button type="button" className="btn btn-secondary" disabled={authBusy} onClick={() => { setAuthHost(null); setAuthError(''); }}>
                   ← {t('뒤로', 'Back', '戻る')}
                 </button>
                 <button type="button" className="btn btn-primary share-sign-in" disabled={authBusy || !authUser.trim() || !authPass}
                         onClick={() => shareSignIn(false)}>
                   {t('로그인', 'Sign in', 'ログイン')}
                 </button>
               </>
             )}>
        <p className="hint">
          {t('이 NAS는 로그인이 필요합니다. ', 'This NAS requires sign-in. Use ', 'この NAS にはログインが必要です。')}
          <b>{t('본인의 NAS 계정', 'your own NAS account', 'ご自身の NAS アカウント')}</b>
          {t('(사번 / 사용자 이름)을 쓰세요. 처음 로그인한 뒤에는 자동으로 연결됩니다.',
             " (employee ID / username). After the first sign-in, you'll connect automatically.",
             '(社員番号 / ユーザー名) を使ってください。初回ログイン後は自動で接続します。')}
        </p>
        <label className="field">
          <span>{t('사용자 이름', 'Username', 'ユーザー名')}</span>
          <input className="text-input share-user" autoFocus placeholder={t('예: jsmith', 'e.g. jsmith', '例: jsmith')} disabled={authBusy}
                 value={authUser} onChange={(e) => setAuthUser(e.target.value)} onKeyDown={onEnter(() => shareSignIn(false))} />
        </label>
        <label className="field">
          <span>{t('비밀번호', 'Password', 'パスワード')}</span>
          <input className="text-input share-pass" type="password" disabled={authBusy} value={authPass}
                 onChange={(e) => setAuthPass(e.target.value)} onKeyDown={onEnter(() => shareSignIn(false))} />
        </label>
        <label className="check-row">
          <input type="checkbox" className="share-remember" checked={authRemember} disabled={authBusy} onChange={(e) => setAuthRemember(e.target.checked)} />
          {t('이 컴퓨터에 기억 (자동 로그인)', 'Remember on this computer (sign in automatically)', 'このコンピューターに記憶 (自動ログイン)')}
        </label>
        {authBusy && <Spinner text={t('로그인 중...', 'Signing in...', 'ログイン中...')} />}
        {authError && !authBusy && <div className="error-box share-error">{authError}</div>}
        {authError && !authBusy && isOtherAccount(authError) && (
          <button type="button" className="btn btn-warning force-sign-in" onClick={() => shareSignIn(true)}>
            ⚠️ {t('모든 네트워크 공유 연결을 끊고 로그인', 'Disconnect all network shares and sign in', 'すべてのネットワーク共有を切断してログイン')}
            <small>{t('(다른 NAS 공유 같은 다른 연결이 잠시 끊겼다가 다시 연결됩니다)',
                      '(other connections, such as other NAS shares, drop briefly and reconnect)',
                      '(他の NAS 共有などの接続が一時的に切れて再接続されます)')}</small>
          </button>
        )}
      </Modal>
    );
  }

  // ---- main view ----
  const blocked = busy || listing;
  const anyLocked = shares.some((s) => !s.accessible);
  return (
    <Modal title={t('네트워크 폴더 연결', 'Connect network folder', 'ネットワークフォルダーを接続')} onClose={closeUnlessBusy} onEscape={close}
           className="smb-modal smb-main"
           footer={<button type="button" className="btn btn-secondary smb-close" onClick={close}>
             {listing ? t('취소', 'Cancel', 'キャンセル') : t('닫기', 'Close', '閉じる')}</button>}>
      {!loaded && (
        <div className="dialog-section">
          <div className="section-label">{t('이미 연결된 네트워크 공유', 'Already mounted network shares', 'マウント済みのネットワーク共有')}</div>
          <Spinner text={t('시스템에서 네트워크 연결을 불러오는 중...', 'Loading network connections from the system...', 'システムからネットワーク接続を読み込み中...')} />
          <small>{t('(몇 초 걸릴 수 있습니다)', '(may take a few seconds)', '(数秒かかることがあります)')}</small>
        </div>
      )}
      {loaded && mounts.length > 0 && (
        <div className="dialog-section mounts">
          <div className="section-label">{t('이미 연결된 네트워크 공유', 'Already mounted network shares', 'マウント済みのネットワーク共有')}</div>
          {mounts.map((m) => (
            <button key={m.path} type="button" className="list-btn mount-btn" disabled={blocked} onClick={() => props.onUseMount?.(m.path)}>
              🌐 {m.name} <span className="add">+ {t('폴더 추가', 'Add folder', 'フォルダーを追加')}</span>
            </button>
          ))}
          <div className="divider">{t('또는 새 NAS 연결', 'Or connect a new NAS', 'または新しい NAS に接続')}</div>
        </div>
      )}
      {server && (
        <div className="dialog-section nas-wide">
          <div className="section-label">🏢 {t('NAS 전체 검색 (한 번만 로그인)', 'NAS-wide search (sign in once)', 'NAS 全体の検索 (ログインは 1 回だけ)')}</div>
          <button type="button" className="list-btn nas-entry" disabled={blocked}
                  onClick={() => { setNasTarget(server); setNasPass(''); setNasError(''); }}>
            🏢 {server.label} <span className="mono">{server.ip}</span>
          </button>
          <p className="hint tiny">
            {t('NAS 계정으로 로그인하면 마운트 없이 ', 'Sign in with your NAS account to ', 'NAS アカウントでログインすると、マウントせずに')}
            <b>{t('바로 전체를 검색', 'search it all right away', 'すぐにすべてを検索')}</b>
            {t('할 수 있습니다 (접근 권한이 있는 폴더만). 폴더를 하나씩 추가할 필요가 없습니다.',
               ' without mounting (only folders you have access to). No need to add folders one by one.',
               'できます (アクセス権のあるフォルダーのみ)。フォルダーを 1 つずつ追加する必要はありません。')}
          </p>
        </div>
      )}
      <div className="divider">{t('또는 다른 네트워크 폴더를 직접 추가', 'Or add another network folder manually', 'または別のネットワークフォルダーを手動で追加')}</div>
      <label className="field">
        <span>{t('NAS 주소 (IP 또는 호스트 이름)', 'NAS address (IP or hostname)', 'NAS アドレス (IP またはホスト名)')}</span>
        <input ref={addressRef} className="text-input smb-address" placeholder={t('예: 192.168.0.10 또는 nas.local', 'e.g. 192.168.0.10 or nas.local', '例: 192.168.0.10 または nas.local')}
               disabled={blocked} value={address} onChange={(e) => setAddress(e.target.value)}
               onKeyDown={onEnter(() => { if (!blocked) void listShares(address); })} />
      </label>
      <button type="button" className="btn btn-primary list-shares" disabled={blocked || !address.trim()} onClick={() => listShares(address)}>
        {listing ? t('기다리는 중…', 'Waiting…', '待機中…') : `🔍 ${t('이 NAS의 공유 폴더 보기', 'Show shares on this NAS', 'この NAS の共有フォルダーを表示')}`}
      </button>
      <p className="hint">
        <b>{t('공유 이름을 몰라도 괜찮습니다.', "Don't know the share name? No problem.", '共有名がわからなくても大丈夫です。')}</b>{' '}
        {t('위 버튼을 누르면 공유 목록이 나옵니다. 계정으로 로그인하면 접근할 수 있는 폴더가 보이고, 고른 폴더는 자동으로 연결됩니다.',
           'Click the button above and the OS shows a share list; sign in with your account and the folders you can access appear. The folder you pick is mounted automatically.',
           '上のボタンを押すと共有の一覧が表示されます。アカウントでログインするとアクセスできるフォルダーが表示され、選んだフォルダーは自動でマウントされます。')}
      </p>
      {listing && <Spinner text={t('공유 폴더 불러오는 중...', 'Loading shares...', '共有フォルダーを読み込み中...')} />}
      {!listing && shares.length > 0 && (
        <div className="dialog-section share-list">
          <div className="section-label">{t(`${listedHost}의 공유 폴더`, `Shared folders on ${listedHost}`, `${listedHost} の共有フォルダー`)}</div>
          {shares.map((s) => (
            <button key={s.path} type="button" className={`list-btn share-btn${s.accessible ? '' : ' is-locked'}`}
                    disabled={busy || !s.accessible}
                    title={s.accessible ? undefined : t('이 계정은 이 공유 폴더에 접근할 수 없습니다', "This account doesn't have access to this shared folder",
                                                        'このアカウントはこの共有フォルダーにアクセスできません')}
                    onClick={() => addListedShare(s.path)}>
              {s.accessible ? '📁' : '🔒'} {shareLabel(s.path)}{' '}
              <span className="add">{s.accessible ? `+ ${t('폴더 추가', 'Add folder', 'フォルダーを追加')}` : t('접근 불가', 'No access', 'アクセス不可')}</span>
            </button>
          ))}
          {anyLocked && (
            <p className="hint tiny">🔒 {t('자물쇠 표시 폴더는 이 계정에 권한이 없어 추가할 수 없습니다. 필요하면 NAS 관리자에게 요청하세요.',
                                         "Folders marked with a lock can't be added because this account has no access. Ask your NAS admin if you need access.",
                                         '鍵の付いたフォルダーはこのアカウントに権限がないため追加できません。必要なら NAS 管理者に依頼してください。')}</p>
          )}
        </div>
      )}
      {listError && !listing && <div className="error-box list-error">{listError}</div>}
      <button type="button" className="link-btn advanced-toggle" aria-expanded={advanced} onClick={() => setAdvanced((a) => !a)}>
        {advanced ? '▾' : '▸'} {t('고급: 공유 이름 / 전체 URL 입력', 'Advanced: enter share name / full URL', '詳細: 共有名 / 完全な URL を入力')}
      </button>
      {advanced && (
        <div className="caption-row">
          <label className="field">
            <span>{t('공유 이름', 'Share name', '共有名')}</span>
            <input className="text-input share-name" placeholder="purchase" disabled={blocked} value={shareName}
                   onChange={(e) => { setShareName(e.target.value); setShareError(''); }}
                   onKeyDown={onEnter(() => { if (!busy) connectByName(); })} />
          </label>
          <button type="button" className="btn btn-primary share-connect" disabled={blocked || !address.trim() || !shareName.trim()}
                  onClick={connectByName}>{t('연결', 'Connect', '接続')}</button>
        </div>
      )}
      {shareError && <div className="error-box share-name-error">{shareError}</div>}
      {props.error && !busy && !listing && <div className="error-box connect-error">{props.error}</div>}
    </Modal>
  );
}
