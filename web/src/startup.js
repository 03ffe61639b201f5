// What runs once the page is up: the core's language and machine
// description, the network watch, and the desktop-app touches.
import { coreCommands } from './api/core.js'
import { bridge } from './bridge/index.js'
import { app, setLanguage, setOffline } from './stores/app.js'
import { KEYS, local } from './utils/storage.js'
import { useTunnelEnded } from './composables/tunnelEnded.js'

// call: the bridge's call (a test's fake).
export async function onBridgeReady(call) {
  const core = coreCommands(call)
  try {
    const reply = await core.settingGet('lang')
    if (reply?.code === 200 && reply.data != null && reply.data !== '') setLanguage(String(reply.data))
  } catch {
    // the stored language stays
  }
  try {
    const reply = await core.deviceInfo()
    if (reply?.code === 200 && reply.data && typeof reply.data === 'object') local.set(KEYS.deviceInfo, reply.data)
  } catch {
    // the headers go without the machine's description
  }
}

function editable(target) {
  return Boolean(target?.closest?.('input, textarea, [contenteditable="true"]'))
}

export function installPageGuards(doc = document) {
  // A window app, not a document: no select-all of the page (fields keep it)
  // and no dragging links or pictures out.
  doc.addEventListener('keydown', (event) => {
    if ((event.ctrlKey || event.metaKey) && event.key?.toLowerCase() === 'a' && !editable(event.target)) {
      event.preventDefault()
    }
  })
  doc.addEventListener('dragstart', (event) => {
    if (event.target?.closest?.('a, img')) event.preventDefault()
  })
}

export function startup() {
  bridge.on('ready', () => onBridgeReady())
  bridge.on('network', (payload) => setOffline(payload === 'offline'))
  // A tunnel lost on its own, or a reconnection that gave up: the list
  // follows from the status reports, the user needs to be told.
  const ended = useTunnelEnded()
  bridge.on('tunnel.ended', ended.onEnded)
  bridge.on('server_err', ended.onServerErr)
  if (typeof window !== 'undefined') {
    window.addEventListener('offline', () => setOffline(true))
    window.addEventListener('online', () => setOffline(false))
  }
  installPageGuards()
  bridge.start()
  return app
}
