import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';

// Everything comes from the gateway itself; nothing is fetched from elsewhere. Added to the
// built page only: the development server injects styles inline. One exception for calls:
// after a change of the gateway's own address the page confirms the change at the new
// address, which is another origin and only known once the administrator typed it, so
// calls may go to any http(s) origin; the page itself makes no other call off its origin.
const csp = [
  "default-src 'self'",
  "connect-src 'self' http: https:",
  "img-src 'self' data:",
  "object-src 'none'",
  "base-uri 'none'",
  "form-action 'none'",
].join('; ');

const contentSecurityPolicy: Plugin = {
  name: 'content-security-policy',
  apply: 'build',
  transformIndexHtml: () => [
    { tag: 'meta', attrs: { 'http-equiv': 'Content-Security-Policy', content: csp }, injectTo: 'head-prepend' },
  ],
};

// The page is served by the gateway service from its dist directory: index.html,
// favicon.svg and assets/*. JSX goes to Preact through esbuild, so no plugin is needed.
export default defineConfig({
  plugins: [contentSecurityPolicy],
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    emptyOutDir: true,
    target: 'es2020',
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    // Screens are fetched when first opened; tiny shared pieces join a bigger file rather
    // than cost a request of their own.
    rollupOptions: { output: { experimentalMinChunkSize: 1500 } },
  },
  server: {
    // `npm run dev` talks to a running service; TARVO_API names it (default: port 80 here).
    proxy: { '/api': { target: process.env.TARVO_API ?? 'http://127.0.0.1:80', changeOrigin: true } },
  },
  test: {
    environment: 'node',
    include: ['tests/**/*.test.{ts,tsx}'],
  },
});
