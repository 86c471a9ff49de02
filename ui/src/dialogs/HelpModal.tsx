// The help dialog (its own module, loaded the first time it opens): a quick reference of keys,
// search syntax, modes, the filter bar and formats, and the full user guide in the page's
// language, shown over it and working offline.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { pageLanguage, t, type Language } from '../i18n';
import { GUIDE_EN } from './guide/en';
import { GUIDE_JA } from './guide/ja';
import { GUIDE_KO } from './guide/ko';
import { Modal } from './Modal';

export interface HelpModalProps {
  open?: boolean;
  onClose: () => void;
}

export function guideFor(language: Language): string {
  if (language === 'ja') return GUIDE_JA;
  if (language === 'en') return GUIDE_EN;
  return GUIDE_KO;
}

const K = ({ children }: { children: string }) => <kbd>{children}</kbd>;

function TwoColumns(props: { rows: [ReactNode, string][]; className?: string }) {
  return (
    <table className={`help-table ${props.className ?? ''}`}>
      <tbody>
        {props.rows.map(([left, right], i) => <tr key={i}><td className="help-keys">{left}</td><td>{right}</td></tr>)}
      </tbody>
    </table>
  );
}

function syntaxGroups(): [string, [string, string][]][] {
  return [
    [t('연산자', 'Operators', '演算子'), [
      [t('계약 초안', 'contract draft', '契約 下書き'), t('모든 단어가 있어야 함 (AND)', 'Every word must appear (AND)', 'すべての語を含む (AND)')],
      [t('계약|초안', 'contract|draft', '契約|下書き'), t('둘 중 하나 (OR와 같음)', 'Either word (same as OR)', 'どちらかの語 (OR と同じ)')],
      [t('계약 !초안', 'contract !draft', '契約 !下書き'), t('그 단어가 있는 결과 빼기 (-초안과 같음)', 'Leave out results with that word (same as -draft)', 'その語を含む結果を除く (-下書き と同じ)')],
      [t('"연간 보고서"', '"annual report"', '"年次 報告"'), t('따옴표 안 단어가 붙어서 순서대로', 'Words in quotes must appear together, in order', '引用符内の語が続けてこの順に並ぶ')],
      ['report_final.pdf', t('확장자까지 쓰면 정확히 그 이름', 'Include the extension to match that exact name', '拡張子まで書くとその名前に完全一致')],
    ]],
    [t('와일드카드', 'Wildcards', 'ワイルドカード'), [
      ['rep*2024', t('* = 아무 글자 (%도 가능)', '* = any characters (% works too)', '* = 任意の文字列 (% も可)')],
      ['v?.docx', t('? = 아무 한 글자', '? = any single character', '? = 任意の 1 文字')],
      ['*.xlsx', t('그 확장자의 파일만', 'Only files with that extension', 'その拡張子のファイルのみ')],
      ['*.{pdf,hwp}', t('여러 확장자를 한 번에', 'Several extensions at once', '複数の拡張子をまとめて')],
      [t('rep*2024 -초안', 'rep*2024 -draft', 'rep*2024 -下書き'), t('와일드카드 단어는 파일 이름과 비교되고 다른 단어·연산자와 섞어 쓸 수 있음', 'Wildcard words match the file name and mix with other words and operators', 'ワイルドカードの語はファイル名と比較され、他の語や演算子と組み合わせられる')],
      ['projects/*.pdf', t('/ 가 든 와일드카드 단어는 전체 경로와 비교', 'A wildcard word containing / matches the full path', '/ を含むワイルドカードの語はフルパスと比較')],
    ]],
    [t('함수', 'Functions', '関数'), [
      ['ext:pdf;docx', t('확장자 목록 (;로 구분)', 'List of extensions (separated by ;)', '拡張子の一覧 (; で区切る)')],
      ['file:  folder:', t('파일만 / 폴더만', 'Files only / folders only', 'ファイルのみ / フォルダーのみ')],
      ['path:projects', t('전체 경로에 그 글자 포함 (대소문자 무시, 공백 없이; 여러 개면 모두)', 'The full path contains that text (case-insensitive, no spaces; use several to require all)', 'フルパスにその文字を含む (大文字小文字を区別しない、空白なし。複数ならすべて)')],
      ['size:>10mb', t('크기 — 아래 크기 참고', 'Size — see Size below', 'サイズ — 下のサイズを参照')],
      ['dm:today', t('수정한 날짜 — 아래 날짜 참고 (datemodified:도 가능)', 'Date modified — see Dates below (datemodified: works too)', '更新日時 — 下の日付を参照 (datemodified: も可)')],
    ]],
    [t('파일 형식', 'File types', 'ファイルの種類'), [
      ['doc:', t('문서 (pdf, docx, xlsx, hwp, txt…)', 'Documents (pdf, docx, xlsx, hwp, txt…)', '文書 (pdf, docx, xlsx, hwp, txt…)')],
      ['pic:', t('그림 (jpg, png, gif, heic…; image:도 가능)', 'Pictures (jpg, png, gif, heic…; image: works too)', '画像 (jpg, png, gif, heic…; image: も可)')],
      ['video:  audio:', t('동영상 / 오디오', 'Videos / audio', '動画 / 音声')],
      ['zip:', t('압축 파일 (zip, 7z, rar, alz…; archive:도 가능)', 'Archives (zip, 7z, rar, alz…; archive: works too)', 'アーカイブ (zip, 7z, rar, alz…; archive: も可)')],
      ['exe:', t('프로그램 (exe, msi, bat…)', 'Programs (exe, msi, bat…)', 'プログラム (exe, msi, bat…)')],
    ]],
    [t('크기', 'Size', 'サイズ'), [
      ['size:>1mb  size:<=500kb', t('> >= < <= =, 단위 b, kb, mb, gb, tb', '> >= < <= =, units b, kb, mb, gb, tb', '> >= < <= =、単位 b, kb, mb, gb, tb')],
      ['size:1mb..5mb', t('범위 (양 끝 포함)', 'Range (inclusive)', '範囲 (両端を含む)')],
      ['size:empty', t('0바이트', '0 bytes', '0 バイト')],
      ['tiny · small · medium', t('10 KB 이하 · 10–100 KB · 100 KB–1 MB', 'Up to 10 KB · 10–100 KB · 100 KB–1 MB', '10 KB 以下 · 10–100 KB · 100 KB–1 MB')],
      ['large · huge · gigantic', t('1–16 MB · 16–128 MB · 128 MB 초과', '1–16 MB · 16–128 MB · over 128 MB', '1–16 MB · 16–128 MB · 128 MB 超')],
    ]],
    [t('날짜', 'Dates', '日付'), [
      ['dm:today  dm:yesterday', t('오늘 / 어제', 'Today / yesterday', '今日 / 昨日')],
      ['dm:thisweek  thismonth  thisyear', t('이번 주 (월요일부터) / 이번 달 / 올해', 'This week (from Monday) / this month / this year', '今週 (月曜日から) / 今月 / 今年')],
      ['dm:2024  dm:2024-03  dm:2024-03-05', t('그 해 / 달 / 날', 'That year / month / day', 'その年 / 月 / 日')],
      ['dm:>2024-03-01  dm:<=2024-03', t('이후 / 까지', 'After / up to', '以降 / まで')],
      ['dm:2023..2024-06', t('범위', 'Range', '範囲')],
    ]],
  ];
}

