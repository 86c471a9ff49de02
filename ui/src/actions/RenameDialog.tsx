// The Rename dialog: one field holding the file name with its stem selected.

import { useEffect, useRef, useState } from 'react';
import { errorText } from '../bridge';
import { Modal } from '../dialogs/Modal';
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
  const footer = (
    <>
      <button type="button" className="btn" disabled={busy} onClick={onClose}>{t('취소', 'Cancel')}</button>
      <button type="button" className="btn btn-primary" disabled={busy} onClick={submit}>{t('이름 바꾸기', 'Rename')}</button>
    </>
  );
  return (
    <Modal title={t('이름 바꾸기', 'Rename')} className="rename-dialog" onClose={onClose} footer={footer}>
      <input ref={field} className="search-input" value={text} disabled={busy}
             onChange={(e) => setText(e.target.value)}
             onKeyDown={(e) => {
               if (e.key === 'Enter' && !e.nativeEvent.isComposing) submit();
             }} />
      {error && <div className="rename-error" role="alert">{error}</div>}
    </Modal>
  );
}
