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
import { prefixOf } from '../../src/composables/infoStatus.js'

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
  // The stored switch is kept but no longer decides: the tunnel is encrypted either way.
  it.each([
    ['DTLS up, switch on', '1', true, 'zh-CN', '已加密', 'DTLS', 'ECDHE-RSA-AES256-GCM-SHA384', '1小时2分5秒'],
    ['DTLS up, switch off', '0', true, 'zh-CN', '已加密', 'DTLS', 'ECDHE-RSA-AES256-GCM-SHA384', '1小时2分5秒'],
    ['on TLS, switch off', '0', false, 'en-US', 'encrypted', 'TLS', 'TLS_AES_256_GCM_SHA384', '1 h 2 min 5 s'],
  ])('while connected (%s)', async (_name, setting, dtls, lang, sslText, transport, suite, duration) => {
    fake.encryption = setting
    i18n.global.locale.value = lang
    const w = await mountInfo({ json: JSON.stringify(row) })
    fake.handlers['connect.info']({
      id: 7,
      connect_time: NOW.getTime() / 1000 - 3725,
      Stat: { bytesSent: 1200, bytesReceived: 3400 },
      DtlsConnected: dtls,
      TLSCipherSuite: 'TLS_AES_256_GCM_SHA384',
      DTLSCipherSuite: dtls ? 'ECDHE-RSA-AES256-GCM-SHA384' : '',
      VPNAddress: '198.19.0.100',
      VPNMask: '255.255.255.0',
    })
    await flushPromises()
    expect(w.find('.info-ssl').text()).toBe(sslText)
    expect(w.find('.info-transport').text()).toBe(transport)
    expect(w.find('.info-suite').text()).toBe(suite)
    expect(w.find('.info-address').text()).toBe('198.19.0.100/24')
    expect(w.find('.info-duration').text()).toBe(duration)
    expect(w.find('.info-sent').text()).toBe('1200 byte')
    expect(w.find('.info-received').text()).toBe('3400 byte')

    vi.advanceTimersByTime(1000)
    await flushPromises()
    expect(w.find('.info-duration').text()).not.toBe(duration)
  })

  it('a second with nothing new re-renders only the ticking texts, and nothing while hidden', async () => {
    const w = await mountInfo({ json: JSON.stringify(row) })
    const report = { id: 7, connect_time: NOW.getTime() / 1000 - 65, Stat: { bytesSent: 1, bytesReceived: 2 }, DtlsConnected: true, DTLSCipherSuite: 'X', VPNAddress: '198.19.0.100', VPNMask: '255.255.255.0' }
    fake.handlers['connect.info'](report)
    await flushPromises()
    const page = w.find('.info-page').element
    const nodes = () => [...page.querySelectorAll('dd')].map((n) => n.firstChild)
    const before = nodes()
    let renders = 0
    const observer = new MutationObserver((list) => (renders += list.length))
    observer.observe(page, { subtree: true, childList: true, characterData: true })
    fake.handlers['connect.info']({ ...report })
    vi.advanceTimersByTime(1000)
    await flushPromises()
    // The duration and the clock moved; every other line kept its very nodes.
    expect(w.find('.info-duration').text()).toBe('1分6秒')
    expect(nodes().filter((n, i) => n !== before[i])).toEqual([])
    const ticked = renders
    expect(ticked).toBeGreaterThan(0)

    Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true })
    document.dispatchEvent(new Event('visibilitychange'))
    vi.advanceTimersByTime(5000)
    await flushPromises()
    expect(renders).toBe(ticked)
    Object.defineProperty(document, 'visibilityState', { value: 'visible', configurable: true })
    document.dispatchEvent(new Event('visibilitychange'))
    await flushPromises()
    expect(w.find('.info-duration').text()).toBe('1分11秒')
    observer.disconnect()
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

  it.each([
    ['255.255.255.0', 24],
    ['255.255.255.255', 32],
    ['0.0.0.0', 0],
    ['255.255.128.0', 17],
    ['255.0.255.0', null],
    ['255.255.255', null],
    ['', null],
  ])('mask %s is prefix %s', (mask, prefix) => {
    expect(prefixOf(mask)).toBe(prefix)
  })
})
