// The signed-in user's record for the life of the page.
import { reactive } from 'vue'
import { coreCommands } from '../api/core.js'
import { KEYS, local, session as sessionArea } from '../utils/storage.js'

export const session = reactive({
  token: sessionArea.get(KEYS.token, ''),
  account: local.get(KEYS.account, ''),
  name: local.get(KEYS.name, ''),
  username: local.get(KEYS.username, ''),
  roles: [],
  connectinfo: {},
})

let goLogin = () => {}

// The router registers how to go to "/login"; the store must not import it
// (the router's guard imports the store).
export function onSignedOut(fn) {
  goLogin = fn
}

export function signIn({ token, account, name, username }) {
  session.token = token ?? ''
  session.account = account ?? ''
  session.name = name ?? ''
  session.username = username ?? ''
  sessionArea.set(KEYS.token, session.token)
  local.set(KEYS.account, session.account)
  local.set(KEYS.name, session.name)
  local.set(KEYS.username, session.username)
}

export function signOut() {
  session.token = ''
  session.account = ''
  session.name = ''
  session.username = ''
  session.roles = []
  session.connectinfo = {}
  sessionArea.remove(KEYS.token)
  local.set(KEYS.account, '')
  local.set(KEYS.name, '')
  local.set(KEYS.username, '')
  goLogin()
}

let leaving = null

// The management server ended the sign-in (40101, 401): the tunnel opened
// with its token is taken down first, and waited for, as the sign-out page
// does; then the record goes. Calls while one runs share it. send: the
// bridge's call (a test's fake).
export function signOutDisconnected(send) {
  if (leaving) return leaving
  leaving = (async () => {
    try {
      await coreCommands(send).disconnect()
    } catch {
      // the core cannot be reached: there is nothing the page could take down
    }
    signOut()
  })().finally(() => {
    leaving = null
  })
  return leaving
}

export function setConnectInfo(row) {
  session.connectinfo = row ? { ...row } : {}
}

export function clearConnectInfo() {
  session.connectinfo = {}
}

export function isConnected() {
  return Object.keys(session.connectinfo).length > 0
}
