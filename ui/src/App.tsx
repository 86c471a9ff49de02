// The main component: the page's frame (top bar, result area, status bar, footer) and the
// dialogs, each a module of its own loaded the first time it opens.
import { lazy, Suspense, useEffect, useState } from 'react';
import { applyAppearance } from './appearance';
import { appVersion, sendLanguage } from './commands';
import { t } from './i18n';
import { SearchExperience } from './search/SearchExperience';

const SettingsModal = lazy(() => import('./dialogs/SettingsModal'));
const HelpModal = lazy(() => import('./dialogs/HelpModal'));
const CopyModal = lazy(() => import('./dialogs/CopyModal'));
const SmbModal = lazy(() => import('./dialogs/SmbModal'));
const PreviewPanel = lazy(() => import('./dialogs/PreviewPanel'));

export type DialogName = 'settings' | 'help' | 'copy' | 'smb' | null;

export function App() {
  const [dialog, setDialog] = useState<DialogName>(null);
  const [previewOpen, setPreviewOpen] = useState(false);
  const [version, setVersion] = useState('');

  useEffect(() => {
    applyAppearance();
    sendLanguage();
    appVersion().then(setVersion, () => {});
  }, []);

  const close = () => setDialog(null);

  return (
    <div className="app-root">
      <div className={previewOpen ? 'layout is-open' : 'layout'}>
        <main className="main">
          <SearchExperience
            topbarMiddle={<button type="button" className="location-btn">{t('모든 위치', 'All locations')}</button>}
            topbarEnd={
              <>
                <button type="button" className="topbar-icon" title={t('도움말', 'Help')} aria-label={t('도움말', 'Help')}
                        onClick={() => setDialog('help')}>?</button>
                <button type="button" className="topbar-icon" title={t('설정', 'Settings')} aria-label={t('설정', 'Settings')}
                        onClick={() => setDialog('settings')}>⚙</button>
              </>
            }
            statusEnd={<span className="app-footer">{version ? `v${version}` : ''}</span>}
            keyboardBlocked={dialog !== null}
          />
        </main>
        <aside className="preview-col">
          {previewOpen && (
            <Suspense fallback={null}>
              <PreviewPanel onClose={() => setPreviewOpen(false)} />
            </Suspense>
          )}
        </aside>
      </div>
      <Suspense fallback={null}>
        {dialog === 'settings' && <SettingsModal onClose={close} />}
        {dialog === 'help' && <HelpModal onClose={close} />}
        {dialog === 'copy' && <CopyModal onClose={close} />}
        {dialog === 'smb' && <SmbModal onClose={close} />}
      </Suspense>
    </div>
  );
}
