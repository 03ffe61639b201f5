// The event-log page's query: the core's "loglist" for a page of rows within
// an optional date range, and "logclean".
import { onScopeDispose, ref } from 'vue'
import dayjs from 'dayjs'
import { core } from '../api/core.js'

export const PAGE_SIZE = 10
// The first query waits for the page's entry, as the window's pages do.
export const FIRST_QUERY_DELAY_MS = 300
const STAMP = 'YYYY-MM-DD HH:mm:ss'

// The two texts of the "time" member, or none without a full range.
export function timeRange(range) {
  if (!Array.isArray(range) || range.length !== 2 || !range[0] || !range[1]) return []
  return [dayjs(range[0]).startOf('day').format(STAMP), dayjs(range[1]).endOf('day').format(STAMP)]
}

export function useLogQuery(showError) {
  const rows = ref([])
  const total = ref(0)
  const page = ref(1)
  const range = ref(null)
  const loading = ref(false)
  let first = null

  async function query() {
    loading.value = true
    try {
      const reply = await core.logList({ page: page.value, pageSize: PAGE_SIZE, keyword: '', time: timeRange(range.value) })
      if (reply?.code !== 200) {
        showError(reply?.msg)
        return
      }
      rows.value = Array.isArray(reply.data?.list) ? reply.data.list : []
      total.value = Number(reply.data?.total) || 0
    } catch (err) {
      showError(err?.message)
    } finally {
      loading.value = false
    }
  }

  function start() {
    first = setTimeout(() => {
      first = null
      query()
    }, FIRST_QUERY_DELAY_MS)
  }

  function requery() {
    page.value = 1
    return query()
  }

  async function clean() {
    try {
      const reply = await core.logClean()
      if (reply?.code !== 200) {
        showError(reply?.msg)
        return false
      }
    } catch (err) {
      showError(err?.message)
      return false
    }
    await requery()
    return true
  }

  onScopeDispose(() => first && clearTimeout(first))

  return { rows, total, page, range, loading, start, query, requery, clean }
}
