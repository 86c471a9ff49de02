// Build of the page: one main module, a module per dialog (loaded on first use), one style
// sheet. The native build compiles dist/ into the program's asset table.
import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

export default defineConfig({
  plugins: [react()],
  base: '/',
  clearScreen: false,
  server: { host: '127.0.0.1', port: 1420, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    sourcemap: false,
    // The page is served by the program itself; no preload helper script is wanted inline.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
  },
  test: {
    // Tests run in Node; a test file that needs a DOM says so in its first line
    // (// @vitest-environment jsdom).
    environment: 'node',
    include: ['tests/**/*.test.ts', 'tests/**/*.test.tsx'],
  },
});
