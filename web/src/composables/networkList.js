// The gateway list's state: rows granted by the management server, which one
// is connected, and the connect / disconnect flows. The core reports the
// tunnel once a second ("connect.info") and once when it breaks
// ("connect.error"); the rows follow those reports.
import { onScopeDispose, reactive, ref, toRaw } from 'vue'
import { ElMessageBox } from 'element-plus'
import 'element-plus/es/components/message-box/style/css'
import { bridge } from '../bridge/index.js'
import { core } from '../api/core.js'
import { deviceList, linkVPN } from '../api/index.js'
import { kindText, knownKind } from '../locales/ownLookup.js'
import { clearConnectInfo, session, setConnectInfo } from '../stores/session.js'
import { KEYS, local } from '../utils/storage.js'
import { showError, showFailure } from '../utils/notice.js'
import { writeLog } from '../logbook.js'
import { useServerLoad } from './serverLoad.js'

export const DISCONNECT_DELAY_MS = 3000
export const DISCONNECTED_SETTLE_MS = 500

// Footer states: 1 connected, 0 disconnected, 2 linking.
export const LINK = Object.freeze({ connected: 1, disconnected: 0, linking: 2 })

const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

// The record for the core: the server's row unchanged plus `connected`. The
// credentials are added only to the "connect" request, never to the row, so
// the token cannot reach the details page's address or the session record.
export function gatewayRecord(row) {
  return { ...toRaw(row) }
}

// What a failed "connect" answer means for the user: the kind the core gave
// (an answer without one, e.g. the bridge gone, is "other") and its raw text.
export function connectFailure(reply) {
  return { kind: knownKind(reply?.data?.kind), raw: String(reply?.msg ?? '') }
}

export function useNetworkList(t) {
  const rows = ref([])
  const lastid = ref(Number(local.get(KEYS.lastid, 0)) || 0)
  // id of the row whose connect or disconnect is under way, or null
  const busyId = ref(null)
  // true while a connect runs and may still be cancelled from its row
  const connecting = ref(false)
  const cancelling = ref(false)
  let cancelRequested = false
  const footer = reactive({ state: LINK.disconnected, ip: '' })

  const held = () => Boolean(session.connectinfo && session.connectinfo.id)

  function markOnly(id) {
    for (const r of rows.value) r.connected = r.id === id ? 1 : 0
  }

  function holdRow(row) {
    markOnly(row.id)
    // Each second's report would otherwise hand every reader a new record.
    if (session.connectinfo?.id !== row.id) setConnectInfo(row)
    footer.state = LINK.connected
    footer.ip = row.ip
  }

  function releaseRows() {
    markOnly(null)
    clearConnectInfo()
    footer.state = LINK.disconnected
  }

  // failKind: the kind of the failure behind the network-error view.
  const { loading, timedOut, failKind, load: fetchList } = useServerLoad(deviceList, (data) => {
    const heldId = held() ? session.connectinfo.id : null
    rows.value = (Array.isArray(data) ? data : []).map((r) => ({ ...r, connected: 0 }))
    // Coming back to the list while connected: keep that row marked instead
    // of offering "connect" until the next status report.
    if (heldId) {
      const row = rows.value.find((r) => r.id === heldId)
      if (row) holdRow(row)
    }
  })

  function onConnectInfo(info) {
    const id = Number(info?.id) || 0
    if (rows.value.length && id > 0) {
      local.set(KEYS.lastid, id)
      lastid.value = id
      const row = rows.value.find((r) => r.id === id)
      if (row) holdRow(row)
    } else if (id === 0 && held()) {
      releaseRows()
    }
  }

  function onConnectError() {
    releaseRows()
  }

  async function connect(row) {
    if (busyId.value !== null) return
    writeLog('connectStart')
    if (held()) {
      const text = t('disconnect_prompt').replace('xxx.xxx.x.xxx', session.connectinfo.ip ?? '')
      ElMessageBox.alert(text, t('prompt'), { confirmButtonText: t('close'), type: 'warning' }).catch(() => {})
      return
    }
    busyId.value = row.id
    connecting.value = true
    cancelRequested = false
    cancelling.value = false
    footer.state = LINK.linking
    footer.ip = row.ip
    try {
      let check
      try {
        check = await linkVPN({ dev_id: row.id, sn: local.get(KEYS.deviceInfo, {})?.sn ?? '' })
      } catch {
        return // notice shown by the API client
      }
      if (cancelRequested) return
      if (check.code !== 20000) {
        showError(check.msg)
        return
      }
      const request = { ...gatewayRecord(row), username: session.account, password: session.token }
      let reply
      try {
        reply = await core.connect(request)
      } catch (err) {
        // A refused connect comes as an "error" answer carrying the core's
        // reply (its raw text and kind); a lost bridge has only a message.
        reply = err?.payload && typeof err.payload === 'object' ? err.payload : { code: 0, msg: err?.message ?? String(err) }
      }
      if (reply?.code === 200 && !cancelRequested) {
        writeLog('connected')
        holdRow(row)
        return
      }
      // Undo first so the core keeps no half-open tunnel, then tell the user.
      try {
        await core.disconnect(gatewayRecord(row))
      } catch {
        // the bridge is down: the core's own loop tears the attempt down
      }
      const failure = cancelRequested ? { kind: 'cancelled', raw: reply?.msg ?? '' } : connectFailure(reply)
      writeLog('connectErr', failure.raw ? `${kindText(failure.kind, t)} (${failure.raw})` : kindText(failure.kind, t))
      // A cancel the user asked for needs no alarm.
      if (failure.kind !== 'cancelled') showFailure(kindText(failure.kind, t), failure.raw)
    } finally {
      busyId.value = null
      connecting.value = false
      cancelling.value = false
      if (!held()) footer.state = LINK.disconnected
    }
  }

  // Ends the connect under way: the core gives up its pending login or
  // tunnel request on "disconnect" and the connect then answers its failure.
  async function cancel() {
    if (!connecting.value || cancelRequested) return
    cancelRequested = true
    cancelling.value = true
    try {
      await core.disconnect()
    } catch {
      // the bridge is down: the attempt dies with it
    }
  }

  async function disconnect(row) {
    if (busyId.value !== null) return
    busyId.value = row.id
    try {
      await wait(DISCONNECT_DELAY_MS)
      let reply
      try {
        reply = await core.disconnect()
      } catch (err) {
        reply = { code: 0, msg: err?.message ?? String(err) }
      }
      if (reply?.code !== 200) {
        writeLog('disconnectErr', reply?.msg ?? '')
        showError(reply?.msg)
        return
      }
      writeLog('disconnected')
      footer.state = LINK.disconnected
      await wait(DISCONNECTED_SETTLE_MS)
      clearConnectInfo()
      row.connected = 0
    } finally {
      busyId.value = null
    }
  }

  const offInfo = bridge.on('connect.info', onConnectInfo)
  const offError = bridge.on('connect.error', onConnectError)
  onScopeDispose(() => {
    offInfo?.()
    offError?.()
  })

  if (held()) {
    footer.state = LINK.connected
    footer.ip = session.connectinfo.ip
  }

  return {
    rows,
    loading,
    timedOut,
    failKind,
    lastid,
    busyId,
    connecting,
    cancelling,
    footer,
    held,
    fetchList,
    connect,
    cancel,
    disconnect,
    onConnectInfo,
    onConnectError,
  }
}
