/// <reference types="vitest/config" />
import { resolve } from 'node:path';
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';
import { readBuildSettings } from './build-settings.ts';

// The six window pages; each becomes dist/windows/<name>.html.
const pages = ['index', 'widget', 'update', 'security-notice', 'force-reminder', 'low-balance-alert'];

const settings = readBuildSettings(process.env);

export default defineConfig({
  // Absolute asset paths: the shell serves dist/ at the root of its own scheme
  // (quibrelle://app/windows/widget.html loads quibrelle://app/assets/...).
  base: '/',
  plugins: [react(), tailwindcss()],
  define: {
    __QUIBRELLE_BUILD_SETTINGS__: JSON.stringify(settings),
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // Everything is served from memory: no point in a size warning, and no inline assets so the
    // content security policy never has to allow data: scripts.
    chunkSizeWarningLimit: 4096,
    assetsInlineLimit: 0,
    rollupOptions: {
      input: Object.fromEntries(pages.map((name) => [name, resolve(import.meta.dirname, 'windows', `${name}.html`)])),
    },
  },
  test: {
    environment: 'jsdom',
    // A busy machine slows jsdom a lot; the tests wait for nothing but their own work.
    testTimeout: 30000,
    include: ['src/**/*.test.{ts,tsx}', '*.test.ts'],
  },
});
