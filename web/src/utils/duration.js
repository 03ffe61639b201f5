// How long a connection has lasted, as the details page shows it: hours are
// left out while there are none; minutes and seconds are always written.
const UNITS = {
  'zh-CN': { h: '小时', m: '分', s: '秒', sep: '' },
  'en-US': { h: ' h', m: ' min', s: ' s', sep: ' ' },
}

// `lang` may be a language tag or an i18n composer (its `locale` a text or a ref).
function languageOf(lang) {
  if (typeof lang === 'string') return lang
  const locale = lang?.locale
  return typeof locale === 'string' ? locale : locale?.value
}

export function durationText(seconds, lang = 'zh-CN') {
  const units = UNITS[languageOf(lang)] ?? UNITS['zh-CN']
  // A clock set back, or a record without a start time, reads as no time at all.
  const total = Number.isFinite(Number(seconds)) ? Math.max(0, Math.floor(Number(seconds))) : 0
  const h = Math.floor(total / 3600)
  const m = Math.floor((total % 3600) / 60)
  const s = total % 60
  const parts = []
  if (h > 0) parts.push(`${h}${units.h}`)
  parts.push(`${m}${units.m}`)
  parts.push(`${s}${units.s}`)
  return parts.join(units.sep)
}
