import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { useCodeButton } from '../../src/composables/codeButton.js'
import { useTenClicks } from '../../src/composables/tenClicks.js'

beforeEach(() => vi.useFakeTimers())
afterEach(() => vi.useRealTimers())

describe('hidden ten-click gesture', () => {
  // gaps between clicks in ms; whether the page opens
  it.each([
    ['nine quick clicks', Array(9).fill(100), false],
    ['ten quick clicks', Array(10).fill(100), true],
    ['ten within 5 s of the first', [0, ...Array(9).fill(550)], true],
    ['ten spread over more than 5 s', [0, ...Array(9).fill(600)], false],
    ['a slow run never adds up', Array(30).fill(2600), false],
  ])('%s', (_name, gaps, opens) => {
    const open = vi.fn()
    const gesture = useTenClicks(open)
    for (const gap of gaps) {
      vi.advanceTimersByTime(gap)
      gesture.click()
    }
    vi.advanceTimersByTime(10000)
    expect(open).toHaveBeenCalledTimes(opens ? 1 : 0)
  })

  it('counts only while enabled', () => {
    const open = vi.fn()
    let onForm = false
    const gesture = useTenClicks(open, { enabled: () => onForm })
    for (let i = 0; i < 10; i++) gesture.click()
    onForm = true
    for (let i = 0; i < 9; i++) gesture.click()
    expect(open).not.toHaveBeenCalled()
    gesture.click()
    expect(open).toHaveBeenCalledTimes(1)
  })
})

describe('code button', () => {
  const t = (key) => ({ code: '获取验证码', retrieve: '重新获取' })[key]

  it('sends one call for two presses within 2 s, then counts down from 60', async () => {
    const send = vi.fn(async () => ({ code: 20000, msg: 'sent' }))
    const button = useCodeButton({ t })
    await button.press(send)
    await button.press(send)
    expect(send).toHaveBeenCalledTimes(1)
    expect(button.text.value).toBe('重新获取(60s)')
    vi.advanceTimersByTime(1000)
    expect(button.text.value).toBe('重新获取(59s)')
    // presses during the countdown do nothing, long after the throttle
    vi.advanceTimersByTime(5000)
    await button.press(send)
    expect(send).toHaveBeenCalledTimes(1)
    vi.advanceTimersByTime(54000)
    expect(button.text.value).toBe('获取验证码')
    await button.press(send)
    expect(send).toHaveBeenCalledTimes(2)
  })

  it.each([
    ['a refusal', async () => ({ code: 10002, msg: '邮箱未注册' }), ['邮箱未注册']],
    ['a transport failure', async () => Promise.reject(new Error('timeout')), []],
  ])('is usable again at once after %s', async (_name, refuse, shown) => {
    const notify = vi.fn()
    const send = vi.fn(refuse)
    const button = useCodeButton({ t, notify })
    await button.press(send)
    expect(button.text.value).toBe('获取验证码')
    expect(button.busy.value).toBe(false)
    await button.press(send)
    expect(send).toHaveBeenCalledTimes(2)
    expect(notify.mock.calls).toEqual([...shown.map((m) => [m]), ...shown.map((m) => [m])])
  })

  it('ignores presses while its call is still out, and reset stops a countdown', async () => {
    let answer
    const send = vi.fn(() => new Promise((resolve) => (answer = resolve)))
    const button = useCodeButton({ t })
    const first = button.press(send)
    vi.advanceTimersByTime(3000)
    await button.press(send)
    expect(send).toHaveBeenCalledTimes(1)
    answer({ code: 20000 })
    await first
    expect(button.counting.value).toBe(true)
    button.reset()
    expect(button.text.value).toBe('获取验证码')
    button.press(send)
    expect(send).toHaveBeenCalledTimes(2)
  })
})
