import { defineConfig } from 'vite';

// The page's content-security policy, also sent by the preview server so
// the page tests run under the same rules as the window.
export const CSP = "default-src 'self'; style-src 'self' 'unsafe-inline'";

export default defineConfig({
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    modulePreload: { polyfill: false },
  },
  preview: { headers: { 'Content-Security-Policy': CSP } },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.js'],
  },
});
