// The "get code" button: one call per throttle period, nothing while a call
// or a countdown runs, a refused call frees it at once.
import { computed, getCurrentInstance, onBeforeUnmount, ref } from 'vue'
import { translate } from '../locales/index.js'

export function useCodeButton({ t = translate, notify = () => {}, throttleMs = 2000, seconds = 60 } = {}) {
  const remaining = ref(0)
  const busy = ref(false)
  let throttled = false
  let throttleTimer = null
  let tick = null

  const text = computed(() => (remaining.value > 0 ? `${t('retrieve')}(${remaining.value}s)` : t('code')))
  const counting = computed(() => remaining.value > 0)

  function stopCountdown() {
    clearInterval(tick)
    tick = null
    remaining.value = 0
  }

  function free() {
    clearTimeout(throttleTimer)
    throttleTimer = null
    throttled = false
    busy.value = false
  }

  function reset() {
    stopCountdown()
    free()
  }

  // send() is the code call; true when a countdown started.
  async function press(send) {
    if (throttled || busy.value || remaining.value > 0) return false
    throttled = true
    throttleTimer = setTimeout(() => {
      throttled = false
    }, throttleMs)
    busy.value = true
    let answer
    try {
      answer = await send()
    } catch {
      free() // the transport already told the user
      return false
    }
    if (answer?.code !== 20000) {
      free()
      notify(answer?.msg ?? '')
      return false
    }
    busy.value = false
    stopCountdown()
    remaining.value = seconds
    tick = setInterval(() => {
      remaining.value -= 1
      if (remaining.value <= 0) stopCountdown()
    }, 1000)
    return true
  }

  if (getCurrentInstance()) onBeforeUnmount(reset)

  return { text, busy, counting, remaining, press, reset }
}
