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
vi.mock('../../src/api/index.js', () => ({ deviceList: vi.fn(), linkVPN: vi.fn() }))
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
    fake.call.mockImplementation(async (name) => (name === 'connect' ? { code: 0, msg: 'error initauth:dial timeout', data: null } : { code: 200, msg: '', data: null }))
    const w = await mountList()

    await w.findAll('.gateway-connect')[1].trigger('click')
    await flushPromises()

    expect(linkVPN).toHaveBeenCalledWith({ dev_id: 9, sn: '' })
    const [connect] = calls('connect')
    expect(connect[1]).toMatchObject({ ...rows[1], connected: 0, username: 'demo', password: 'tok-123' })
    const undo = calls('disconnect')
    expect(undo).toHaveLength(1)
    expect(undo[0][1]).toEqual({ ...rows[1], connected: 0 })
    expect(writeLog.mock.calls.filter(([e]) => e === 'connectErr')).toEqual([['connectErr', 'error initauth:dial timeout']])
    expect(ElMessage.mock.calls.some(([o]) => o.type === 'error' && o.message.includes('服务器异常'))).toBe(true)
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
})
