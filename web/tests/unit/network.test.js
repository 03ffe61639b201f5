// The gateway list against a fake bridge and management server: rows follow
// the core's status reports, and the connect flow undoes a failed attempt.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createMemoryHistory, createRouter } from 'vue-router'
import ElementPlus from 'element-plus'

const fake = vi.hoisted(() => ({ handlers: {}, call: null }))

vi.mock('../../src/bridge/index.js', async () => {
  const { reactive } = await import('vue')
  fake.call = vi.fn()
  return {
    bridge: {
      call: fake.call,
      on: vi.fn((name, fn) => {
        fake.handlers[name] = fn
        return () => delete fake.handlers[name]
      }),
      state: reactive({ ready: true, down: false }),
      whenReady: () => Promise.resolve(),
    },
    serverUrl: () => '',
  }
})
vi.mock('../../src/api/index.js', () => ({
  deviceList: vi.fn(),
  linkVPN: vi.fn(),
  unreachable: (err) => err?.kind === 'timeout' || err?.kind === 'mgmt_unreachable',
}))
vi.mock('../../src/logbook.js', () => ({ writeLog: vi.fn(), describe: vi.fn() }))
vi.mock('element-plus', async (original) => ({
  ...(await original()),
  ElMessage: vi.fn(),
  ElMessageBox: { alert: vi.fn(() => Promise.resolve()), confirm: vi.fn(() => Promise.resolve()) },
}))

import { ElMessage, ElMessageBox } from 'element-plus'
import { deviceList, linkVPN } from '../../src/api/index.js'
import { writeLog } from '../../src/logbook.js'
import { clearConnectInfo, session } from '../../src/stores/session.js'
import { i18n } from '../../src/locales/index.js'
import NetworkIndex from '../../src/views/network/index.vue'

const rows = [
  { id: 7, device_name: 'HQ', address: 'Floor 3', ip: '198.18.0.7', ip_port: '198.18.0.7:443', ca_path: 'https://198.18.0.7/ca.p12', status: 1, is_user: 1, use_ca: 1 },
  { id: 9, device_name: 'Lab', address: 'Floor 5', ip: '198.18.0.9', ip_port: '198.18.0.9:443', ca_path: 'https://198.18.0.9/ca.p12', status: 0, is_user: 1, use_ca: 1 },
]

async function mountList() {
  const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/:p(.*)*', component: { template: '<div/>' } }] })
  const wrapper = mount(NetworkIndex, { global: { plugins: [ElementPlus, i18n, router] } })
  await flushPromises()
  return wrapper
}

// A refused connect as the bridge hands it over: an "error" answer rejects
// the call, the core's reply riding on the error.
const refused = (payload) => Promise.reject(Object.assign(new Error(payload.msg), { payload }))

const connected = (w) => w.vm.$.setupState.list.rows.value.map((r) => r.connected)
const calls = (name) => fake.call.mock.calls.filter(([n]) => n === name)

beforeEach(() => {
  localStorage.clear()
  i18n.global.locale.value = 'zh-CN'
  clearConnectInfo()
  session.token = 'tok-123'
  session.account = 'demo'
  deviceList.mockResolvedValue({ code: 20000, msg: 'ok', data: rows.map((r) => ({ ...r })) })
  linkVPN.mockResolvedValue({ code: 20000, msg: 'ok', data: null })
  fake.call.mockResolvedValue({ code: 200, msg: '', data: null })
})
afterEach(() => vi.clearAllMocks())

