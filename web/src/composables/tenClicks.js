// The hidden gesture: `count` clicks within `windowMs` of the first. Every
// click arms its own reset, so the first click's reset ends the window.
import { getCurrentInstance, onBeforeUnmount } from 'vue'

export function useTenClicks(onDone, { count = 10, windowMs = 5000, enabled = () => true } = {}) {
  let clicks = 0
  const timers = new Set()

  function click() {
    if (!enabled()) return
    clicks += 1
    const timer = setTimeout(() => {
      timers.delete(timer)
      clicks = 0
    }, windowMs)
    timers.add(timer)
    if (clicks >= count) {
      clear()
      onDone()
    }
  }

  function clear() {
    for (const timer of timers) clearTimeout(timer)
    timers.clear()
    clicks = 0
  }

  if (getCurrentInstance()) onBeforeUnmount(clear)

  return { click, clear }
}
