// A small modal asking for one name (the name of a saved search).

import { useEffect, useRef, useState } from 'react';
import { Modal } from '../dialogs/Modal';
import { t } from '../notices/texts';
import { NAME_LIMIT } from './favorites';

export function NamePrompt({ title, label, initial, onClose, onSubmit }: {
  title: string;
  label: string;
  initial: string;
  onClose(): void;
  onSubmit(name: string): void;
}) {
  const [text, setText] = useState(initial);
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => {
    field.current?.focus();
    field.current?.select();
  }, []);
  const submit = () => {
    const name = text.trim();
    onClose();
    if (name !== '') onSubmit(name);
  };
  const footer = (
    <>
      <button type="button" className="btn" onClick={onClose}>{t('취소', 'Cancel')}</button>
      <button type="button" className="btn btn-primary" onClick={submit}>{t('저장', 'Save')}</button>
    </>
  );
  return (
    <Modal title={title} className="name-prompt" onClose={onClose} footer={footer}>
      <label className="prompt-label">
        {label}
        <input ref={field} className="search-input" maxLength={NAME_LIMIT} value={text}
               onChange={(e) => setText(e.target.value)}
               onKeyDown={(e) => {
                 if (e.key === 'Enter' && !e.nativeEvent.isComposing) submit();
               }} />
      </label>
    </Modal>
  );
}
