// Entries of the core's event log ("logadd"), worded in the current language.
import { core } from './api/core.js'
import { translate } from './locales/index.js'

const MODE_KEYS = { username: 'userLoginByaccount', email: 'userLoginByEmail', phone: 'userLoginByPhone' }

// Each entry: the row's name (a fixed text, or a key looked up) and its
// description as keys and separators; MODE and MESSAGE stand for the
// sign-in mode's text and the error text.
const MODE = Symbol('mode')
const MESSAGE = Symbol('message')
const ENTRIES = {
  connectStart: { name: 'connect start', desc: ['checkConnState'] },
  connected: { name: 'connected', desc: ['networkPage', ' - ', 'networkConn', ' - ', 'networkConnRes'] },
  connectErr: {
    name: 'connect err',
    desc: ['networkPage', ' - ', 'networkConn', ' - ', 'errOperate', ' ', 'errReason', MESSAGE],
  },
  disconnected: { name: 'disconnect', desc: ['networkPage', ' - ', 'networkDisConn', ' - ', 'networkConnRes'] },
  // The tunnel ended without the user asking; MESSAGE names gateway and reason.
  tunnelEnded: { name: 'tunnel ended', desc: ['networkPage', ' - ', 'networkDisConn', ' - ', MESSAGE] },
  disconnectErr: {
    nameKey: 'networkPage',
    desc: ['networkPage', ' - ', 'networkDisConn', ' - ', 'errOperate', ' - ', 'errReason', ' ', MESSAGE],
  },
  signedIn: { nameKey: 'userLoginBy', desc: ['userLoginBy', ' - ', MODE, ' - ', 'networkConnRes'] },
  signInErr: {
    nameKey: 'userLoginBy',
    desc: ['userLoginBy', ' - ', MODE, ' - ', 'errOperate', ' - ', 'errReason', ' ', MESSAGE],
  },
  passwordChanged: { name: 'changePsdLogined', desc: ['userUse', ' - ', 'userChangePsd', ' - ', 'networkConnRes'] },
  passwordChangeErr: {
    name: 'changePsdLogined',
    desc: ['userUse', ' - ', 'userChangePsd', ' - ', 'errOperate', ' ', 'errReason', ' ', MESSAGE],
  },
  passwordReset: { name: 'changePsdLogined', desc: ['userUse', ' - ', 'userForgetPsd', ' - ', 'networkConnRes'] },
  passwordResetErr: {
    name: 'changePsdLogined',
    desc: ['userUse', ' - ', 'errOperate', ' - ', 'errReason', ' ', MESSAGE],
  },
}

const SEPARATORS = new Set([' - ', ' '])

export const EVENTS = Object.freeze(Object.keys(ENTRIES))

// Pure: the entry for an event, with t looking texts up.
export function describe(event, mode = '', message = '', t = translate) {
  const entry = ENTRIES[event]
  if (!entry) throw new Error(`unknown log event "${event}"`)
  const desc = entry.desc
    .map((part) => {
      if (part === MODE) return t(MODE_KEYS[mode] ?? MODE_KEYS.username)
      if (part === MESSAGE) return String(message ?? '')
      return SEPARATORS.has(part) ? part : t(part)
    })
    .join('')
  return { name: entry.name ?? t(entry.nameKey), desc }
}

// Fire and forget: a log entry that cannot be written must never stop the
// action it records.
export function writeLog(event, message = '', mode = '') {
  const payload = describe(event, mode, message)
  return core.logAdd(payload).catch(() => null)
}
