// The help dialog (its own module, loaded the first time it opens).
import { t } from '../i18n';
import { Modal } from './Modal';

export default function HelpModal({ onClose }: { onClose: () => void }) {
  return (
    <Modal title={t('도움말', 'Help')} onClose={onClose}>
      <div className="help-body" />
    </Modal>
  );
}
