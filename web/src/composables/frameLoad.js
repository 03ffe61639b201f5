// A management-server page in a frame: loading until the frame has loaded;
// a page that has not come within lateMs gives way to a notice with a
// retry, not a blank box (a slow page that comes later still shows).
import { onScopeDispose, ref, watch } from 'vue'

export const FRAME_LATE_MS = 15000

export function useFrameLoad(src, lateMs = FRAME_LATE_MS) {
  const attempt = ref(0) // the frame's key: a retry makes a new frame
  const loading = ref(false)
  const late = ref(false)
  let timer = null

  function start() {
    clearTimeout(timer)
    late.value = false
    loading.value = Boolean(src())
    if (loading.value) {
      timer = setTimeout(() => {
        loading.value = false
        late.value = true
      }, lateMs)
    }
  }
  function loaded() {
    clearTimeout(timer)
    loading.value = false
    late.value = false
  }
  function retry() {
    attempt.value += 1
    start()
  }

  watch(src, start, { immediate: true })
  onScopeDispose(() => clearTimeout(timer))
  return { attempt, loading, late, loaded, retry }
}
