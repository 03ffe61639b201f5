// The one way text from a dictionary or a server becomes markup: everything
// is escaped, and only a bare line-break tag or a newline survives, as <br>.

const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;', '`': '&#96;' }

export function escapeHtml(text) {
  return String(text).replace(/[&<>"'`]/g, (ch) => ESCAPES[ch])
}

// A tag with anything inside it (<br onload=…>, <br class=x>) is not bare and
// stays visible as text.
const LINE_BREAK = /<br\s*\/?>|\r\n|\r|\n/gi

export function tipsMarkup(text) {
  if (text == null) return ''
  return String(text).split(LINE_BREAK).map(escapeHtml).join('<br>')
}
