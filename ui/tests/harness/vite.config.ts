// Build of the dialogs' test page for the browser tests, run from ui/ (output in a folder the
// test names with --outDir).
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

export default defineConfig({
  plugins: [react()],
  root: 'tests/harness',
  base: '/',
  logLevel: 'warn',
  build: { emptyOutDir: true, target: 'es2022', rollupOptions: { input: 'tests/harness/dialogs.html' } },
});
