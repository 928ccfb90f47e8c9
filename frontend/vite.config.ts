import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';
import type { Plugin } from 'vite';
import SummaryReporter from './summary-reporter';

// The launcher's first screen uses one web font (the brand mark); it is fetched with the entry
// bundle instead of after the styles were parsed, so the first paint shows it.
const FIRST_SCREEN_FONTS = [/ibm-plex-serif-latin-500-normal-[^/]*\.woff2$/];

function preload_first_screen_fonts(): Plugin {
  return {
    name: 'preload-first-screen-fonts',
    transformIndexHtml: {
      order: 'post',
      handler(_html, ctx) {
        const files = Object.keys(ctx.bundle ?? {}).filter((f) => FIRST_SCREEN_FONTS.some((p) => p.test(f)));
        return files.map((f) => ({
          tag: 'link',
          attrs: { rel: 'preload', as: 'font', type: 'font/woff2', crossorigin: '', href: `./${f}` },
          injectTo: 'head' as const,
        }));
      },
    },
  };
}

export default defineConfig({
  // Relative asset paths: the desktop shell serves dist from its own scheme.
  base: './',
  plugins: [react(), tailwindcss(), preload_first_screen_fonts()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    chunkSizeWarningLimit: 1200,
  },
  test: {
    include: ['src/**/*.test.{ts,tsx}'],
    environment: 'node',
    reporters: ['default', new SummaryReporter()],
    // A loaded two-core CI machine runs the component tests several times slower than a desk.
    testTimeout: 30_000,
    setupFiles: ['src/test-support/setup.ts'],
  },
});
