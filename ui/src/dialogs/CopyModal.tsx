// The copy dialog (its own module, loaded the first time it opens): copies the files of the
// result list into a folder or a ZIP archive, flat, with their folders, or sorted by type.
import { useState } from 'react';
import { pickFolder } from '../commands';
import { t } from '../i18n';
import { copyName } from './copyName';
import { Modal } from './Modal';

export type CopyMode = 'folder' | 'zip';
export type CopyStructure = 'flat' | 'preserve' | 'byext';

export interface CopyModalProps {
  open?: boolean;
  count?: number;
  query?: string;
  onClose: () => void;
  onStart?: (destination: string, mode: CopyMode, structure: CopyStructure, name: string) => void;
  // The clock of the generated name (tests pass a fixed one).
  now?: () => Date;
}

export function countLine(n: number): string {
  const num = n.toLocaleString();
  const s = n === 1 ? '' : 's';
  return t(`${num}개 파일을 복사합니다.`, `${num} file${s} will be copied.`, `${num} 件のファイルをコピーします。`);
}

export default function CopyModal({ open = true, count = 0, query = '', onClose, onStart, now = () => new Date() }: CopyModalProps) {
  const [mode, setMode] = useState<CopyMode>('folder');
  const [structure, setStructure] = useState<CopyStructure>('flat');
  const [choosing, setChoosing] = useState(false);
  if (!open) return null;

  const choose = async () => {
    setChoosing(true);
    let folder: string | null = null;
    try {
      folder = await pickFolder('copy');
    } catch {
      folder = null;
    }
    if (folder) onStart?.(folder, mode, structure, copyName(query, now()));
    setChoosing(false);
  };

  const structures: [CopyStructure, string, string, string][] = [
    ['flat', '📂', t('한 폴더에 모두', 'All in one folder', 'すべて1つのフォルダーに'),
     t('같은 이름은 _1, _2가 붙습니다', 'Duplicate names get _1, _2 added', '同じ名前には _1、_2 が付きます')],
    ['preserve', '🗂️', t('원래 폴더 구조 유지', 'Keep original folder structure', '元のフォルダー構造を保持'),
     t('원래 경로를 다시 만듭니다', 'Recreates the original paths', '元のパスを再現します')],
    ['byext', '📑', t('파일 형식별로 분류', 'Sort by file type', 'ファイル形式別に分類'), '/docx/, /pdf/, /jpg/ ...'],
  ];

  return (
    <Modal title={t('검색 결과 복사', 'Copy search results', '検索結果をコピー')} onClose={onClose} className="copy-modal"
           footer={(
             <>
               <button type="button" className="btn btn-secondary" disabled={choosing} onClick={onClose}>
                 {t('취소', 'Cancel', 'キャンセル')}
               </button>
               <button type="button" className="btn btn-primary copy-choose" disabled={choosing} onClick={choose}>
                 {choosing ? t('대상 폴더 선택 중…', 'Choosing destination…', '保存先を選択中…')
                   : t('대상 폴더 선택', 'Choose destination folder', '保存先フォルダーを選択')}
               </button>
             </>
           )}>
      <p className="copy-count">{countLine(count)}</p>
      <fieldset className="dialog-section">
        <legend>{t('저장 방식', 'Save as', '保存方法')}</legend>
        <label className="radio-row">
          <input type="radio" name="copy-mode" checked={mode === 'folder'} onChange={() => setMode('folder')} />
          {t('폴더로 복사', 'Copy to a folder', 'フォルダーにコピー')}
        </label>
        <label className="radio-row">
          <input type="radio" name="copy-mode" checked={mode === 'zip'} onChange={() => setMode('zip')} />
          {t('ZIP 압축 파일', 'ZIP archive', 'ZIP アーカイブ')}
        </label>
      </fieldset>
      <fieldset className="dialog-section">
        <legend>{t('구조', 'Structure', '構成')}</legend>
        {structures.map(([key, icon, label, hint]) => (
          <label key={key} className="radio-row">
            <input type="radio" name="copy-structure" value={key} checked={structure === key} onChange={() => setStructure(key)} />
            {icon} {label} <span className="hint">{hint}</span>
          </label>
        ))}
      </fieldset>
    </Modal>
  );
}
