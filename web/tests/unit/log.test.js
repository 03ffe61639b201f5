// The event log page against a fake core: the first query waits 300 ms,
// the date range narrows it, and clearing asks first.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import ElementPlus from 'element-plus'

const fake = vi.hoisted(() => ({ call: null, confirm: null }))

vi.mock('../../src/bridge/index.js', async () => {
  const { reactive } = await import('vue')
  fake.call = vi.fn()
  return {
    bridge: { call: fake.call, on: vi.fn(() => () => {}), state: reactive({ ready: true, down: false }), whenReady: () => Promise.resolve() },
    serverUrl: () => '',
  }
})
vi.mock('element-plus', async (original) => {
  fake.confirm = vi.fn()
  return { ...(await original()), ElMessage: vi.fn(), ElMessageBox: { confirm: fake.confirm, alert: vi.fn() } }
})

import { i18n } from '../../src/locales/index.js'
import { timeRange } from '../../src/composables/logQuery.js'
import LogIndex from '../../src/views/log/index.vue'

const rows = [{ ID: 2, CreatedAt: '2026-03-02T09:30:05+08:00', name: 'connected', desc: '网络界面 - 连接Vpn - 操作成功' }]
const queries = () => fake.call.mock.calls.filter(([n]) => n === 'loglist').map(([, p]) => p)

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
  localStorage.clear()
  i18n.global.locale.value = 'zh-CN'
  fake.call.mockImplementation(async (name) => (name === 'loglist' ? { code: 200, msg: 'ok', data: { total: 1, list: rows } } : { code: 200, msg: '', data: null }))
})
afterEach(() => {
  vi.useRealTimers()
  vi.clearAllMocks()
})

describe('event log', () => {
  it('asks for the first page 300 ms after entry and shows the rows', async () => {
    const w = mount(LogIndex, { global: { plugins: [ElementPlus, i18n] } })
    await vi.advanceTimersByTimeAsync(299)
    expect(queries()).toEqual([])
    await vi.advanceTimersByTimeAsync(1)
    await flushPromises()
    expect(queries()).toEqual([{ page: 1, pageSize: 10, keyword: '', time: [] }])
    expect(w.text()).toContain('网络界面 - 连接Vpn - 操作成功')
    expect(w.text()).toMatch(/2026-03-0[12] \d\d:30:05/)
  })

  it('after a settings save shows the new language without reloading', async () => {
    localStorage.setItem('isreload', 'true')
    i18n.global.locale.value = 'en-US'
    const w = mount(LogIndex, { global: { plugins: [ElementPlus, i18n] } })
    expect(localStorage.getItem('isreload')).toBe('false')
    await vi.advanceTimersByTimeAsync(300)
    await flushPromises()
    expect(queries()).toHaveLength(1)
    expect(w.text()).toContain('Event')
    expect(w.text()).not.toContain('事件')
  })

  it.each([
    ['no range', null, []],
    ['a range', ['2026-03-01', '2026-03-02'], ['2026-03-01 00:00:00', '2026-03-02 23:59:59']],
    ['half a range', ['2026-03-01', null], []],
  ])('sends %s as the time member', (_name, range, time) => {
    expect(timeRange(range)).toEqual(time)
  })

  it.each([
    ['confirmed', () => Promise.resolve('confirm'), 1, 2],
    ['cancelled', () => Promise.reject('cancel'), 0, 1],
  ])('clearing %s', async (_name, answer, cleans, lists) => {
    fake.confirm.mockImplementation(answer)
    const w = mount(LogIndex, { global: { plugins: [ElementPlus, i18n] } })
    await vi.advanceTimersByTimeAsync(300)
    await flushPromises()
    await w.find('.log-clean').trigger('click')
    await flushPromises()
    expect(fake.confirm.mock.calls[0][0]).toBe('确定清空所有的日志吗？数据不可恢复，请谨慎操作')
    expect(fake.call.mock.calls.filter(([n]) => n === 'logclean')).toHaveLength(cleans)
    expect(queries()).toHaveLength(lists)
  })
})
