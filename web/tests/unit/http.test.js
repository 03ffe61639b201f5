import { AxiosError } from 'axios'
import { ElMessage } from 'element-plus'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { AnswerError, deviceList, login, NetworkError, privacyPolicy, ServerCallError, TimeoutError } from '../../src/api/index.js'
import { DEFAULT_SERVER_URL, http, unreachable } from '../../src/api/http.js'
import { useServerLoad } from '../../src/composables/serverLoad.js'
import { onSignedOut, session, signIn } from '../../src/stores/session.js'

// The requests axios would have sent, and what the "server" answers.
let sent
let answer

function reply(status, data) {
  return (config) => ({ data, status, statusText: String(status), headers: {}, config, request: {} })
}

beforeEach(() => {
  sent = []
  localStorage.clear()
  sessionStorage.clear()
  session.token = ''
  http.defaults.adapter = async (config) => {
    sent.push(config)
    const result = answer(config)
    if (result instanceof Error) throw result
    if (result.status >= 300) throw new AxiosError(`status ${result.status}`, 'ERR_BAD_RESPONSE', config, {}, result)
    return result
  }
})

afterEach(() => {
  ElMessage.closeAll()
  document.body.innerHTML = ''
})

function notices() {
  return [...document.querySelectorAll('.el-message__content')].map((n) => n.textContent)
}

describe('answer handling', () => {
  const timeout = (config) => new AxiosError('timeout of 15000ms exceeded', 'ECONNABORTED', config, {})
  const refused = (config) => new AxiosError('Network Error', 'ERR_NETWORK', config, {})

  // [case, server, answer or error message, notice, signs out, error class]
  it.each([
    ['success', reply(200, { code: 20000, msg: 'ok', data: [] }), { code: 20000, msg: 'ok', data: [] }, null, false],
    ['refusal goes to the caller', reply(200, { code: 10001, msg: '密码错误', data: null }), { code: 10001, msg: '密码错误', data: null }, null, false],
    ['code 201', reply(200, { code: 201, msg: 'x' }), '201', '未知错误，请联系网络管理员', false, AnswerError],
    ['HTTP status 201', reply(201, { code: 20000 }), '201', '未知错误，请联系网络管理员', false, AnswerError],
    ['code 40101', reply(200, { code: 40101, msg: 'expired' }), '40101', '登录认证超时', true, AnswerError],
    ['HTTP 403', reply(403, {}), '403', '已禁止', false, AnswerError],
    ['HTTP 401', reply(401, {}), '401', null, true, AnswerError],
    ['time-out', timeout, 'timeout', '请求超时，请检查网络后重试', false, TimeoutError],
    // A server that refuses the connection is not a time-out (nor an empty list).
    ['no answer at all', refused, 'net work err', '无法连接到管理服务器，请检查网络或服务器地址', false, NetworkError],
    ['not an answer (a proxy page)', reply(200, '<html>'), '201', '未知错误，请联系网络管理员', false, AnswerError],
  ])('%s', async (_name, server, want, notice, signsOut, kind) => {
    answer = server
    signIn({ token: 'tok-1', account: 'demo', name: 'demo', username: 'Demo' })
    const left = vi.fn()
    onSignedOut(left)
    const outcome = await deviceList().then(
      (v) => v,
      (e) => e,
    )
    if (typeof want === 'string') {
      expect(outcome).toBeInstanceOf(Error)
      expect(outcome.message).toBe(want)
      expect(outcome).toBeInstanceOf(kind)
      expect(outcome).toBeInstanceOf(ServerCallError)
      expect(unreachable(outcome)).toBe(want === 'timeout' || want === 'net work err')
    } else {
      expect(outcome).toEqual(want)
    }
    expect(notices()).toEqual(notice ? [notice] : [])
    expect(session.token).toBe(signsOut ? '' : 'tok-1')
    expect(sessionStorage.getItem('korvane.token')).toBe(signsOut ? null : '"tok-1"')
    expect(left).toHaveBeenCalledTimes(signsOut ? 1 : 0)
  })

  it('passes any other failure on unchanged', async () => {
    answer = reply(500, { detail: 'boom' })
    const err = await deviceList().catch((e) => e)
    expect(err).toBeInstanceOf(AxiosError)
    expect(err).not.toBeInstanceOf(ServerCallError)
    expect(err.response.status).toBe(500)
    expect(notices()).toEqual([])
  })
})

