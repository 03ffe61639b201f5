import { describe, expect, it } from 'vitest'
import { describe as entry, EVENTS } from '../../src/logbook.js'
import { i18n } from '../../src/locales/index.js'

const t = (lang) => (key) => i18n.global.t(key, {}, { locale: lang })

describe('log entries', () => {
  it.each([
    ['connectStart', '', '', 'connect start', '检查连接状态'],
    ['connected', '', '', 'connected', '网络界面 - 连接Vpn - 操作成功'],
    ['connectErr', '', 'dial timeout', 'connect err', '网络界面 - 连接Vpn - 操作失败 原因:dial timeout'],
    ['disconnected', '', '', 'disconnect', '网络界面 - 断开连接 - 操作成功'],
    ['disconnectErr', '', 'no tunnel', '网络界面', '网络界面 - 断开连接 - 操作失败 - 原因: no tunnel'],
    ['signedIn', 'username', '', '登录界面', '登录界面 - 账号登陆 - 操作成功'],
    ['signedIn', 'email', '', '登录界面', '登录界面 - 邮箱登陆 - 操作成功'],
    ['signedIn', 'phone', '', '登录界面', '登录界面 - 手机号登录 - 操作成功'],
    ['signInErr', 'username', '密码错误', '登录界面', '登录界面 - 账号登陆 - 操作失败 - 原因: 密码错误'],
    ['passwordChanged', '', '', 'changePsdLogined', '修改密码界面 - 修改密码 - 操作成功'],
    ['passwordChangeErr', '', 'old password wrong', 'changePsdLogined', '修改密码界面 - 修改密码 - 操作失败 原因: old password wrong'],
    ['passwordReset', '', '', 'changePsdLogined', '修改密码界面 - 忘记密码 - 操作成功'],
    ['passwordResetErr', '', 'bad code', 'changePsdLogined', '修改密码界面 - 操作失败 - 原因: bad code'],
  ])('%s (%s) in Chinese', (event, mode, message, name, desc) => {
    expect(entry(event, mode, message, t('zh-CN'))).toEqual({ name, desc })
  })

  it('in English, with errOperate shown as its key', () => {
    expect(entry('signInErr', 'email', 'wrong code', t('en-US'))).toEqual({
      name: 'Login interface',
      desc: 'Login interface - Email login - errOperate - Reason: wrong code',
    })
    expect(entry('connected', '', '', t('en-US')).desc).toBe('network interface - Connect to Vpn - Operation successful')
  })

  it('covers every event and refuses an unknown one', () => {
    expect(EVENTS).toHaveLength(12)
    expect(() => entry('nope')).toThrow('unknown log event')
  })
})
