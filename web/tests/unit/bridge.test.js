import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createBridge, readConfig } from '../../src/bridge/index.js'

// A stand-in for the core's end of the socket: records what the page sends
// and lets the test answer, broadcast or drop the line.
class FakeSocket {
  static all = []
  constructor(url) {
    this.url = url
    this.sent = []
    this.closed = false
    FakeSocket.all.push(this)
  }
  send(text) {
    if (this.closed) throw new Error('closed')
    this.sent.push(JSON.parse(text))
  }
  close() {
    this.drop()
  }
  open() {
    this.onopen?.()
  }
  frame(obj) {
    this.onmessage?.({ data: JSON.stringify(obj) })
  }
  drop() {
    if (this.closed) return
    this.closed = true
    this.onclose?.()
  }
}

const TOKEN = '0123456789abcdef0123456789abcdef'
const config = { url: `ws://127.0.0.1:30500/bridge?token=${TOKEN}`, token: TOKEN, port: 30500, serverUrl: '' }

function upBridge(options = {}) {
  const bridge = createBridge({ config, WebSocketImpl: FakeSocket, ...options })
  bridge.start()
  const socket = FakeSocket.all.at(-1)
  socket.open()
  return { bridge, socket }
}

beforeEach(() => {
  FakeSocket.all = []
  vi.useFakeTimers()
})
afterEach(() => {
  vi.useRealTimers()
})

describe('bridge calls', () => {
  it('matches replies to calls by callbackId, whatever order they come in', async () => {
    const { bridge, socket } = upBridge()
    const first = bridge.call('setting.get', { key: 'lang' })
    const second = bridge.call('deviceInfo')
    expect(socket.sent).toEqual([
      { name: 'setting.get', payload: { key: 'lang' }, callbackId: 1 },
      { name: 'deviceInfo', callbackId: 2 },
    ])
    socket.frame({ name: 'deviceInfo.callback', payload: { code: 200, msg: 'ok', data: { sn: 'S1' } }, callbackId: 2 })
    socket.frame({ name: 'setting.get.callback', payload: { code: 200, msg: 'ok', data: 'en-US' }, callbackId: 1 })
    await expect(first).resolves.toEqual({ code: 200, msg: 'ok', data: 'en-US' })
    await expect(second).resolves.toEqual({ code: 200, msg: 'ok', data: { sn: 'S1' } })
  })

  it('rejects with the core text on an error frame and keeps the payload', async () => {
    const { bridge, socket } = upBridge()
    const call = bridge.call('loglist', {})
    socket.frame({ name: 'error', payload: { code: 0, msg: 'bad log query', data: null }, callbackId: 1 })
    const err = await call.catch((e) => e)
    expect(err).toBeInstanceOf(Error)
    expect(err.message).toBe('bad log query')
    expect(err.payload).toEqual({ code: 0, msg: 'bad log query', data: null })
  })

  it('times out with a clear text, and a late reply is ignored', async () => {
    const { bridge, socket } = upBridge()
    const call = bridge.call('connect', { id: 7 }, { timeout: 3000 })
    vi.advanceTimersByTime(2999)
    let settled = false
    call.catch(() => {}).finally(() => (settled = true))
    await Promise.resolve()
    expect(settled).toBe(false)
    vi.advanceTimersByTime(1)
    await expect(call).rejects.toThrow('The Velmo core did not answer "connect" within 3 s')
    expect(() => socket.frame({ name: 'connect.callback', payload: { code: 200 }, callbackId: 1 })).not.toThrow()
  })

  it('refuses at once while down, fails pending calls on a drop, and comes back with back-off', async () => {
    const bridge = createBridge({ config, WebSocketImpl: FakeSocket, minDelay: 500, maxDelay: 2000 })
    await expect(bridge.call('mini')).rejects.toThrow('not reachable')
    bridge.start()
    FakeSocket.all[0].open()
    const pending = bridge.call('connect', {})
    FakeSocket.all[0].drop()
    await expect(pending).rejects.toThrow('lost')
    expect(bridge.state).toMatchObject({ ready: false, down: true })
    await expect(bridge.call('mini')).rejects.toThrow('not reachable; "mini" was not sent')

    // Each failed attempt doubles the wait up to the cap.
    const waits = []
    for (let i = 0; i < 4; i++) {
      const before = FakeSocket.all.length
      let waited = 0
      while (FakeSocket.all.length === before && waited < 10000) {
        vi.advanceTimersByTime(100)
        waited += 100
      }
      waits.push(waited)
      FakeSocket.all.at(-1).drop()
    }
    expect(waits).toEqual([500, 1000, 2000, 2000])

    const ready = bridge.whenReady()
    vi.advanceTimersByTime(2000)
    FakeSocket.all.at(-1).open()
    await ready
    expect(bridge.state).toMatchObject({ ready: true, down: false })
    const late = bridge.call('mini')
    expect(FakeSocket.all.at(-1).sent.at(-1)).toMatchObject({ name: 'mini' })
    bridge.stop()
    await expect(late).rejects.toThrow('closed')
  })
})

