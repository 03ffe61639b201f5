// The footer clock of the gateway list (every 3 s) and the details page
// (every second), with the "linking" dots that advance on each tick. It
// stops while the window is hidden and catches up when it shows again.
import { onScopeDispose, ref } from 'vue'
import dayjs from 'dayjs'

export const CLOCK_FORMAT = 'YYYY-MM-DD HH:mm:ss'
const DOTS = ['', '.', '..', '...']

export function useNetworkFooter(periodMs = 3000, { doc = globalThis.document } = {}) {
  const now = ref(Date.now())
  const clock = ref(dayjs(now.value).format(CLOCK_FORMAT))
  const dots = ref(DOTS[0])
  let step = 0
  let timer = null

  function tick() {
    now.value = Date.now()
    // A ref set to the text it holds wakes nobody.
    clock.value = dayjs(now.value).format(CLOCK_FORMAT)
    step = (step + 1) % DOTS.length
    dots.value = DOTS[step]
  }
  function start() {
    if (timer === null) timer = setInterval(tick, periodMs)
  }
  function stop() {
    clearInterval(timer)
    timer = null
  }
  const hidden = () => doc?.visibilityState === 'hidden'
  function onVisibility() {
    if (hidden()) {
      stop()
    } else if (timer === null) {
      tick()
      start()
    }
  }

  doc?.addEventListener?.('visibilitychange', onVisibility)
  if (!hidden()) start()
  onScopeDispose(() => {
    stop()
    doc?.removeEventListener?.('visibilitychange', onVisibility)
  })
  return { now, clock, dots }
}
