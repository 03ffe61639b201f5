// A page's fetch from the management server: `loading` while it runs, the
// answer's `msg` told when it refuses, and `timedOut` (with the failure's
// kind) when no answer came, so the page shows the network-error view and
// never an empty list. Other failures the HTTP client has already told.
import { ref } from 'vue'
import { unreachable } from '../api/index.js'
import { showError } from '../utils/notice.js'

// request() makes the call; take(data, answer) uses a 20000 answer.
export function useServerLoad(request, take, { notify = showError } = {}) {
  const loading = ref(false)
  const timedOut = ref(false)
  const failKind = ref('')

  async function load() {
    loading.value = true
    try {
      const answer = await request()
      timedOut.value = false
      if (answer?.code !== 20000) {
        notify(answer?.msg)
        return
      }
      await take(answer.data, answer)
    } catch (err) {
      if (unreachable(err)) {
        timedOut.value = true
        failKind.value = err.kind
      }
    } finally {
      loading.value = false
    }
  }

  return { loading, timedOut, failKind, load }
}
