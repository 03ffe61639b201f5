// The management server's HTTP client: base address, headers, time-out and
// the answer handling every call goes through before its caller sees it.
import axios from 'axios'
import { serverUrl } from '../bridge/index.js'
import { translate } from '../locales/index.js'
import { session, signOutDisconnected } from '../stores/session.js'
import { kindText } from '../locales/ownLookup.js'
import { KEYS, local } from '../utils/storage.js'
import { showError } from '../utils/notice.js'
import { AnswerError, NetworkError, TimeoutError } from './errors.js'

export { unreachable } from './errors.js'

// Same built-in address as the core's, for a page opened without one.
export const DEFAULT_SERVER_URL = 'https://mgmt.velmo.example'
export const TIMEOUT_MS = 15000

export const http = axios.create({ timeout: TIMEOUT_MS, withCredentials: false })

function trimSlash(url) {
  return url.replace(/\/+$/, '')
}

export function baseUrl() {
  const stored = local.get(KEYS.serverurl, '')
  if (typeof stored === 'string' && stored.trim()) return trimSlash(stored.trim())
  return trimSlash(serverUrl() || DEFAULT_SERVER_URL)
}

// Header values must be Latin-1; a machine name in another script is sent
// percent-encoded rather than making the browser refuse the request.
function headerValue(value) {
  const text = String(value ?? '').replace(/[\r\n]/g, ' ')
  return /^[\x20-\x7e]*$/.test(text) ? text : encodeURIComponent(text)
}

export function requestHeaders() {
  const headers = {
    'Accept-Language': local.get(KEYS.lang, '') || 'zh-CN',
    'Content-Type': 'application/json',
  }
  if (session.token) headers['VELMO-Authorization'] = `Bearer ${session.token}`
  const info = local.get(KEYS.deviceInfo, null)
  if (info && typeof info === 'object') {
    headers['X-VELMO-Version'] = headerValue(info.version)
    headers['X-VELMO-UserIP'] = headerValue(info.user_ip)
    headers['X-VELMO-SN'] = headerValue(info.sn)
  }
  return headers
}

function notice(key) {
  showError(translate(key))
}

async function handleAnswer(response) {
  const body = response.data
  if (response.status === 201 || body?.code === 201) {
    notice('code201Error')
    throw new AnswerError(201)
  }
  if (body?.code === 40101) {
    notice('code40101Error')
    await signOutDisconnected()
    throw new AnswerError(40101)
  }
  // A body that is not an answer (a proxy's page, say) must not pass as one.
  if (!body || typeof body !== 'object' || typeof body.code !== 'number') {
    notice('code201Error')
    throw new AnswerError(201)
  }
  return body
}

async function handleFailure(err) {
  const status = err?.response?.status
  if (status === 403) {
    notice('code403Error')
    return new AnswerError(403)
  }
  if (status === 401) {
    await signOutDisconnected()
    return new AnswerError(401)
  }
  if (err?.code === 'ECONNABORTED' || err?.code === 'ETIMEDOUT') {
    notice('timeOut')
    return new TimeoutError()
  }
  if (err?.request && !err.response) {
    // Refused, reset or no route: the server is not there, which is not a time-out.
    showError(kindText('mgmt_unreachable'))
    return new NetworkError()
  }
  return err
}

export async function post(path, body) {
  let response
  try {
    response = await http.post(`${baseUrl()}${path}`, body, { headers: requestHeaders() })
  } catch (err) {
    throw await handleFailure(err)
  }
  return handleAnswer(response)
}
