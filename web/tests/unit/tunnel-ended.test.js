// A tunnel that ended by itself: the notice names the gateway and the reason
// in the user's language, the log gets its entry, and the "server_err" that
// follows a reconnect that gave up is not told twice.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

const fake = vi.hoisted(() => ({ call: null }))
vi.mock('../../src/bridge/index.js', async () => {
  const { reactive } = await import('vue')
  fake.call = vi.fn(async () => ({ code: 200, msg: '', data: null }))
  return { bridge: { call: fake.call, on: vi.fn(), state: reactive({ ready: true, down: false }) }, serverUrl: () => '' }
})

import { i18n } from '../../src/locales/index.js'
import { describeEnded, useTunnelEnded } from '../../src/composables/tunnelEnded.js'
import { session, signIn, signOutDisconnected } from '../../src/stores/session.js'

beforeEach(() => {
  i18n.global.locale.value = 'zh-CN'
})
afterEach(() => vi.clearAllMocks())

describe('tunnel ended', () => {
  it.each([
    [{ gateway: '实验室网关', reason: 'EOF', kind: 'gateway_unreachable', reconnect: false }, 'zh-CN', '与“实验室网关”的连接已断开。原因：无法连接到网关，请检查网络后重试'],
    [{ gateway: 'Lab', reason: 'read tcp 198.18.2.2:443: i/o timeout', kind: 'timeout', reconnect: false }, 'en-US', 'The connection to "Lab" was lost. Reason: Request timed out, please check the network and try again'],
    [{ gateway: 'Lab', reason: 'dial tcp4 198.18.2.2:443: connect: Connection refused', kind: 'gateway_unreachable', reconnect: true }, 'en-US', 'The connection to "Lab" was lost and reconnecting failed. Reason: The gateway cannot be reached, please check the network and try again'],
    // A name with braces or markup is text, and an unknown kind reads as "other".
    [{ gateway: '<b>{why}</b>', reason: '', kind: 'strange' }, 'zh-CN', '与“<b>{why}</b>”的连接已断开。原因：服务器异常'],
  ])('%j in %s', (payload, lang, text) => {
    i18n.global.locale.value = lang
    const said = describeEnded(payload)
    expect(said.text).toBe(text)
    expect(said.raw).toBe(payload.reason)
    expect(said.title).toBe(lang === 'zh-CN' ? '连接已断开' : 'Connection lost')
  })

  it('notifies and logs once per message, and keeps quiet on the server_err right after', () => {
    let now = 1000
    const notify = vi.fn()
    const log = vi.fn()
    const fallback = vi.fn()
    const ended = useTunnelEnded({ notify, log, fallback, now: () => now })
    ended.onEnded({ gateway: 'Lab', reason: 'EOF', kind: 'gateway_unreachable', reconnect: true })
    now += 100
    ended.onServerErr()
    expect(notify).toHaveBeenCalledTimes(1)
    expect(notify.mock.calls[0][2]).toBe('EOF')
    expect(log).toHaveBeenCalledWith('tunnelEnded', expect.stringContaining('(EOF)'))
    expect(fallback).not.toHaveBeenCalled()
    // A server_err on its own is still told.
    now += 60000
    ended.onServerErr()
    expect(fallback).toHaveBeenCalledWith('连接失败')
  })
})

describe('forced sign-out', () => {
  it('takes the tunnel down first and signs out once the core answered; calls at once share it', async () => {
    let answer
    const call = vi.fn(() => new Promise((resolve) => (answer = resolve)))
    signIn({ token: 'tok', account: 'demo', name: 'demo', username: 'Demo' })
    const first = signOutDisconnected(call)
    const second = signOutDisconnected(call)
    await Promise.resolve()
    expect(call.mock.calls).toEqual([['disconnect']])
    expect(session.token).toBe('tok') // still signed in while the tunnel goes
    answer({ code: 200 })
    await Promise.all([first, second])
    expect(session.token).toBe('')
  })

  it('signs out even when the core cannot be reached', async () => {
    signIn({ token: 'tok', account: 'demo', name: 'demo', username: 'Demo' })
    await signOutDisconnected(vi.fn(async () => Promise.reject(new Error('bridge down'))))
    expect(session.token).toBe('')
  })

  it('is what a 40101 from the management server does, before the call fails', async () => {
    const { http } = await import('../../src/api/http.js')
    const { deviceList } = await import('../../src/api/index.js')
    let answer
    fake.call.mockImplementation(() => new Promise((resolve) => (answer = resolve)))
    http.defaults.adapter = async (config) => ({ data: { code: 40101, msg: 'expired' }, status: 200, statusText: 'OK', headers: {}, config, request: {} })
    signIn({ token: 'tok', account: 'demo', name: 'demo', username: 'Demo' })
    let failed = null
    const done = deviceList().catch((e) => (failed = e))
    await vi.waitFor(() => expect(fake.call).toHaveBeenCalledWith('disconnect'))
    expect(failed).toBeNull()
    expect(session.token).toBe('tok')
    answer({ code: 200 })
    await done
    expect(failed.message).toBe('40101')
    expect(session.token).toBe('')
  })
})