describe('bridge broadcasts', () => {
  it('reach subscribers in arrival order, one bad listener stopping nobody', () => {
    const { bridge, socket } = upBridge()
    const seen = []
    vi.spyOn(console, 'error').mockImplementation(() => {})
    bridge.on('connect.info', () => {
      throw new Error('listener bug')
    })
    bridge.on('connect.info', (p) => seen.push(['info', p.id]))
    const off = bridge.on('network', (p) => seen.push(['network', p]))
    bridge.on('connect.error', (p) => seen.push(['error', p]))
    bridge.on('server_err', (p) => seen.push(['server_err', p.code]))
    socket.frame({ name: 'connect.info', payload: { id: 1 } })
    socket.frame({ name: 'network', payload: 'offline' })
    socket.frame({ name: 'connect.info', payload: { id: 2 } })
    socket.frame({ name: 'server_err', payload: { code: 401 } })
    socket.frame({ name: 'connect.error', payload: 'tunnel closed' })
    off()
    socket.frame({ name: 'network', payload: 'online' })
    socket.onmessage({ data: 'not json' })
    expect(seen).toEqual([
      ['info', 1],
      ['network', 'offline'],
      ['info', 2],
      ['server_err', 401],
      ['error', 'tunnel closed'],
    ])
  })
})

describe('bridge address', () => {
  function fakeWindow(hash, extra = {}) {
    const store = new Map()
    const win = {
      location: { hash, pathname: '/', search: '' },
      history: {
        state: null,
        replaceState: (_s, _t, url) => {
          win.location.hash = url.slice(url.indexOf('#'))
        },
      },
      sessionStorage: { getItem: (k) => store.get(k) ?? null, setItem: (k, v) => store.set(k, String(v)) },
      ...extra,
    }
    return win
  }

  it.each([
    ['token only', `#/login?bridge=${TOKEN}`, { port: 30500, serverUrl: '' }, '#/login'],
    ['port and server', `#/login?bridge=${TOKEN}&bridgePort=41234&server=https%3A%2F%2F198.18.2.2%3A8443`, { port: 41234, serverUrl: 'https://198.18.2.2:8443' }, '#/login'],
    ['other query kept', `#/login?step=2&bridge=${TOKEN}`, { port: 30500 }, '#/login?step=2'],
    ['bad port falls back', `#/login?bridge=${TOKEN}&bridgePort=99999`, { port: 30500 }, '#/login'],
    ['script server ignored', `#/login?bridge=${TOKEN}&server=javascript%3Aalert(1)`, { serverUrl: '' }, '#/login'],
  ])('reads %s from the page address and hides it', (_name, hash, want, visible) => {
    const win = fakeWindow(hash)
    const found = readConfig(win)
    expect(found).toMatchObject({ token: TOKEN, ...want })
    expect(found.url).toBe(`ws://127.0.0.1:${found.port}/bridge?token=${TOKEN}`)
    expect(win.location.hash).toBe(visible)
    // a reload of the same tab finds it again
    expect(readConfig(win)).toMatchObject({ token: TOKEN, ...want })
  })

  it('prefers what the window injected and never dials anywhere but loopback', () => {
    const injected = { url: 'ws://198.51.100.7:1/bridge', token: TOKEN, port: 30555, serverUrl: 'https://198.18.2.2:8443' }
    const found = readConfig(fakeWindow('#/login', { velmoBridge: injected }))
    expect(found).toEqual({ url: `ws://127.0.0.1:30555/bridge?token=${TOKEN}`, token: TOKEN, port: 30555, serverUrl: 'https://198.18.2.2:8443' })
  })

  it('takes no token that is not one', () => {
    const win = fakeWindow('#/login?bridge=..%2F..%2Fx')
    expect(readConfig(win)).toBeNull()
    expect(win.location.hash).toBe('#/login')
  })
})
