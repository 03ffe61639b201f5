// The page's commands to the core: each sends the message name and payload
// the core's message switch expects, over the bridge's call.
import { describe, expect, it, vi } from 'vitest'
import { CONNECT_TIMEOUT_MS, coreCommands } from '../../src/api/core.js'

const row = { id: 7, ip: '198.18.0.7', connected: 0 }

describe('core commands', () => {
  // [command, its arguments, the call the bridge gets]
  it.each([
    ['settingGet', ['lang'], ['setting.get', { key: 'lang' }]],
    ['settingUpdate', ['closeType', 'hide'], ['setting.update', { key: 'closeType', value: 'hide' }]],
    ['deviceInfo', [], ['deviceInfo']],
    // "connect" waits for the login and the tunnel set-up
    ['connect', [{ ...row, username: 'demo', password: 'tok' }], ['connect', { ...row, username: 'demo', password: 'tok' }, { timeout: CONNECT_TIMEOUT_MS }]],
    ['disconnect', [], ['disconnect']],
    ['disconnect', [row], ['disconnect', row]],
    ['logList', [{ page: 1, pageSize: 10, keyword: '', time: [] }], ['loglist', { page: 1, pageSize: 10, keyword: '', time: [] }]],
    ['logClean', [], ['logclean', {}]],
    ['logAdd', [{ name: 'connected', desc: 'x' }], ['logadd', { name: 'connected', desc: 'x' }]],
    ['tunList', [], ['tunlist', {}]],
    ['minimise', [], ['mini']],
    ['hide', [], ['hide']],
    ['close', [], ['close']],
  ])('%s sends %j', async (name, args, wire) => {
    const send = vi.fn(async () => ({ code: 200, msg: '', data: 'v' }))
    const reply = await coreCommands(send)[name](...args)
    expect(send.mock.calls).toEqual([wire])
    expect(reply).toEqual({ code: 200, msg: '', data: 'v' })
  })
})
