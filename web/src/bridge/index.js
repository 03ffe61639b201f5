// The page's only line to the core: one WebSocket to the bridge on the
// loopback address, named JSON frames, replies matched by callbackId.
import { reactive } from 'vue'
import { KEYS } from '../utils/storage.js'

export const DEFAULT_PORT = 30500
export const BROADCASTS = Object.freeze(['connect.info', 'connect.error', 'server_err', 'network', 'tunnel.ended'])

const ADDRESS_KEYS = ['bridge', 'bridgePort', 'server']
// The core's token is hex; anything else in an address is not ours.
const TOKEN_PATTERN = /^[0-9a-fA-F]{16,256}$/

function validPort(value) {
  const port = Number(value)
  return Number.isInteger(port) && port > 0 && port < 65536 ? port : null
}

function validServerUrl(value) {
  if (typeof value !== 'string' || value.length > 512) return ''
  try {
    const url = new URL(value)
    return url.protocol === 'https:' || url.protocol === 'http:' ? value : ''
  } catch {
    return ''
  }
}

function bridgeUrl(port, token) {
  return `ws://127.0.0.1:${port}/bridge?token=${encodeURIComponent(token)}`
}

// Splits "#/login?bridge=…&x=1" into the path and its query.
function hashQuery(hash) {
  const at = hash.indexOf('?')
  if (at < 0) return { path: hash, params: new URLSearchParams() }
  return { path: hash.slice(0, at), params: new URLSearchParams(hash.slice(at + 1)) }
}

function readSaved(storage) {
  try {
    const saved = JSON.parse(storage?.getItem(KEYS.bridge) ?? 'null')
    return saved && typeof saved === 'object' ? saved : null
  } catch {
    return null
  }
}

// Where the bridge is: what the window injected, else the page address the
// headless core printed (then taken out of the visible address and kept in
// session storage for reloads), else what an earlier load of this tab kept.
export function readConfig(win = globalThis.window) {
  if (!win) return null
  const injected = win.velmoBridge
  if (injected && TOKEN_PATTERN.test(String(injected.token ?? ''))) {
    const port = validPort(injected.port) ?? DEFAULT_PORT
    // Built from port and token, never taken as given: the socket only ever
    // goes to the loopback bridge.
    return {
      url: bridgeUrl(port, injected.token),
      token: injected.token,
      port,
      serverUrl: validServerUrl(injected.serverUrl),
    }
  }

  let storage = null
  try {
    storage = win.sessionStorage
  } catch {
    storage = null
  }
  const { path, params } = hashQuery(win.location?.hash ?? '')
  const token = params.get('bridge')
  if (token !== null) {
    const port = validPort(params.get('bridgePort')) ?? DEFAULT_PORT
    const server = validServerUrl(params.get('server') ?? '')
    for (const key of ADDRESS_KEYS) params.delete(key)
    const rest = params.toString()
    try {
      const loc = win.location
      win.history.replaceState(win.history.state, '', `${loc.pathname}${loc.search}${path}${rest ? `?${rest}` : ''}`)
    } catch {
      // an address we cannot rewrite still works
    }
    // The server address counts only beside a well-formed token: both come
    // from the same line the core printed.
    if (TOKEN_PATTERN.test(token)) return saveFound({ token, port, serverUrl: server }, storage)
  }
  const saved = readSaved(storage)
  if (saved && TOKEN_PATTERN.test(String(saved.token ?? ''))) {
    const port = validPort(saved.port) ?? DEFAULT_PORT
    return { url: bridgeUrl(port, saved.token), token: saved.token, port, serverUrl: validServerUrl(saved.serverUrl) }
  }
  return null
}

function saveFound(config, storage) {
  const full = { ...config, url: bridgeUrl(config.port, config.token) }
  try {
    storage?.setItem(KEYS.bridge, JSON.stringify({ token: full.token, port: full.port, serverUrl: full.serverUrl }))
  } catch {
    // without session storage a reload needs the address again
  }
  return full
}