describe('requests', () => {
  beforeEach(() => {
    answer = reply(200, { code: 20000, msg: 'ok', data: null })
  })

  it('sends no token or machine headers before sign-in, all of them after', async () => {
    await login({ username: 'demo', password: 'Velmo2026' })
    const before = sent[0]
    expect(before.method).toBe('post')
    expect(before.url).toBe(`${DEFAULT_SERVER_URL}/api/velmo/login/`)
    expect(JSON.parse(before.data)).toEqual({ username: 'demo', password: 'Velmo2026' })
    expect(before.timeout).toBe(15000)
    expect(before.withCredentials).toBe(false)
    expect(before.headers['Accept-Language']).toBe('zh-CN')
    expect(before.headers['Content-Type']).toBe('application/json')
    for (const name of ['VELMO-Authorization', 'X-VELMO-Version', 'X-VELMO-UserIP', 'X-VELMO-SN']) {
      expect(before.headers[name]).toBeUndefined()
    }

    localStorage.setItem('deviceInfo', JSON.stringify({ version: 'macOS 14.5', user_ip: '198.18.1.2', sn: 'C02XYZ', model: 'mac' }))
    localStorage.setItem('lang', JSON.stringify('en-US'))
    signIn({ token: 'tok-2', account: 'demo', name: 'demo', username: 'Demo' })
    await privacyPolicy()
    const after = sent[1].headers
    expect(after['VELMO-Authorization']).toBe('Bearer tok-2')
    expect(after['X-VELMO-Version']).toBe('macOS 14.5')
    expect(after['X-VELMO-UserIP']).toBe('198.18.1.2')
    expect(after['X-VELMO-SN']).toBe('C02XYZ')
    expect(after['Accept-Language']).toBe('en-US')
  })

  it('goes to the stored server address when one is set', async () => {
    localStorage.setItem('serverurl', JSON.stringify('https://198.18.2.2:8443/'))
    await deviceList()
    expect(sent[0].url).toBe('https://198.18.2.2:8443/api/velmo/device/')
  })
})

describe('a page fetch', () => {
  // [case, server, rows taken, notices, network-error view, its kind]
  it.each([
    ['an answer', reply(200, { code: 20000, msg: 'ok', data: [1, 2] }), [1, 2], [], false, ''],
    ['a refusal tells its msg', reply(200, { code: 10003, msg: '无权限', data: null }), null, ['无权限'], false, ''],
    ['a time-out shows the view', (c) => new AxiosError('timeout', 'ECONNABORTED', c, {}), null, ['请求超时，请检查网络后重试'], true, 'timeout'],
    ['no server shows the view', (c) => new AxiosError('Network Error', 'ERR_NETWORK', c, {}), null, ['无法连接到管理服务器，请检查网络或服务器地址'], true, 'mgmt_unreachable'],
    // told once, by the client; the list just stays as it was
    ['a 403 is no network error', reply(403, {}), null, ['已禁止'], false, ''],
  ])('%s', async (_name, server, rows, shown, view, kind) => {
    answer = server
    let taken = null
    const page = useServerLoad(deviceList, (data) => (taken = data))
    const done = page.load()
    expect(page.loading.value).toBe(true)
    await done
    expect(page.loading.value).toBe(false)
    expect(taken).toEqual(rows)
    expect(notices()).toEqual(shown)
    expect(page.timedOut.value).toBe(view)
    expect(page.failKind.value).toBe(kind)
  })

  it('leaves the network-error view on the next answer', async () => {
    answer = (c) => new AxiosError('timeout', 'ECONNABORTED', c, {})
    const page = useServerLoad(deviceList, () => {})
    await page.load()
    expect(page.timedOut.value).toBe(true)
    answer = reply(200, { code: 20000, msg: 'ok', data: [] })
    await page.load()
    expect(page.timedOut.value).toBe(false)
  })
})
