// The frame every dialog shares: a centred box over a dimmed, blurred backdrop; a click on the
// backdrop closes it.
import type { ReactNode } from 'react';
import { t } from '../i18n';

export function Modal(props: { title: string; onClose: () => void; wide?: boolean; children?: ReactNode;
                               footer?: ReactNode }) {
  return (
    <div className="modal-backdrop" onClick={props.onClose}>
      <div className={props.wide ? 'modal is-wide' : 'modal'} role="dialog" aria-label={props.title}
           onClick={(e) => e.stopPropagation()}>
        <div className="modal-header">
          <h2 className="modal-title">{props.title}</h2>
          <button type="button" className="modal-close" aria-label={t('닫기', 'Close')} onClick={props.onClose}>×</button>
        </div>
        <div className="modal-body">{props.children}</div>
        <div className="modal-footer">
          {props.footer ?? <button type="button" className="btn btn-secondary" onClick={props.onClose}>{t('닫기', 'Close')}</button>}
        </div>
      </div>
    </div>
  );
}