describe('gateway list', () => {
  it('follows the status reports and a broken tunnel', async () => {
    const w = await mountList()
    expect(connected(w)).toEqual([0, 0])

    fake.handlers['connect.info']({ id: 9, connect_time: 1, Stat: { bytesSent: 1, bytesReceived: 2 } })
    await flushPromises()
    expect(connected(w)).toEqual([0, 1])
    expect(session.connectinfo.id).toBe(9)
    expect(JSON.parse(localStorage.getItem('lastid'))).toBe(9)
    expect(w.text()).toContain('最近访问')
    expect(w.find('.gateway-disconnect').exists()).toBe(true)

    fake.handlers['connect.info']({ id: 0 })
    await flushPromises()
    expect(connected(w)).toEqual([0, 0])
    expect(session.connectinfo.id).toBeFalsy()

    fake.handlers['connect.info']({ id: 7 })
    fake.handlers['connect.error']({ id: -1 })
    await flushPromises()
    expect(connected(w)).toEqual([0, 0])
    expect(session.connectinfo.id).toBeFalsy()
    expect(w.findAll('.gateway-connect')).toHaveLength(2)
  })

  it('prompts with the connected address and sends nothing for a second gateway', async () => {
    const w = await mountList()
    fake.handlers['connect.info']({ id: 7 })
    await flushPromises()
    fake.call.mockClear()

    await w.findAll('.gateway-connect')[0].trigger('click')
    await flushPromises()

    expect(ElMessageBox.alert).toHaveBeenCalledTimes(1)
    expect(ElMessageBox.alert.mock.calls[0][0]).toContain('198.18.0.7')
    expect(ElMessageBox.alert.mock.calls[0][0]).not.toContain('xxx.xxx.x.xxx')
    expect(linkVPN).not.toHaveBeenCalled()
    expect(calls('connect')).toHaveLength(0)
    expect(calls('disconnect')).toHaveLength(0)
  })

  it('undoes a refused connect with one disconnect of the same row', async () => {
    const raw = 'dial tcp4 198.18.0.9:443: connect: No route to host'
    fake.call.mockImplementation(async (name) =>
      name === 'connect' ? refused({ code: 0, msg: raw, data: { kind: 'gateway_unreachable' } }) : { code: 200, msg: '', data: null },
    )
    const w = await mountList()

    await w.findAll('.gateway-connect')[1].trigger('click')
    await flushPromises()

    expect(linkVPN).toHaveBeenCalledWith({ dev_id: 9, sn: '' })
    const [connect] = calls('connect')
    expect(connect[1]).toMatchObject({ ...rows[1], connected: 0, username: 'demo', password: 'tok-123' })
    const undo = calls('disconnect')
    expect(undo).toHaveLength(1)
    expect(undo[0][1]).toEqual({ ...rows[1], connected: 0 })
    // The user reads the kind in words; the raw text goes to the log and the details line.
    expect(writeLog.mock.calls.filter(([e]) => e === 'connectErr')).toEqual([['connectErr', `无法连接到网关，请检查网络后重试 (${raw})`]])
    const shown = ElMessage.mock.calls.map(([o]) => o).filter((o) => o.type === 'error')
    expect(shown).toHaveLength(1)
    expect(shown[0].message.props).toEqual({ text: '无法连接到网关，请检查网络后重试', raw })
    expect(connected(w)).toEqual([0, 0])
    expect(w.findAll('.gateway-connect').every((b) => b.attributes('disabled') === undefined)).toBe(true)
  })

  it('keeps the token out of the row the details page receives', async () => {
    const w = await mountList()
    await w.findAll('.gateway-connect')[0].trigger('click')
    await flushPromises()
    expect(calls('connect')).toHaveLength(1)
    expect(session.connectinfo.password).toBeUndefined()
    expect(w.vm.$.setupState.list.rows.value[0].password).toBeUndefined()
  })
  it('disconnects 3 s after the press and frees the row 500 ms after the answer', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] })
    try {
      const w = await mountList()
      fake.handlers['connect.info']({ id: 7 })
      await flushPromises()
      fake.call.mockClear()

      await w.find('.gateway-disconnect').trigger('click')
      await vi.advanceTimersByTimeAsync(2999)
      expect(calls('disconnect')).toHaveLength(0)
      expect(w.findAll('.gateway-connect').every((b) => b.attributes('disabled') !== undefined)).toBe(true)

      await vi.advanceTimersByTimeAsync(1)
      await flushPromises()
      expect(calls('disconnect')).toEqual([['disconnect']])
      expect(writeLog).toHaveBeenCalledWith('disconnected')
      expect(connected(w)).toEqual([1, 0])

      await vi.advanceTimersByTimeAsync(500)
      await flushPromises()
      expect(connected(w)).toEqual([0, 0])
      expect(session.connectinfo.id).toBeFalsy()
    } finally {
      vi.useRealTimers()
    }
  })

  it('cancels a connect under way from its row: "disconnect" at once, the row back on connect, no alarm', async () => {
    let answerConnect
    fake.call.mockImplementation((name) =>
      name === 'connect'
        ? new Promise((resolve, reject) => (answerConnect = reject))
        : Promise.resolve({ code: 200, msg: '', data: null }),
    )
    const w = await mountList()
    await w.findAll('.gateway-connect')[0].trigger('click')
    await flushPromises()
    // The other row waits; this one offers cancel, not a spinner for 30 s.
    expect(w.find('.gateway-cancel').exists()).toBe(true)
    expect(w.find('.gateway-cancel').attributes('disabled')).toBeUndefined()
    expect(w.findAll('.gateway-connect').every((b) => b.attributes('disabled') !== undefined)).toBe(true)

    await w.find('.gateway-cancel').trigger('click')
    await flushPromises()
    expect(calls('disconnect')).toEqual([['disconnect']])
    // The core then ends the pending connect.
    const payload = { code: 0, msg: 'use of closed network connection', data: { kind: 'cancelled' } }
    answerConnect(Object.assign(new Error(payload.msg), { payload }))
    await flushPromises()
    expect(w.find('.gateway-cancel').exists()).toBe(false)
    expect(w.findAll('.gateway-connect')).toHaveLength(2)
    expect(w.findAll('.gateway-connect').every((b) => b.attributes('disabled') === undefined)).toBe(true)
    expect(ElMessage.mock.calls.filter(([o]) => o.type === 'error')).toEqual([])
    expect(writeLog.mock.calls.filter(([e]) => e === 'connectErr')).toHaveLength(1)
    expect(writeLog.mock.calls.find(([e]) => e === 'connectErr')[1]).toContain('连接已取消')
  })

  it.each([
    ['gateway_unreachable', 'zh-CN', '无法连接到网关，请检查网络后重试'],
    ['gateway_unreachable', 'en-US', 'The gateway cannot be reached, please check the network and try again'],
    ['login_refused', 'zh-CN', '认证失败，请重新登录'],
    ['login_refused', 'en-US', 'Authentication failed, please log in again'],
    ['tunnel_refused', 'zh-CN', '网关拒绝建立隧道，请稍后重试或联系网络管理员'],
    ['tunnel_refused', 'en-US', 'The gateway refused to open the tunnel, please try again later or contact your network administrator'],
    ['cert_untrusted', 'zh-CN', '网关证书不受信任，请联系网络管理员'],
    ['cert_untrusted', 'en-US', "The gateway's certificate is not trusted, please contact your network administrator"],
    ['timeout', 'zh-CN', '请求超时，请检查网络后重试'],
    ['timeout', 'en-US', 'Request timed out, please check the network and try again'],
    ['other', 'zh-CN', '服务器异常'],
    ['other', 'en-US', 'Server exception'],
    // An answer without a kind (an older core, the bridge gone) is "other".
    [undefined, 'en-US', 'Server exception'],
  ])('words a failed connect of kind %s in %s', async (kind, lang, text) => {
    i18n.global.locale.value = lang
    fake.call.mockImplementation(async (name) =>
      name === 'connect' ? refused({ code: 0, msg: 'raw core text', data: kind ? { kind } : null }) : { code: 200, msg: '', data: null },
    )
    const w = await mountList()
    await w.findAll('.gateway-connect')[0].trigger('click')
    await flushPromises()
    const shown = ElMessage.mock.calls.map(([o]) => o).filter((o) => o.type === 'error')
    expect(shown.map((o) => o.message.props)).toEqual([{ text, raw: 'raw core text' }])
  })

  it('shows the network-error view, not "no content", when the server cannot be reached', async () => {
    deviceList.mockRejectedValue(Object.assign(new Error('net work err'), { kind: 'mgmt_unreachable' }))
    const w = await mountList()
    expect(w.find('.network-error').exists()).toBe(true)
    expect(w.text()).not.toContain('当前暂无内容')
    expect(w.text()).toContain('无法连接到管理服务器')
  })

  it('keeps the connection record while the same gateway reports each second', async () => {
    await mountList()
    fake.handlers['connect.info']({ id: 7 })
    await flushPromises()
    const record = session.connectinfo
    fake.handlers['connect.info']({ id: 7 })
    fake.handlers['connect.info']({ id: 7 })
    expect(session.connectinfo).toBe(record)
  })
})
