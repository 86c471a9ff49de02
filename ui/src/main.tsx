// Entry of the page: renders the main component into "root", replacing the splash, and in the
// window draws the page's tooltips.
import { createRoot } from 'react-dom/client';
import './styles.css';
import './i18n';
import { App } from './App';
import { inWindowShell } from './bridge';
import { installPageTooltips } from './notices/pageTooltips';

// The window shows no tooltip windows of its own; the page draws its tooltips there.
if (inWindowShell()) installPageTooltips();
createRoot(document.getElementById('root')!).render(<App />);