export function createBridge({
  config = null,
  WebSocketImpl = globalThis.WebSocket,
  minDelay = 500,
  maxDelay = 10000,
} = {}) {
  const state = reactive({ ready: false, down: false })
  const pending = new Map()
  const listeners = new Map()
  let readyWaiters = []
  let socket = null
  let seq = 0
  let delay = minDelay
  let retryTimer = null
  let stopped = true

  function failAll(reason) {
    for (const [id, entry] of pending) {
      clearTimeout(entry.timer)
      entry.reject(new Error(reason))
      pending.delete(id)
    }
  }

  function deliver(name, payload) {
    for (const fn of [...(listeners.get(name) ?? [])]) {
      try {
        fn(payload)
      } catch (err) {
        console.error(`bridge listener for "${name}" failed`, err)
      }
    }
  }

  function onFrame(event) {
    let frame
    try {
      frame = JSON.parse(typeof event.data === 'string' ? event.data : '')
    } catch {
      return
    }
    if (!frame || typeof frame.name !== 'string') return
    const id = frame.callbackId
    if (id !== undefined && id !== null && pending.has(id)) {
      const entry = pending.get(id)
      pending.delete(id)
      clearTimeout(entry.timer)
      if (frame.name === 'error') {
        const msg = frame.payload?.msg || `"${entry.name}" failed`
        const err = new Error(msg)
        err.payload = frame.payload ?? null
        entry.reject(err)
      } else {
        entry.resolve(frame.payload ?? null)
      }
      return
    }
    deliver(frame.name, frame.payload)
  }

  function scheduleRetry() {
    if (stopped || retryTimer !== null) return
    retryTimer = setTimeout(() => {
      retryTimer = null
      open()
    }, delay)
    delay = Math.min(delay * 2, maxDelay)
  }

  function open() {
    if (stopped) return
    if (!config || !WebSocketImpl) {
      state.down = true
      return
    }
    let ws
    try {
      ws = new WebSocketImpl(config.url)
    } catch {
      state.down = true
      scheduleRetry()
      return
    }
    socket = ws
    ws.onopen = () => {
      if (socket !== ws) return
      delay = minDelay
      state.ready = true
      state.down = false
      const waiters = readyWaiters
      readyWaiters = []
      for (const resolve of waiters) resolve()
      deliver('ready')
    }
    ws.onmessage = (event) => {
      if (socket === ws) onFrame(event)
    }
    ws.onclose = () => {
      if (socket !== ws) return
      socket = null
      state.ready = false
      state.down = true
      failAll('The connection to the Velmo core was lost')
      scheduleRetry()
    }
    ws.onerror = () => {
      // onclose follows and does the work
    }
  }

  return {
    state,
    config,
    start() {
      if (!stopped) return
      stopped = false
      open()
    },
    stop() {
      stopped = true
      clearTimeout(retryTimer)
      retryTimer = null
      const ws = socket
      socket = null
      state.ready = false
      failAll('The connection to the Velmo core was closed')
      try {
        ws?.close()
      } catch {
        // already closed
      }
    },
    call(name, payload, { timeout = 20000 } = {}) {
      if (!state.ready || !socket) {
        return Promise.reject(new Error(`The Velmo core is not reachable; "${name}" was not sent`))
      }
      const callbackId = ++seq
      const frame = { name, callbackId }
      if (payload !== undefined) frame.payload = payload
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => {
          pending.delete(callbackId)
          reject(new Error(`The Velmo core did not answer "${name}" within ${Math.round(timeout / 1000)} s`))
        }, timeout)
        pending.set(callbackId, { name, resolve, reject, timer })
        try {
          socket.send(JSON.stringify(frame))
        } catch {
          clearTimeout(timer)
          pending.delete(callbackId)
          reject(new Error(`The Velmo core is not reachable; "${name}" was not sent`))
        }
      })
    },
    // Broadcasts and 'ready' (each time the bridge comes up).
    on(name, fn) {
      if (!listeners.has(name)) listeners.set(name, new Set())
      listeners.get(name).add(fn)
      return () => listeners.get(name)?.delete(fn)
    },
    whenReady() {
      if (state.ready) return Promise.resolve()
      return new Promise((resolve) => readyWaiters.push(resolve))
    },
  }
}

const config = typeof window !== 'undefined' ? readConfig(window) : null

export const bridge = createBridge({ config })

// The management server's base address the core handed over, or ''.
export function serverUrl() {
  return bridge.config?.serverUrl ?? ''
}
