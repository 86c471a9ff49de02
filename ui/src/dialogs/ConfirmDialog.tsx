// Yes/no questions in the page's own dialog frame (the web view's confirm box would carry the
// page's address as its title): `useConfirm` gives `ask`, which answers a promise, and the
// element to render while a question is open. The confirming button takes the focus, so Enter
// answers yes and Escape (or the backdrop, or "×") no.
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { t } from '../i18n';
import { Modal } from './Modal';

export interface Question {
  title: string;
  text: string;
  /** The confirming button's label. */
  confirm: string;
}

export type Ask = (question: Question) => Promise<boolean>;

interface Open extends Question {
  resolve(answer: boolean): void;
}

export function useConfirm(): { ask: Ask; element: ReactNode; open: boolean } {
  const [question, setQuestion] = useState<Open | null>(null);
  const current = useRef<Open | null>(null);
  const ask = useCallback<Ask>((q) => new Promise<boolean>((resolve) => {
    current.current?.resolve(false);  // a newer question replaces an unanswered one
    current.current = { ...q, resolve };
    setQuestion(current.current);
  }), []);
  const answer = useCallback((yes: boolean) => {
    current.current?.resolve(yes);
    current.current = null;
    setQuestion(null);
  }, []);
  const element = question && <ConfirmDialog question={question} onAnswer={answer} />;
  return { ask, element, open: question !== null };
}

function ConfirmDialog({ question, onAnswer }: { question: Question; onAnswer(yes: boolean): void }) {
  const yes = useRef<HTMLButtonElement>(null);
  useEffect(() => yes.current?.focus(), []);
  const footer = (
    <>
      <button type="button" className="btn" onClick={() => onAnswer(false)}>{t('취소', 'Cancel', 'キャンセル')}</button>
      <button ref={yes} type="button" className="btn btn-primary btn-danger" onClick={() => onAnswer(true)}>{question.confirm}</button>
    </>
  );
  return (
    <Modal title={question.title} className="confirm-dialog" onClose={() => onAnswer(false)} footer={footer}>
      <p className="confirm-text">{question.text}</p>
    </Modal>
  );
}
