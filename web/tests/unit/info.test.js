// The details page: status reports for its row drive the duration, the
// counters and the encryption text read from the core's setting.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createMemoryHistory, createRouter } from 'vue-router'
import ElementPlus from 'element-plus'

const fake = vi.hoisted(() => ({ handlers: {}, call: null, encryption: '1' }))

vi.mock('../../src/bridge/index.js', async () => {
  const { reactive } = await import('vue')
  fake.call = vi.fn(async (name) => (name === 'setting.get' ? { code: 200, msg: 'ok', data: fake.encryption } : { code: 200, msg: '', data: null }))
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

import { i18n } from '../../src/locales/index.js'
import NetworkInfo from '../../src/views/network/info.vue'

const row = { id: 7, device_name: 'HQ', address: 'Floor 3', ip: '198.18.0.7', status: 1, connected: 1 }
const NOW = new Date('2026-03-02T10:00:00Z')

async function mountInfo(query) {
  const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/network/info', component: NetworkInfo }] })
  router.push({ path: '/network/info', query })
  await router.isReady()
  const wrapper = mount(NetworkInfo, { global: { plugins: [ElementPlus, i18n, router] } })
  await flushPromises()
  return wrapper
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['Date', 'setInterval', 'clearInterval', 'setTimeout', 'clearTimeout'] })
  vi.setSystemTime(NOW)
  i18n.global.locale.value = 'zh-CN'
})
afterEach(() => {
  vi.useRealTimers()
  vi.clearAllMocks()
})

describe('connection details', () => {
  it.each([
    ['encrypted', '1', '已加密'],
    ['switched off in settings', '0', '未加密'],
  ])('while connected (%s)', async (_name, setting, sslText) => {
    fake.encryption = setting
    const w = await mountInfo({ json: JSON.stringify(row) })
    fake.handlers['connect.info']({ id: 7, connect_time: NOW.getTime() / 1000 - 3725, Stat: { bytesSent: 1200, bytesReceived: 3400 } })
    await flushPromises()
    expect(w.find('.info-ssl').text()).toBe(sslText)
    expect(w.find('.info-duration').text()).toBe('1小时2分5秒')
    expect(w.find('.info-sent').text()).toBe('1200 byte')
    expect(w.find('.info-received').text()).toBe('3400 byte')

    vi.advanceTimersByTime(1000)
    await flushPromises()
    expect(w.find('.info-duration').text()).toBe('1小时2分6秒')
  })

  it('reads as disconnected for reports of another gateway and for a broken address', async () => {
    fake.encryption = '1'
    const w = await mountInfo({ json: JSON.stringify(row) })
    fake.handlers['connect.info']({ id: 0 })
    await flushPromises()
    expect(w.find('.info-status').text()).toBe('断开')
    expect(w.find('.info-ssl').text()).toBe('-')
    expect(w.find('.info-sent').text()).toBe('0 byte')

    const broken = await mountInfo({ json: '{"id":' })
    expect(broken.find('.info-name').text()).toBe('-')
  })
})
