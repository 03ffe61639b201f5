// The two dictionaries behind every visible text, and the language switch.
import { createI18n } from 'vue-i18n'
import elementZhCn from 'element-plus/es/locale/lang/zh-cn'
import elementEn from 'element-plus/es/locale/lang/en'
import zhCN from './zh-CN.js'
import enUS from './en-US.js'
import { KEYS } from '../utils/storage.js'

export const DEFAULT_LANGUAGE = 'zh-CN'

// Labels are the languages' own names, so they read the same in either UI.
export const LANGUAGES = [
  { value: 'zh-CN', label: '简体中文' },
  { value: 'en-US', label: 'English' },
]

export const dictionaries = { 'zh-CN': zhCN, 'en-US': enUS }
const elementLocales = { 'zh-CN': elementZhCn, 'en-US': elementEn }

export function isSupportedLanguage(lang) {
  return Object.hasOwn(dictionaries, lang)
}

// The stored language (KEYS.lang) is kept as JSON text ("\"en-US\""); a plain value written by hand
// still counts, anything else means the default.
export function storedLanguage(storage = globalThis.localStorage) {
  let raw = null
  try {
    raw = storage?.getItem(KEYS.lang) ?? null
  } catch {
    return DEFAULT_LANGUAGE
  }
  if (raw == null) return DEFAULT_LANGUAGE
  let lang = raw
  try {
    lang = JSON.parse(raw)
  } catch {
    // not JSON: take the text as it is
  }
  return isSupportedLanguage(lang) ? lang : DEFAULT_LANGUAGE
}

// Texts are plain: braces, "@", "|" and "$" must come out as written, never
// be read as interpolation, linked keys or plural forms. A message given as
// a function is used as it is, so each text becomes one that returns it; this
// also needs no run-time message compiler.
export function plainMessages(texts) {
  return Object.fromEntries(Object.entries(texts).map(([key, text]) => [key, () => text]))
}

export const i18n = createI18n({
  legacy: false,
  globalInjection: true,
  locale: storedLanguage(),
  fallbackLocale: false,
  fallbackWarn: false,
  missingWarn: false,
  warnHtmlMessage: false,
  messages: {
    'zh-CN': plainMessages(zhCN),
    'en-US': plainMessages(enUS),
  },
})

// Switches every later lookup and the page's language attribute; storing the
// choice is the caller's business. Returns the language in force.
export function setI18nLanguage(lang) {
  const next = isSupportedLanguage(lang) ? lang : DEFAULT_LANGUAGE
  i18n.global.locale.value = next
  if (typeof document !== 'undefined') document.documentElement.lang = next
  return next
}

// The component library's own texts (pagination, date picker, dialogs).
export function elementLocale(lang = i18n.global.locale.value) {
  return elementLocales[isSupportedLanguage(lang) ? lang : DEFAULT_LANGUAGE]
}

// Lookup for code outside components (stores, services).
export function translate(key) {
  return i18n.global.t(key)
}

if (typeof document !== 'undefined') document.documentElement.lang = i18n.global.locale.value
