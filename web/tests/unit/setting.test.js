// The settings page against a fake core: the encryption question and what a
// save sends and stores.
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

import { ElMessage } from 'element-plus'
import { i18n } from '../../src/locales/index.js'
import SettingIndex from '../../src/views/setting/index.vue'

// The core's settings as the fake holds them.
let stored

function answer(name, payload) {
  if (name === 'setting.get') return { code: 200, msg: 'ok', data: stored[payload.key] ?? '' }
  if (name === 'setting.update') stored[payload.key] = payload.value
  if (name === 'tunlist') return { code: 200, msg: 'ok', data: { tun: 'eth0', list: [{ name: 'lo', addr: '127.0.0.1/8' }, { name: 'eth0', addr: '198.18.0.10/24' }] } }
  return { code: 200, msg: '', data: null }
}

async function mountSettings() {
  const wrapper = mount(SettingIndex, { global: { plugins: [ElementPlus, i18n] } })
  await flushPromises()
  return wrapper
}

const box = (w) => w.find('.setting-ssl input')
const updates = () => fake.call.mock.calls.filter(([n]) => n === 'setting.update').map(([, p]) => p)

beforeEach(() => {
  stored = { encryption: '1', state: '0', closeType: 'hide' }
  localStorage.clear()
  i18n.global.locale.value = 'zh-CN'
  fake.call.mockImplementation(async (name, payload) => answer(name, payload))
})
afterEach(() => vi.clearAllMocks())

describe('settings', () => {
  it('loads the switch and the interface of the default route', async () => {
    const w = await mountSettings()
    expect(box(w).element.checked).toBe(true)
    expect(w.vm.$.setupState.settings.form.tun).toBe('198.18.0.10/24 (eth0)')
  })

  it('keeps encryption ticked when the question is cancelled', async () => {
    fake.confirm.mockRejectedValue('cancel')
    const w = await mountSettings()
    await box(w).setValue(false)
    await flushPromises()
    expect(fake.confirm).toHaveBeenCalledTimes(1)
    expect(box(w).element.checked).toBe(true)
    expect(updates()).toEqual([])
  })

  it('saves an unticked switch as "0" with the language', async () => {
    fake.confirm.mockResolvedValue('confirm')
    const w = await mountSettings()
    await box(w).setValue(false)
    await flushPromises()
    expect(box(w).element.checked).toBe(false)

    await w.find('.setting-save').trigger('click')
    await flushPromises()
    expect(updates()).toEqual([
      { key: 'lang', value: 'zh-CN' },
      { key: 'encryption', value: '0' },
      { key: 'state', value: '0' },
      { key: 'closeType', value: 'hide' },
    ])
    expect(JSON.parse(localStorage.getItem('encryption'))).toBe(0)
    expect(localStorage.getItem('isreload')).toBe('true')
    expect(ElMessage.mock.calls.some(([o]) => o.type === 'success' && o.message === '修改成功')).toBe(true)
  })

  // [stored state, stored closeType, shown choice, chosen, saved state, saved closeType]
  it.each([
    ['0', 'hide', 'ask', 'close', '1', 'close'],
    ['1', 'hide', 'hide', 'ask', '0', 'hide'],
    ['1', 'close', 'close', 'ask', '0', 'close'],
    ['1', 'close', 'close', 'hide', '1', 'hide'],
    // "不再提醒" ticked once: the page can still bring the question back.
    ['', '', 'hide', 'ask', '0', 'hide'],
  ])('close behaviour: state %j closeType %j shows %s; choosing %s stores %s / %s', async (state, type, shown, choice, savedState, savedType) => {
    stored.state = state
    stored.closeType = type
    const w = await mountSettings()
    expect(w.vm.$.setupState.settings.form.close).toBe(shown)
    expect(w.find(`.setting-close [data-choice="${shown}"]`).classes()).toContain('is-checked')

    await w.find(`.setting-close [data-choice="${choice}"] input`).setValue(true)
    await w.find('.setting-save').trigger('click')
    await flushPromises()
    expect(stored.state).toBe(savedState)
    expect(stored.closeType).toBe(savedType)
    expect(JSON.parse(localStorage.getItem('remember'))).toBe(savedState === '1')
    expect(JSON.parse(localStorage.getItem('closeType'))).toBe(savedType)
  })

  it('leaves the close settings alone when they could not be read', async () => {
    fake.call.mockImplementation(async (name, payload) =>
      name === 'setting.get' && payload.key === 'state' ? { code: 0, msg: 'db locked', data: null } : answer(name, payload),
    )
    const w = await mountSettings()
    await w.find('.setting-save').trigger('click')
    await flushPromises()
    expect(updates().map((u) => u.key)).toEqual(['lang', 'encryption'])
  })
})
