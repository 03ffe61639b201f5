import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { effectScope, nextTick, ref } from 'vue'
import { useFrameLoad } from '../../src/composables/frameLoad.js'

beforeEach(() => vi.useFakeTimers())
afterEach(() => vi.useRealTimers())

describe('a framed page', () => {
  function frame(url = 'https://198.18.2.2:8443/pages/privacy') {
    const src = ref(url)
    const scope = effectScope()
    const f = scope.run(() => useFrameLoad(() => src.value, 15000))
    return { src, f, scope }
  }

  it('loads: the spinner goes, no notice', () => {
    const { f } = frame()
    expect(f.loading.value).toBe(true)
    vi.advanceTimersByTime(3000)
    f.loaded()
    vi.advanceTimersByTime(60000)
    expect([f.loading.value, f.late.value]).toEqual([false, false])
  })

  it('never loads: a notice after 15 s; a retry makes a new frame and waits again', () => {
    const { f } = frame()
    vi.advanceTimersByTime(14999)
    expect(f.late.value).toBe(false)
    vi.advanceTimersByTime(1)
    expect([f.loading.value, f.late.value]).toEqual([false, true])
    f.retry()
    expect([f.attempt.value, f.loading.value, f.late.value]).toEqual([1, true, false])
    vi.advanceTimersByTime(15000)
    expect(f.late.value).toBe(true)
  })

  it('slow: the page that comes after the notice still shows', () => {
    const { f } = frame()
    vi.advanceTimersByTime(20000)
    f.loaded()
    expect(f.late.value).toBe(false)
  })

  it('a new address starts over; none and a closed scope leave no timer', async () => {
    const { src, f, scope } = frame()
    vi.advanceTimersByTime(10000)
    src.value = 'https://198.18.2.2:8443/pages/agreement'
    await nextTick()
    vi.advanceTimersByTime(10000)
    expect(f.late.value).toBe(false)
    src.value = ''
    await nextTick()
    expect(f.loading.value).toBe(false)
    src.value = 'https://198.18.2.2:8443/pages/privacy'
    await nextTick()
    scope.stop()
    vi.advanceTimersByTime(60000)
    expect(f.late.value).toBe(false)
  })
})
