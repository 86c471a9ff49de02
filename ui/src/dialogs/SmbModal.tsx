// The network folder dialog (its own module, loaded the first time it opens).
import { t } from '../i18n';
import { Modal } from './Modal';

export default function SmbModal({ onClose }: { onClose: () => void }) {
  return (
    <Modal title={t('네트워크 폴더', 'Network folder')} onClose={onClose}>
      <div className="smb-body" />
    </Modal>
  );
}
