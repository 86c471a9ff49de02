// Entry of the page: renders the main component into "root", replacing the splash.
import { createRoot } from 'react-dom/client';
import './styles.css';
import './i18n';
import { App } from './App';

createRoot(document.getElementById('root')!).render(<App />);
