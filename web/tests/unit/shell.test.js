import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { closeDialog, useWindowClose } from '../../src/composables/windowClose.js'
import { i18n } from '../../src/locales/index.js'
import { onBridgeReady } from '../../src/startup.js'
import { app } from '../../src/stores/app.js'
import { session } from '../../src/stores/session.js'

// A core that keeps its settings and records every message.
function fakeCore(settings) {
  const calls = []
  const call = vi.fn(async (name, payload) => {
    calls.push(payload === undefined ? [name] : [name, payload])
    if (name === 'setting.get') return { code: 200, msg: 'ok', data: settings[payload.key] ?? null }
    if (name === 'setting.update') {
      settings[payload.key] = payload.value
      return { code: 200, msg: 'ok', data: null }
    }
    if (name === 'deviceInfo') return { code: 200, msg: 'ok', data: { sn: 'C02XYZ', version: 'macOS 14.5', user_ip: '198.18.1.2', model: 'mac' } }
    return { code: 200, msg: '', data: null }
  })
  return { call, calls, settings }
}

beforeEach(() => {
  localStorage.clear()
  vi.useFakeTimers()
})
afterEach(() => {
  vi.useRealTimers()
  closeDialog.visible = false
})

describe('start-up', () => {
  it("takes the core's language and stores the machine description", async () => {
    const core = fakeCore({ lang: 'en-US' })
    await onBridgeReady(core.call)
    expect(core.calls).toEqual([['setting.get', { key: 'lang' }], ['deviceInfo']])
    expect(app.lang).toBe('en-US')
    expect(i18n.global.locale.value).toBe('en-US')
    expect(document.documentElement.lang).toBe('en-US')
    expect(JSON.parse(localStorage.getItem('lang'))).toBe('en-US')
    expect(JSON.parse(localStorage.getItem('deviceInfo'))).toMatchObject({ sn: 'C02XYZ' })
    await onBridgeReady(fakeCore({ lang: 'zh-CN' }).call)
    expect(i18n.global.locale.value).toBe('zh-CN')
  })

  it('keeps the language when the core has none and survives a core that fails', async () => {
    await onBridgeReady(fakeCore({}).call)
    expect(i18n.global.locale.value).toBe('zh-CN')
    await expect(onBridgeReady(async () => Promise.reject(new Error('down')))).resolves.toBeUndefined()
  })
})

describe('close button', () => {
  async function press(win) {
    const done = win.requestClose()
    await vi.runAllTimersAsync()
    await done
  }

  it('asks while the reminder is on; "do not remind" with the tray stores the answer and later closes just hide', async () => {
    const core = fakeCore({ state: '0', closeType: 'close' })
    const win = useWindowClose({ call: core.call })
    await press(win)
    expect(closeDialog.visible).toBe(true)
    expect(core.calls).toEqual([['setting.get', { key: 'state' }]])

    closeDialog.remember = true
    closeDialog.choice = 'hide'
    const confirmed = win.confirm()
    await vi.runAllTimersAsync()
    await confirmed
    expect(closeDialog.visible).toBe(false)
    expect(core.settings).toMatchObject({ state: '1', closeType: 'hide' })
    expect(core.calls.map(([n]) => n)).toEqual(['setting.get', 'setting.update', 'setting.update', 'setting.get', 'hide'])

    core.calls.length = 0
    await press(win)
    expect(closeDialog.visible).toBe(false)
    expect(core.calls).toEqual([['setting.get', { key: 'state' }], ['setting.get', { key: 'closeType' }], ['hide']])
  })

  it('quits and forgets the connection when the stored choice is to close', async () => {
    const core = fakeCore({ state: '1', closeType: 'close' })
    session.connectinfo = { id: 4 }
    await press(useWindowClose({ call: core.call }))
    expect(core.calls.at(-1)).toEqual(['close'])
    expect(session.connectinfo).toEqual({})
  })

  it('waits 200 ms between saving the answer and carrying it out', async () => {
    const core = fakeCore({ state: '0', closeType: 'hide' })
    const win = useWindowClose({ call: core.call })
    await press(win)
    closeDialog.choice = 'close'
    win.confirm()
    await vi.advanceTimersByTimeAsync(199)
    expect(core.calls.map(([n]) => n)).not.toContain('close')
    await vi.advanceTimersByTimeAsync(1)
    await vi.runAllTimersAsync()
    expect(core.calls.at(-1)).toEqual(['close'])
    expect(core.settings.state).toBe('0')
  })

  it('asks the core to hide and minimise', async () => {
    const core = fakeCore({ state: '1', closeType: 'hide' })
    const win = useWindowClose({ call: core.call })
    await press(win)
    win.minimise()
    await vi.runAllTimersAsync()
    expect(core.calls.map(([n]) => n)).toEqual(['setting.get', 'setting.get', 'hide', 'mini'])
  })
})
