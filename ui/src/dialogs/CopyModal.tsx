// The copy dialog (its own module, loaded the first time it opens).
import { t } from '../i18n';
import { Modal } from './Modal';

export default function CopyModal({ onClose }: { onClose: () => void }) {
  return (
    <Modal title={t('복사', 'Copy')} onClose={onClose}>
      <div className="copy-body" />
    </Modal>
  );
}
