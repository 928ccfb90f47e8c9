import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';
import SummaryReporter from './summary-reporter';

export default defineConfig({
  // Relative asset paths: the desktop shell serves dist from its own scheme.
  base: './',
  plugins: [react(), tailwindcss()],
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
  },
});
