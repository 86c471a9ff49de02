// Test page of the browser tests (never shipped): mounts one dialog at a time, lazily as the
// page does, with a host whose callbacks are recorded in window.__host.calls. The browser tests
// drive it through window.__host.show(name, props).
import { lazy, Suspense, useEffect, useState } from 'react';
import { createRoot } from 'react-dom/client';
import '../../src/styles.css';

const dialogs = {
  settings: lazy(() => import('../../src/dialogs/SettingsModal')),
  help: lazy(() => import('../../src/dialogs/HelpModal')),
  copy: lazy(() => import('../../src/dialogs/CopyModal')),
  smb: lazy(() => import('../../src/dialogs/SmbModal')),
  preview: lazy(() => import('../../src/dialogs/PreviewPanel')),
};
type Name = keyof typeof dialogs;

interface Shown {
  name: Name;
  props: Record<string, unknown>;
}

const calls: [string, unknown[]][] = [];
let setShown: (s: Shown | null) => void = () => {};
const CALLBACKS = ['onClose', 'onStart', 'onSubmit', 'onUseMount', 'onServerLogin', 'onOpen', 'onReveal',
  'onSearchInvalidated', 'onCacheReset', 'onSetCacheScope', 'onOpenAbout', 'onResetIndex', 'reload'];

function withRecordingHost(props: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = { ...props };
  for (const name of CALLBACKS) {
    out[name] = (...args: unknown[]) => {
      calls.push([name, args]);
      if (name === 'onClose') setShown(null);
    };
  }
  if (typeof props.nowIso === 'string') out.now = () => new Date(props.nowIso as string);
  return out;
}

function Host() {
  const [shown, set] = useState<Shown | null>(null);
  useEffect(() => {
    setShown = set;
  }, []);
  if (!shown) return null;
  const Dialog = dialogs[shown.name] as React.ComponentType<any>;
  return <Suspense fallback={null}><Dialog {...withRecordingHost(shown.props)} /></Suspense>;
}

declare global {
  interface Window {
    __host: { calls: typeof calls; show: (name: Name, props?: Record<string, unknown>) => void; close: () => void };
  }
}

window.__host = {
  calls,
  show: (name, props = {}) => setShown({ name, props }),
  close: () => setShown(null),
};
createRoot(document.getElementById('root')!).render(<Host />);
