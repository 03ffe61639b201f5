// What the details page knows about one gateway's tunnel: the core's status
// reports for that gateway's id and its "encryption" setting.
import { onScopeDispose, reactive, ref } from 'vue'
import { ElMessage } from 'element-plus'
import 'element-plus/es/components/message/style/css'
import { bridge } from '../bridge/index.js'
import { session } from '../stores/session.js'

// The row handed over in the address; anything unreadable is no row at all.
export function rowFromQuery(json) {
  if (typeof json !== 'string' || !json) return {}
  try {
    const row = JSON.parse(json)
    return row && typeof row === 'object' && !Array.isArray(row) ? row : {}
  } catch {
    return {}
  }
}

export function useInfoStatus(row) {
  const id = Number(row?.id) || 0
  const status = reactive({
    // Until the first report, trust the session's record of the connected row.
    connected: id > 0 && Number(session.connectinfo?.id) === id,
    connectTime: 0,
    bytesSent: 0,
    bytesReceived: 0,
  })
  const encrypted = ref(true)

  function onInfo(info) {
    const up = id > 0 && Number(info?.id) === id
    status.connected = up
    status.connectTime = up ? Number(info.connect_time) || 0 : 0
    status.bytesSent = up ? Number(info.Stat?.bytesSent) || 0 : 0
    status.bytesReceived = up ? Number(info.Stat?.bytesReceived) || 0 : 0
  }

  async function loadEncryption() {
    try {
      const reply = await bridge.call('setting.get', { key: 'encryption' })
      if (reply?.code === 200) encrypted.value = reply.data !== '0'
      else if (reply?.msg) ElMessage({ type: 'error', message: String(reply.msg), duration: 5000 })
    } catch {
      // bridge down: the layout shows the offline view; the tunnel is encrypted either way
    }
  }

  const off = bridge.on('connect.info', onInfo)
  const offError = bridge.on('connect.error', () => onInfo({ id: -1 }))
  onScopeDispose(() => {
    off?.()
    offError?.()
  })

  return { status, encrypted, loadEncryption, onInfo }
}
