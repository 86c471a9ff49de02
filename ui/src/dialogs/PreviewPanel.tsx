// The preview panel (its own module, loaded the first time a preview opens).
import { t } from '../i18n';

export default function PreviewPanel({ onClose }: { onClose: () => void }) {
  return (
    <div className="preview-panel" role="complementary" aria-label={t('미리 보기', 'Preview')}>
      <div className="preview-header">
        <span className="preview-title">{t('미리 보기', 'Preview')}</span>
        <button type="button" className="modal-close" aria-label={t('닫기', 'Close')} onClick={onClose}>×</button>
      </div>
      <div className="preview-body" />
    </div>
  );
}
