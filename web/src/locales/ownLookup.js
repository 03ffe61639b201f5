// Lookups of the texts of ownTexts.js in the current language.
import { DEFAULT_LANGUAGE, i18n, isSupportedLanguage, translate } from './index.js'
import { KIND_KEYS, KINDS, OWN_TEXTS } from './ownTexts.js'

// An own text in the current language (reactive in templates: it reads the
// i18n locale), with {name} parts filled in as plain text.
export function ownText(key, params = {}, lang = i18n.global.locale.value) {
  const table = OWN_TEXTS[isSupportedLanguage(lang) ? lang : DEFAULT_LANGUAGE]
  const text = table[key] ?? OWN_TEXTS[DEFAULT_LANGUAGE][key] ?? key
  return text.replace(/\{(\w+)\}/g, (whole, name) => (Object.hasOwn(params, name) ? String(params[name]) : whole))
}

export function knownKind(kind) {
  return KINDS.includes(kind) ? kind : 'other'
}

// The sentence for a failure kind in the current language.
export function kindText(kind, t = translate) {
  const k = knownKind(kind)
  return KIND_KEYS[k] ? t(KIND_KEYS[k]) : ownText(`kind_${k}`)
}
