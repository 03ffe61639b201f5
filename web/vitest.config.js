import { defineConfig, mergeConfig } from 'vitest/config'
import viteConfig from './vite.config.js'

export default mergeConfig(
  viteConfig,
  defineConfig({
    test: {
      environment: 'jsdom',
      include: ['tests/unit/**/*.test.js'],
      restoreMocks: true,
      // Element Plus's per-component style imports are CSS files the test
      // runner must see through Vite, not load as Node modules.
      server: { deps: { inline: ['element-plus'] } },
    },
  }),
)
