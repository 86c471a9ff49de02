// The Rename dialog: one field holding the file name with its stem selected.

import { useEffect, useRef, useState } from 'react';
import { errorText } from '../bridge';
import { fileName } from '../favorites/favorites';
import { t } from '../notices/texts';
import { stemEnd } from './fileActions';

export function RenameDialog({ path, isDir, onClose, onRename }: {
  path: string;
  isDir: boolean;
  onClose(): void;
  onRename(newName: string): Promise<void>;
}) {
  const original = fileName(path);
  const [text, setText] = useState(original);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => {
    field.current?.focus();
    field.current?.setSelectionRange(0, stemEnd(original, isDir));
  }, [original, isDir]);
  const submit = async () => {
    const name = text.trim();
    if (name === '' || name === original) {
      onClose();
      return;
    }
    setBusy(true);
    setError('');
    try {
      await onRename(name);
      onClose();
    } catch (e) {
      setError(errorText(e));
      setBusy(false);
      setTimeout(() => field.current?.focus(), 0);
    }
  };
  return (
    <div className="modal-backdrop" onClick={onClose}>
      <div className="modal rename-dialog" role="dialog" aria-modal="true" aria-label={t('이름 바꾸기', 'Rename')} onClick={(e) => e.stopPropagation()}>
        <div className="modal-header">
          <h2>{t('이름 바꾸기', 'Rename')}</h2>
          <button type="button" className="modal-close" aria-label={t('닫기', 'Close')} onClick={onClose}>×</button>
        </div>
        <div className="modal-body">
          <input ref={field} className="search-input" value={text} disabled={busy}
                 onChange={(e) => setText(e.target.value)}
                 onKeyDown={(e) => {
                   e.stopPropagation();
                   if (e.key === 'Enter' && !e.nativeEvent.isComposing) submit();
                   if (e.key === 'Escape') onClose();
                 }} />
          {error && <div className="rename-error" role="alert">{error}</div>}
        </div>
        <div className="modal-footer">
          <button type="button" className="btn" disabled={busy} onClick={onClose}>{t('취소', 'Cancel')}</button>
          <button type="button" className="btn btn-primary" disabled={busy} onClick={submit}>{t('이름 바꾸기', 'Rename')}</button>
        </div>
      </div>
    </div>
  );
}