// The full user guide: the document of the page's language; its links only move within it.
export function GuideDialog({ onClose, language = pageLanguage }: { onClose: () => void; language?: Language }) {
  const bodyRef = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const scroller = bodyRef.current?.closest('.modal-body');
    if (scroller) scroller.scrollTop = 0;
  }, []);
  const follow = (e: React.MouseEvent) => {
    const a = (e.target as HTMLElement).closest('a');
    if (!a) return;
    e.preventDefault();
    const href = a.getAttribute('href') ?? '';
    if (!href.startsWith('#')) return;
    const target = bodyRef.current?.querySelector(`[id="${CSS.escape(href.slice(1))}"]`);
    target?.scrollIntoView({ block: 'start' });
  };
  return (
    <Modal title={<>📖 {t('Sorvik 사용 설명서', 'Sorvik user guide', 'Sorvik ユーザーガイド')}</>}
           label={t('Sorvik 사용 설명서', 'Sorvik user guide', 'Sorvik ユーザーガイド')} onClose={onClose}
           className="guide-modal" footer={null}>
      <div ref={bodyRef} className="guide-body" lang={language} onClick={follow}
           dangerouslySetInnerHTML={{ __html: guideFor(language) }} />
    </Modal>
  );
}

export default function HelpModal({ open = true, onClose }: HelpModalProps) {
  const [guideOpen, setGuideOpen] = useState(false);
  if (!open) return null;
  const click = t('클릭', 'click', 'クリック');
  const keys: [ReactNode, string][] = [
    [<K key="a">Ctrl+Shift+Space</K>, t('어디서나 Sorvik 보이기/숨기기 (설정에서 변경)', 'Show or hide Sorvik from anywhere (change in Settings)', 'どこからでも Sorvik を表示/非表示 (設定で変更)')],
    [<K key="a">Ctrl+K</K>, t('검색창으로 이동', 'Focus the search box', '検索ボックスへ移動')],
    [<K key="a">Tab</K>, t('최근 검색으로 자동 완성', 'Autocomplete from recent searches', '最近の検索から補完')],
    [<><K>↑</K> <K>↓</K></>, t('결과 사이 이동', 'Move through results', '結果を移動')],
    [<><K>Enter</K> / {t('더블클릭', 'Double-click', 'ダブルクリック')}</>, t('파일 열기', 'Open file', 'ファイルを開く')],
    [<K key="a">Ctrl+Enter</K>, t('들어 있는 폴더 열기', 'Open the containing folder', '含まれているフォルダーを開く')],
    [<K key="a">Space</K>, t('미리 보기 열기/닫기', 'Show or hide the preview', 'プレビューの表示/非表示')],
    [<><K>Ctrl</K>+{click} / <K>Shift</K>+{click}</>, t('여러 개 선택 / 범위 선택', 'Pick several / pick a range', '複数選択 / 範囲選択')],
    [<K key="a">Ctrl+A</K>, t('모두 선택', 'Select all', 'すべて選択')],
    [<><K>Ctrl+C</K> / <K>Ctrl+Shift+C</K></>, t('선택한 파일 복사 (폴더에 붙여넣기) / 경로를 텍스트로 복사', 'Copy picked files (paste into a folder) / copy their paths as text', '選択したファイルをコピー (フォルダーに貼り付け) / パスをテキストでコピー')],
    [<><K>Ctrl+Z</K> / <K>Ctrl+D</K></>, t('되돌리기 (이름 바꾸기, 휴지통 이동) · 이 검색 저장', 'Undo (rename, move to trash) · save this search', '元に戻す (名前の変更、ごみ箱への移動) · この検索を保存')],
    [<><K>F2</K> / <K>Del</K></>, t('이름 바꾸기 · 휴지통으로 이동', 'Rename · move to trash', '名前の変更 · ごみ箱へ移動')],
    [t('끌어서 놓기', 'Drag and drop', 'ドラッグ&ドロップ'), t('결과를 폴더, 메일, 채팅으로 끌어 파일 복사', 'Drag results into a folder, email or chat to copy the files', '結果をフォルダー、メール、チャットにドラッグしてファイルをコピー')],
    [<><K>Shift</K>+{t('오른쪽 클릭', 'right-click', '右クリック')}</>, t('데스크톱의 파일 메뉴', "The desktop's file menu", 'デスクトップのファイルメニュー')],
    [t('열 머리글 클릭', 'Click a column header', '列見出しをクリック'), t('그 열로 정렬 (다시 클릭하면 반대로)', 'Sort by that column (click again to reverse)', 'その列で並べ替え (もう一度で逆順)')],
    [<K key="a">Esc</K>, t('검색 지우기 / 미리 보기·창 닫기', 'Clear search / close preview or dialog', '検索をクリア / プレビュー・ダイアログを閉じる')],
    [t('오른쪽 클릭', 'Right-click', '右クリック'), t('경로 복사, 위치 보기 같은 더 많은 작업', 'More actions, like copy path and show location', 'パスのコピーや場所の表示などその他の操作')],
  ];
  const filterItems: [string, string][] = [
    [t('정렬', 'Sort', '並べ替え'), t('관련도 (기본) · 수정일 · 만든 날짜 · 이름. 역순은 목록의 별도 항목', 'Best match (default) · Modified · Created · Name. Reverse orders are separate items in the list', '関連度 (既定) · 更新日時 · 作成日時 · 名前。逆順は一覧の別項目')],
    [t('날짜', 'Date', '日付'), t('오늘, 지난 주, 지난 달, 지난 1년(최근 365일)에 수정한 파일만', 'Only files modified today, in the past week, month or year (last 365 days)', '今日、過去 1 週間、1 か月、1 年 (直近 365 日) に更新したファイルのみ')],
    [t('모든 형식 ▾', 'All types ▾', 'すべての種類 ▾'), t('체크한 파일 형식만 보기', 'Tick file types to show only those formats', 'チェックしたファイル形式だけを表示')],
    ['⋯', t('묶기 (폴더, 형식, 버전별) · 모두 선택 · 이 검색 저장 · 내보내기 · 복사', 'Group (by folder, file type or version) · Select all · Save this search · Export · Copy', 'グループ化 (フォルダー、種類、バージョン別) · すべて選択 · この検索を保存 · エクスポート · コピー')],
    [t('모든 위치 ▾', 'All locations ▾', 'すべての場所 ▾'), t('한 폴더만 검색 · 즐겨찾기 · 저장한 검색 · 폴더 추가 · 네트워크 폴더 연결', 'Search one folder · Favorites · Saved searches · Add folder · Connect network folder', '1 つのフォルダーを検索 · お気に入り · 保存した検索 · フォルダーを追加 · ネットワークフォルダーを接続')],
    [t('폴더 메뉴 (⋯ / 오른쪽 클릭)', 'Folder menu (⋯ / right-click)', 'フォルダーメニュー (⋯ / 右クリック)'), t('다시 색인 · 없는 파일 제거 · 목록에서 제거. 폴더에 마우스를 올리면 NAS 캐시 사용 여부가 보임', 'Re-index · Remove missing files · Remove from list. Hover over a folder to see whether a NAS cache is used', '再インデックス · 存在しないファイルを削除 · 一覧から削除。フォルダーにポインターを重ねると NAS キャッシュの使用がわかる')],
  ];
  return (
    <>
      <Modal title={t('도움말', 'Help', 'ヘルプ')} onClose={onClose} wide className="help-modal" footer={null}>
        <div className="help-guide-band">
          <button type="button" className="btn btn-primary open-guide" onClick={() => setGuideOpen(true)}
                  title={t('앱 안에서 전체 사용 설명서 읽기 (오프라인에서도 동작)', 'Read the full user guide in the app (works offline)', 'アプリ内でユーザーガイド全体を読む (オフラインでも動作)')}>
            📖 {t('전체 사용 설명서', 'Full user guide', 'ユーザーガイド全体')}
          </button>
          <span className="hint">{t('전체 설명서는 앱 안에서 바로 열리며 인터넷 없이도 볼 수 있습니다.', 'The full user guide opens right inside the app and works offline.', 'ユーザーガイドはアプリ内ですぐに開き、オフラインでも読めます。')}</span>
        </div>
        <h3>{t('키보드 단축키', 'Keyboard shortcuts', 'キーボードショートカット')}</h3>
        <TwoColumns rows={keys} className="help-keys-table" />
        <h3>{t('검색 문법', 'Search syntax', '検索の書き方')}</h3>
        {syntaxGroups().map(([group, rows]) => (
          <div key={group} className="help-syntax-group">
            <h4>{group}</h4>
            <TwoColumns rows={rows.map(([ex, meaning]) => [<code key="c">{ex}</code>, meaning])} />
          </div>
        ))}
        <h3>{t('검색 대상', 'Search in', '検索対象')}</h3>
        <TwoColumns rows={[
          [t('이름 + 내용', 'Name + content', '名前 + 内容'), t('이름과 내용 (기본). 결과가 가장 많습니다.', 'Names and contents (default). The most results.', '名前と内容 (既定)。結果が最も多くなります。')],
          [t('이름만', 'Name only', '名前のみ'), t('파일 이름과 경로만 비교합니다. 가장 빠름 — 큰 폴더에 권장.', 'Matches file names and paths only. Fastest — recommended for large folders.', 'ファイル名とパスだけを比べます。最速 — 大きなフォルダーにおすすめ。')],
          [t('내용만', 'Content only', '内容のみ'), t('내용만 비교합니다. 파일 이름만 일치하는 결과는 건너뜁니다.', 'Matches contents only. Skips results that match just the file name.', '内容だけを比べます。ファイル名だけが一致する結果は除きます。')],
        ]} />
        <h3>{t('필터 막대', 'Filter bar', 'フィルターバー')}</h3>
        <ul className="help-list">
          {filterItems.map(([name, meaning]) => <li key={name}><b>{name}</b> — {meaning}</li>)}
        </ul>
        <h3>{t('지원 형식 (내용 색인)', 'Supported formats (content indexing)', '対応形式 (内容のインデックス)')}</h3>
        <p className="help-formats">XLSX · DOCX · PDF · PPTX · HWPX · TXT · MD · CSV</p>
        <p className="hint">{t('다른 파일은 이름으로만 찾으며 "이름" 배지가 붙습니다.', 'Other files match by name only and are shown with a Name badge.', '他のファイルは名前だけで見つかり、「名前」バッジが付きます。')}</p>
        <h3>{t('설치와 업데이트 (Linux)', 'Installing and updating (Linux)', 'インストールとアップデート (Linux)')}</h3>
        <p className="help-install">
          {t('Sorvik은 다운로드 페이지의 패키지로 설치합니다. 새 버전은 시작할 때 배너로 알려 주며, 서명이 확인된 패키지만 설치됩니다. 인터넷에서 받은 스크립트를 바로 실행하는 설치 방법은 쓰지 마세요.',
             'Sorvik is installed from the package on the download page. A new version is announced by a banner at start and is installed only when its package signature verifies. Never install by piping a downloaded script into a shell.',
             'Sorvik はダウンロードページのパッケージからインストールします。新しいバージョンは起動時のバナーでお知らせし、署名が確認されたパッケージだけがインストールされます。ダウンロードしたスクリプトをそのままシェルで実行する方法は使わないでください。')}
        </p>
      </Modal>
      {guideOpen && <GuideDialog onClose={() => setGuideOpen(false)} />}
    </>
  );
}
