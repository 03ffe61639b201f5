// Page-wide state that is not the user's: language, sidebar, offline view.
import { reactive } from 'vue'
import { i18n, setI18nLanguage } from '../locales/index.js'
import { KEYS, local } from '../utils/storage.js'

export const app = reactive({
  // True while the core reports the network down or the browser is offline.
  offline: typeof navigator !== 'undefined' && navigator.onLine === false,
  // Every start opens the sidebar; its stored state is for the host only.
  sidebarOpen: true,
  lang: i18n.global.locale.value,
  // Bumped by the title bar's refresh button; pages watch it to re-fetch.
  refreshTick: 0,
})

export function setLanguage(lang) {
  app.lang = setI18nLanguage(lang)
  local.set(KEYS.lang, app.lang)
  return app.lang
}

export function setOffline(offline) {
  app.offline = Boolean(offline)
}

export function toggleSidebar() {
  app.sidebarOpen = !app.sidebarOpen
  local.set(KEYS.sidebarStatus, app.sidebarOpen ? 1 : 0)
}

export function refresh() {
  app.refreshTick += 1
}
