// The footer clock of the gateway list (every 3 s) and the details page
// (every second), with the "linking" dots that advance on each tick.
import { onScopeDispose, ref } from 'vue'
import dayjs from 'dayjs'

export const CLOCK_FORMAT = 'YYYY-MM-DD HH:mm:ss'
const DOTS = ['', '.', '..', '...']

export function useNetworkFooter(periodMs = 3000) {
  const now = ref(Date.now())
  const clock = ref(dayjs(now.value).format(CLOCK_FORMAT))
  const dots = ref(DOTS[0])
  let step = 0
  const timer = setInterval(() => {
    now.value = Date.now()
    clock.value = dayjs(now.value).format(CLOCK_FORMAT)
    step = (step + 1) % DOTS.length
    dots.value = DOTS[step]
  }, periodMs)
  onScopeDispose(() => clearInterval(timer))
  return { now, clock, dots }
}
