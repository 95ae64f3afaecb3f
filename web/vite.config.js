import { fileURLToPath, URL } from 'node:url'
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import { quasar, transformAssetUrls } from '@quasar/vite-plugin'

// The pilvar program serves dist/ at "/", its artwork under /assets/ and the API under /api/,
// so the bundle's own files go to /static/ to keep clear of the artwork.
const backend = process.env.PILVAR_DEV_BACKEND || 'http://127.0.0.1:8000'

export default defineConfig({
  plugins: [
    vue({ template: { transformAssetUrls } }),
    quasar({ sassVariables: fileURLToPath(new URL('./src/theme/quasar-variables.scss', import.meta.url)) }),
  ],
  build: {
    outDir: 'dist',
    assetsDir: 'static',
    emptyOutDir: true,
    chunkSizeWarningLimit: 1024,
  },
  server: {
    host: '127.0.0.1',
    proxy: {
      '/api': backend,
      '/assets': backend,
      '/thumbnails': backend,
      '/login': backend,
      '/favicon.svg': backend,
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.js'],
    server: { deps: { inline: ['quasar'] } },
  },
})
