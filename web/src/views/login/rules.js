// The sign-in page's input rules, kept free of the page so they can be
// checked alone.

// Chinese (CJK Unified Ideographs) never belongs in these fields.
export function stripHan(text) {
  return String(text ?? '').replace(/[\u4e00-\u9fa5]/g, '')
}

export function passwordLengthOk(password) {
  const n = [...String(password ?? '')].length
  return n >= 6 && n <= 20
}

export const MAIL_PATTERN = /^[A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)*\.[A-Za-z]{2,}$/

export function mailOk(mail) {
  return MAIL_PATTERN.test(String(mail ?? '').trim())
}

const FIELDS = {
  username: [
    ['account', 'userNameNull'],
    ['password', 'psdNull'],
  ],
  email: [
    ['mail', 'emailNull'],
    ['mailCode', 'emailCodeNull'],
  ],
  phone: [
    ['phone', 'phoneNull'],
    ['phoneCode', 'phoneCodeNull'],
  ],
}

// What stops a submit, in the order the user is told: the network, the
// agreement (both as notices), then a failing rule (beside the button), then
// an empty field (notice). null when the call may go out.
export function submitBlock({ online, agreed, mode, form }) {
  if (!online) return { notice: 'network_link' }
  if (!agreed) return { notice: 'please_agree_license' }
  if (mode === 'username' && form.password && !passwordLengthOk(form.password)) return { rule: 'passwordInfo' }
  if (mode === 'email' && form.mail && !mailOk(form.mail)) return { rule: 'email_err' }
  for (const [field, key] of FIELDS[mode] ?? []) {
    if (!String(form[field] ?? '').trim()) return { notice: key }
  }
  return null
}

// The request of each mode's sign-in call and the name kept for the user.
export function signInRequest(mode, form) {
  if (mode === 'email') return { body: { mail: form.mail.trim(), code: form.mailCode.trim() }, name: form.mail.trim() }
  if (mode === 'phone') return { body: { phone: form.phone.trim(), code: form.phoneCode.trim() }, name: form.phone.trim() }
  return { body: { username: form.account.trim(), password: form.password }, name: form.account.trim() }
}

// Reset-password form (forgotten password): the rule's text or null.
export function resetBlock(form) {
  if (!String(form.account ?? '').trim()) return 'pleaseInputAccount'
  if (!passwordLengthOk(form.password) || !passwordLengthOk(form.password2)) return 'passwordLess'
  if (form.password !== form.password2) return 'changePassWord'
  if (!String(form.code ?? '').trim()) return 'codeShouldNotNull'
  return null
}

// Only web pages may go into a frame: a "javascript:" or "data:" address
// from a server would run inside this page.
export function safeFrameUrl(url) {
  try {
    const parsed = new URL(String(url ?? ''))
    return parsed.protocol === 'https:' || parsed.protocol === 'http:' ? parsed.href : ''
  } catch {
    return ''
  }
}

export function withLanguage(url, lang) {
  const safe = safeFrameUrl(url)
  if (!safe) return ''
  return `${safe}${safe.includes('?') ? '&' : '?'}language=${encodeURIComponent(lang)}`
}

export function serverUrlOk(url) {
  const safe = safeFrameUrl(String(url ?? '').trim())
  return Boolean(safe)
}
