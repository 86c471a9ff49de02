// The settings dialog (its own module). For now: the language choice and the theme note.
import { readStoredLanguage, setLanguage, t, type LanguageChoice } from '../i18n';
import { Modal } from './Modal';

export default function SettingsModal({ onClose }: { onClose: () => void }) {
  const choice = readStoredLanguage();
  return (
    <Modal title={t('설정', 'Settings')} onClose={onClose}>
      <div className="settings-row">
        <label className="settings-label" htmlFor="settings-lang">{t('언어', 'Language')}</label>
        <select id="settings-lang" className="settings-select" value={choice}
                onChange={(e) => setLanguage(e.target.value as LanguageChoice)}>
          <option value="auto">{t('시스템 설정 따르기', 'Follow system')}</option>
          <option value="ko">한국어</option>
          <option value="en">English</option>
          <option value="ja">日本語</option>
        </select>
      </div>
      <div className="settings-row">
        <span className="settings-label">{t('테마', 'Theme')}</span>
        <span className="settings-note">{t('시스템의 다크/라이트 모드를 따릅니다', "Follows your system's dark/light mode")}</span>
      </div>
    </Modal>
  );
}
