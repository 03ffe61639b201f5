// One function per message the page sends the core, with the core's own
// message names and payloads; nothing else in the page names them. Each
// returns the core's reply ({ code, msg, data }, code 200 meaning success).
// `send` is the bridge's call; tests hand in a fake one.
import { bridge } from '../bridge/index.js'

// The core answers "connect" only after the login and the tunnel set-up.
export const CONNECT_TIMEOUT_MS = 90000

const bridgeSend = (...args) => bridge.call(...args)

export function coreCommands(send = bridgeSend) {
  return Object.freeze({
    settingGet: (key) => send('setting.get', { key }),
    settingUpdate: (key, value) => send('setting.update', { key, value }),
    deviceInfo: () => send('deviceInfo'),
    // request: the gateway row plus `username` and `password`.
    connect: (request) => send('connect', request, { timeout: CONNECT_TIMEOUT_MS }),
    // row: the gateway after a failed connect; none otherwise.
    disconnect: (row) => (row === undefined ? send('disconnect') : send('disconnect', row)),
    logList: (query) => send('loglist', query),
    logClean: () => send('logclean', {}),
    logAdd: (entry) => send('logadd', entry),
    tunList: () => send('tunlist', {}),
    minimise: () => send('mini'),
    hide: () => send('hide'),
    close: () => send('close'),
  })
}

export const core = coreCommands()
