// What the details page knows about one gateway's tunnel: the core's status
// reports for that gateway's id. A report changes only the fields whose
// values moved, so a second with nothing new touches nothing on the page.
import { onScopeDispose, reactive } from 'vue'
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

// "255.255.255.0" → 24; null for anything that is not a contiguous mask.
export function prefixOf(mask) {
  const parts = String(mask ?? '').split('.')
  if (parts.length !== 4 || !parts.every((p) => /^\d{1,3}$/.test(p) && Number(p) <= 255)) return null
  const bits = parts.map((p) => Number(p).toString(2).padStart(8, '0')).join('')
  return /^1*0*$/.test(bits) ? bits.indexOf('0') === -1 ? 32 : bits.indexOf('0') : null
}

// Pure: the page's fields from one report (id: the page's gateway). The
// tunnel is always encrypted, over DTLS while that channel is up and over
// TLS otherwise; the suite is the one of the channel carrying the packets.
export function statusFrom(info, id) {
  const up = id > 0 && Number(info?.id) === id
  if (!up) return { connected: false, connectTime: 0, bytesSent: 0, bytesReceived: 0, transport: '', suite: '', address: '' }
  const dtls = info.DtlsConnected === true
  const mask = String(info.VPNMask ?? '')
  const address = String(info.VPNAddress ?? '')
  return {
    connected: true,
    connectTime: Number(info.connect_time) || 0,
    bytesSent: Number(info.Stat?.bytesSent) || 0,
    bytesReceived: Number(info.Stat?.bytesReceived) || 0,
    transport: dtls ? 'DTLS' : 'TLS',
    suite: String((dtls ? info.DTLSCipherSuite : info.TLSCipherSuite) ?? ''),
    address: address && prefixOf(mask) !== null ? `${address}/${prefixOf(mask)}` : address,
  }
}

export function useInfoStatus(row) {
  const id = Number(row?.id) || 0
  const status = reactive({
    ...statusFrom(null, 0),
    // Until the first report, trust the session's record of the connected row.
    connected: id > 0 && Number(session.connectinfo?.id) === id,
  })

  function onInfo(info) {
    const next = statusFrom(info, id)
    for (const key of Object.keys(next)) if (status[key] !== next[key]) status[key] = next[key]
  }

  const off = bridge.on('connect.info', onInfo)
  const offError = bridge.on('connect.error', () => onInfo({ id: -1 }))
  onScopeDispose(() => {
    off?.()
    offError?.()
  })

  return { status, onInfo }
}
