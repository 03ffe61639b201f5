// What a successful sign-in leaves behind, and the reload into the
// signed-in pages.
import { deviceInfo } from '../../api/index.js'
import { writeLog } from '../../logbook.js'
import { signIn } from '../../stores/session.js'
import { KEYS, local } from '../../utils/storage.js'

// The local file server's root: where the page itself came from.
export function rootAddress(loc = window.location) {
  if (loc.protocol === 'http:' || loc.protocol === 'https:') return `${loc.origin}${loc.pathname}`
  return 'http://127.0.0.1:30501/'
}

// Whole-window navigation, replaceable where there is no real window.
export const page = {
  load(url) {
    window.location.replace(url)
  },
}

export function loadRoot() {
  page.load(rootAddress())
}

// The machine description goes to the server after every sign-in; a
// failure there must not undo the sign-in.
export async function uploadDeviceInfo() {
  const info = local.get(KEYS.deviceInfo, null)
  if (!info || typeof info !== 'object') return
  try {
    await deviceInfo(info)
  } catch {
    // already shown by the HTTP client
  }
  local.set(KEYS.deviceInfo, info)
}

export async function finishSignIn({ mode, name, data }, { reload = loadRoot } = {}) {
  signIn({ token: data.token, account: data.account, name, username: data.real_name ?? '' })
  if (mode) await writeLog('signedIn', '', mode)
  await uploadDeviceInfo()
  reload()
}
