// The frame every dialog shares: a centred box over a dimmed, blurred backdrop; a click on the
// backdrop or the "×" closes it, and Escape closes the topmost open dialog only. Keys pressed
// inside the box stay there: the page's own shortcuts never see them.
import { useEffect, useRef, type ReactNode } from 'react';
import { t } from '../i18n';
import { pushDialog } from './dialogStack';
import './dialogs.css';

export interface ModalProps {
  title: ReactNode;
  label?: string;
  onClose: () => void;
  // What Escape does when this dialog is on top (default: onClose).
  onEscape?: () => void;
  wide?: boolean;
  className?: string;
  children?: ReactNode;
  // null: no footer at all; absent: a "Close" button.
  footer?: ReactNode | null;
  // A dialog the page opened by itself (an offer): it does not take the focus, and keys pressed
  // outside it, Escape included, stay the page's.
  passive?: boolean;
}

export function Modal(props: ModalProps) {
  const boxRef = useRef<HTMLDivElement>(null);
  const closeRef = useRef(props.onClose);
  closeRef.current = props.onEscape ?? props.onClose;

  useEffect(() => {
    const box = boxRef.current;
    const passive = props.passive === true;
    const pop = pushDialog(() => closeRef.current(), (node) => !!node && !!box?.contains(node), passive);
    // Keys go to the dialog, not to the search box behind it (a passive one leaves them there).
    const active = document.activeElement;
    if (!passive && box && !(active instanceof Node && box.contains(active))) box.focus({ preventScroll: true });
    return () => {
      pop();
      // Back to where the user was (the search box, most often), unless that went away.
      if (active instanceof HTMLElement && active.isConnected && !box?.contains(active)) active.focus({ preventScroll: true });
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const label = props.label ?? (typeof props.title === 'string' ? props.title : undefined);
  const classes = ['modal', props.wide ? 'is-wide' : '', props.className ?? ''].filter(Boolean).join(' ');
  return (
    <div className="modal-backdrop" onClick={props.onClose}>
      <div ref={boxRef} className={classes} role="dialog" aria-modal="true" aria-label={label} tabIndex={-1}
           onClick={(e) => e.stopPropagation()} onKeyDown={(e) => e.stopPropagation()}>
        <div className="modal-header">
          <h2 className="modal-title">{props.title}</h2>
          <button type="button" className="modal-close" aria-label={t('닫기', 'Close', '閉じる')} onClick={props.onClose}>×</button>
        </div>
        <div className="modal-body">{props.children}</div>
        {props.footer !== null && (
          <div className="modal-footer">
            {props.footer ?? <button type="button" className="btn btn-secondary" onClick={props.onClose}>{t('닫기', 'Close', '閉じる')}</button>}
          </div>
        )}
      </div>
    </div>
  );
}
