// @vitest-environment jsdom
// The dictionaries: their keys and order, the texts other parts of the
// system rely on word for word, and how lookups behave in each language.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import zhCN from '../../src/locales/zh-CN.js'
import enUS from '../../src/locales/en-US.js'

const KEYS = [
  'logo', 'mlogo', 'onlylogo', 'blogo', 'forgetPassword', 'tips', 'and', 'argee', 'title',
  'subtitle', 'subtitle1', 'subtitle2', 'login', 'reg_connect_admin', 'update_ip', 'ori_ip',
  'reset_ip', 'save', 'please_account', 'please_emailaccount', 'please_phoneaccount',
  'account_err', 'please_msg_code', 'code', 'agree_license_1', 'agree_license_2',
  'agree_license_3', 'orther_login', 'please_success_account', 'code_err', 'please_re_code',
  'please_agree_license', 'please_app_scn', 'please_pwd', 'pwd_format_err', 'forget_pwd',
  'please_email', 'email_err', 'please_email_code', 'privacy', 'close', 'user_license',
  'reset_pwd', 'please_new_pwd', 'please_re_pwd', 'please_code', 'second_pwd_err', 'bind_account',
  'bind_note', 'bind_login', 'no_reg', 'isee', 'bind', 'bind_success', 'gohome', 'network',
  'network_name', 'network_addr', 'network_ip', 'network_status', 'action', 'online', 'offline',
  'connect', 'connecting', 'disconnect', 'disconnected', 'info', 'connect_now',
  'disconnect_and_new', 'confirm', 'network_info', 'cert', 'connect_info', 'connect_status',
  'connect_time', 'ssl', 'besend', 'received', 'log', 'log_date', 'log_info', 'log_clear_confrim',
  'setting', 'setting_ssl', 'setting_ssl_close_confim', 'setting_v_port', 'setting_vpn_connect',
  'setting_lang', 'setting_close_ssl', 'cancel', 'upgrade', 'upgrade_now_new', 'upgrade_find',
  'upgrade_content', 'upgrade_check', 'device_login_device', 'device_auth_device', 'device_type',
  'device_name', 'device_info', 'system', 'device_sn', 'device_del', 'device_del_success',
  'device_del_err', 'device_tips', 'device_auth', 'qrcode_scan_tips', 'qrcode_scan', 'chpwd_pwd',
  'chpwd_repsd', 'chpwd_old_pwd', 'exit', 'exit_confirm', 'feedback', 'feedback_type',
  'feedback_type_1', 'feedback_type_2', 'feedback_type_3', 'feedback_content', 'feedback_pic',
  'feedback_pic_type', 'feedback_thx', 'submit', 'reset', 'prompt', 'no_save', 'no_data',
  'no_data_refresh', 'network_err', 'network_link', 'loading', 'connected', 'connected_time',
  'connected_facility', 'connected_status', 'connected_status1', 'connected_status2',
  'connected_status3', 'disconnect_prompt', 'recently', 'log_ts', 'encryption_ts', 'account',
  'isverified', 'feedbackTitle', 'inputText', 'saveBtn', 'forgetBtn', 'encrypted_psd',
  'unencrypted_psd', 'exitInfo', 'exitTitle', 'exitConfirm', 'exitCancel', 'exitCallBackSuccess',
  'exitCallBackError', 'reaccount', 'newpwd', 'renewpwd', 'recode', 'quitCheck', 'quitCheckTitle',
  'quitCheckTitleConfirm', 'quitCheckTitleCancel', 'quitCheckTitleResSuccess',
  'quitCheckTitleResCancel', 'code201Error', 'code40101Error', 'code403Error', 'timeOut',
  'changeSuccess', 'changeError', 'deleteConfirmation', 'deleteConfirmationTitle',
  'deleteConfirmationYes', 'deleteConfirmationNo', 'deleteConfirmationError',
  'deleteConfirmationCancel', 'submitSuccess', 'userAbsent', 'tunnel401', 'networkRes',
  'userNameNull', 'psdNull', 'emailNull', 'emailCodeNull', 'phoneNull', 'phoneCodeNull',
  'errorSubmit', 'savechangepsd', 'retrieve', 'chpwd_new_psd', 'chpwd_new_repsd', 'repsdcode',
  'changePassWord', 'passwordLess', 'codeIsNull', 'resetpsd', 'okemail', 'connect20001',
  'userexpire', 'passwordInfo', 'pleaseInputAccount', 'reLoginAccount', 'reLoginPassword',
  'reLoginRePassword', 'rePsdAgain', 'reLoginCode', 'connectErr', 'codeShouldNotNull',
  'closeRemind', 'dontRemid', 'saveConfirm', 'saveTray', 'closeSystem', 'master',
  '401 Cookie is not acceptable', '401 Authentication failed', 'pwd_different', 'errReason',
  'errConn', 'checkConnState', 'networkPage', 'networkConn', 'networkDisConn', 'networkConnRes',
  'errOperate', 'userUse', 'userForgetPsd', 'userChangePsd', 'wechatLogin', 'deviceEmpower',
  'userLoginBy', 'userLoginByaccount', 'userLoginByEmail', 'userLoginByPhone', 'binding_acc',
  'bindAndlogin', 'zhu', 'bindfoot', 'bindtitle', 'bindinputone', 'bindinputtwo', 'iknow',
  'bindSuccess', 'bindLogin', 'bindingaccount', 'plasecheck', 'jumpload', 'periodTime',
  'serverErr',
]

// Keys with no English text: an English lookup shows the key itself.
const NO_ENGLISH = ['errConn', 'errOperate']

// [key, Chinese, English or null when absent]
const FIXED_TEXTS = [
  ['title', '第三代云端办公平台', 'Velmo Mobile Office'],
  ['subtitle', 'Velmo移动办公采用第三代智能网络', 'Velmo mobile office adopts the third-generation intelligent network'],
  ['reg_connect_admin', '请联系网络管理员开通账号，移动办公账号暂不支持自主注册', 'Please contact the network administrator to open an account. Mobile office accounts currently do not support self registration'],
  ['please_agree_license', '请勾选同意隐私政策和用户许可协议', 'Please tick \'Agree to Privacy Policy and User License Agreement\''],
  ['network_link', '网络不给力，请检查你的网络是否连接', 'The network is not awesome, please check whether your network is connected'],
  ['passwordInfo', '请输入6-20位密码', 'Please enter a 6-20 digit password'],
  ['pwd_format_err', '请输入6-20位密码', 'Please enter a password of 6-20 digits'],
  ['pwd_different', '两次输入的密码不一致', 'Entered passwords differ'],
  ['userNameNull', '请输入移动办公账号', 'Please enter your account number'],
  ['psdNull', '请输入密码', 'Please enter password'],
  ['emailNull', '请输入邮箱', 'Please enter your email address'],
  ['emailCodeNull', '请输入邮箱验证码', 'Please enter the email verification code'],
  ['phoneNull', '请输入手机号', 'Please enter the email verification code and phone number'],
  ['phoneCodeNull', '请输入手机验证码', 'Please enter the mobile verification code'],
  ['email_err', '邮箱格式错误', 'Email format error'],
  ['code', '获取验证码', 'Obtain venification code'],
  ['retrieve', '重新获取', 'retrieve'],
  ['please_app_scn', '请使用微信扫描二维码安全登录', 'Please use WeChat to scan the QR code for secure login'],
  ['jumpload', '加载中请稍后...', 'Loading, please wait a moment...'],
  ['bindinputone', '您输入的', 'The one you entered'],
  ['bindinputtwo', '尚未注册移动办公账号,请联系网络管理员开通功能', 'You have not registered a mobile office account yet. Please contact your network administrator to activate the function'],
  ['bindSuccess', '账号绑定成功', 'Account binding successful'],
  ['submitSuccess', '提交成功', 'Submitted successfully'],
  ['ori_ip', '原服务器IP地址配置', 'Original server IP address configuration'],
  ['reset_ip', '重置服务器IP地址', 'Reset Server IP Address'],
  ['quitCheck', '退出将断开移动办公网络，确认退出吗?', 'Exiting will disconnect the mobile office network. Are you sure you want to exit?'],
  ['network_name', '设备名称', 'Device Name'],
  ['network_addr', '安装地址', 'Installation address'],
  ['network_ip', '设备IP', 'Device IP'],
  ['network_status', '设备状态', 'Device status'],
  ['online', '在线', 'On line'],
  ['offline', '离线', 'Off-line'],
  ['connect', '连接', 'Connect'],
  ['disconnect', '断开', 'Disconnect'],
  ['info', '详情', 'Details'],
  ['recently', '最近访问', 'Recently visited'],
  ['disconnect_prompt', '当前已连接设备 xxx.xxx.x.xxx 请先断开此设备的连接再连接其它设备', 'The device is currently connected xxx.xxx.x.xxx Please disconnect this device before connecting to other devices'],
  ['serverErr', '服务器异常', 'Server exception'],
  ['connected_status1', '已连接', 'Connected'],
  ['connected_status2', '已断开', 'Disconnected'],
  ['connected_status3', '链接中', 'linking'],
  ['cert', '证书', 'certificate'],
  ['isverified', '已验证', 'verified'],
  ['ssl', '加密传输', 'Encrypted transmission'],
  ['encrypted_psd', '已加密', 'encrypted'],
  ['unencrypted_psd', '未加密', 'unencrypted'],
  ['besend', '已发送', 'Has been sent'],
  ['received', '已接收', 'Received'],
  ['log_ts', '确定清空所有的日志吗？数据不可恢复，请谨慎操作', 'Are you sure to clear all the logs? Data cannot be recovered. Exercise caution when performing this operation'],
  ['setting_ssl', '数据加密传输', 'Data encryption transmission'],
  ['setting_ssl_close_confim', '数据加密传输默认开启，如需关闭，请谨慎操作', 'Data encryption transmission is enabled by default. If it needs to be disabled, please operate with caution'],
  ['encryption_ts', '确定关闭数据加密传输吗？', 'Are you sure to turn off encrypted data transmission?'],
  ['setting_v_port', '本地虚拟接口', 'Local Virtual Interface'],
  ['setting_vpn_connect', '绝大部分情况下保持默认设置即可，请谨慎操作，否则可能会导致VPN无法连接', 'In most cases, keeping the default settings is sufficient. Please operate with caution, otherwise it may cause VPN connectivity to fail'],
  ['changeSuccess', '修改成功', 'Modified successfully'],
  ['closeRemind', '关闭提醒', 'Turn off reminders'],
  ['saveTray', '最小化到系统托盘', 'Minimize to tray'],
  ['closeSystem', '退出程序', 'Exit program'],
  ['master', '主设备', 'Master'],
  ['device_tips', '提示：避免他人盗用你的网络，您的移动办公账号授权在以下设备中登录。若设备丢失，请联系网络管理员初始化数据。', 'Tip: To avoid others stealing your network, your mobile office account is authorized to log in on the following devices. If the device is lost, please contact the network administrator to initialize the data.'],
  ['deleteConfirmation', '执行删除, 是否继续?', 'Execute deletion, do you want to continue?'],
  ['device_del_success', '删除成功', 'Delete successful'],
  ['device_del_err', '删除失败', 'Delete failed'],
  ['qrcode_scan_tips', '新设备使用移动办公，需进行设备授权。请使用原设备扫一扫<br>功能，扫码为新设备进行授权', 'New devices that use mobile office require device authorization. Please use the original device scan \n function to scan the code for authorization of the new device'],
  ['changePassWord', '您两次输入的新密码不一致，请重新输入。', 'The new passwords you entered twice do not match. Please re-enter them. '],
  ['code201Error', '未知错误，请联系网络管理员', 'Unknown error, please contact your network administrator'],
  ['code40101Error', '登录认证超时', 'Login authentication timeout'],
  ['code403Error', '已禁止', 'Forbidden'],
  ['timeOut', '请求超时，请检查网络后重试', 'Request timed out, please check the network and try again'],
  ['network_err', '哎呀！网络出问题了', 'Oh dear! There\'s a problem with the network'],
  ['no_data', '当前暂无内容', 'There is currently no content available'],
  ['checkConnState', '检查连接状态', 'Check connection status'],
  ['networkPage', '网络界面', 'network interface'],
  ['networkConn', '连接Vpn', 'Connect to Vpn'],
  ['networkDisConn', '断开连接', 'Disconnect'],
  ['networkConnRes', '操作成功', 'Operation successful'],
  ['errOperate', '操作失败', null],
  ['errReason', '原因:', 'Reason:'],
  ['userLoginBy', '登录界面', 'Login interface'],
  ['userLoginByaccount', '账号登陆', 'Account login'],
  ['userLoginByEmail', '邮箱登陆', 'Email login'],
  ['userLoginByPhone', '手机号登录', 'Login with phone number'],
  ['userUse', '修改密码界面', 'Password modification interface'],
  ['userChangePsd', '修改密码', 'Change password'],
  ['userForgetPsd', '忘记密码', 'forgot password'],
]

const CJK = /[\u4e00-\u9fa5]/

async function freshLocales(storedLang) {
  vi.resetModules()
  localStorage.clear()
  if (storedLang !== undefined) localStorage.setItem('lang', storedLang)
  return import('../../src/locales/index.js')
}

describe('dictionaries', () => {
  it('zh-CN holds the 253 keys in order', () => {
    expect(KEYS).toHaveLength(253)
    expect(Object.keys(zhCN)).toEqual(KEYS)
  })

  it('en-US holds the same keys in order except the two without English', () => {
    expect(Object.keys(enUS)).toEqual(KEYS.filter((k) => !NO_ENGLISH.includes(k)))
  })

  it('the fixed texts are carried word for word in both languages', () => {
    const wrong = FIXED_TEXTS.filter(([key, zh, en]) =>
      zhCN[key] !== zh || (en === null ? Object.hasOwn(enUS, key) : enUS[key] !== en),
    )
    expect(wrong).toEqual([])
  })

  it.each([
    ['zh-CN', zhCN],
    ['en-US', enUS],
  ])('%s has a non-empty text for every key', (_, dict) => {
    for (const [key, text] of Object.entries(dict)) {
      expect(typeof text, key).toBe('string')
      expect(text.trim(), key).not.toBe('')
    }
  })

  it('English texts hold no Chinese characters', () => {
    const chinese = Object.entries(enUS).filter(([, text]) => CJK.test(text))
    expect(chinese).toEqual([])
  })

  it('the texts the page builds messages from keep their placeholders', () => {
    for (const dict of [zhCN, enUS]) expect(dict.disconnect_prompt).toContain('xxx.xxx.x.xxx')
  })
})

describe('lookups', () => {
  let warn
  beforeEach(() => {
    warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
  })
  afterEach(() => {
    // a missing key is an expected case, never a console complaint
    expect(warn).not.toHaveBeenCalled()
    warn.mockRestore()
  })

  it.each([
    [undefined, 'zh-CN'],
    ['"en-US"', 'en-US'],
    ['"zh-CN"', 'zh-CN'],
    ['en-US', 'en-US'],
    ['"fr-FR"', 'zh-CN'],
    ['{broken', 'zh-CN'],
  ])('stored lang %s starts in %s', async (stored, expected) => {
    const { i18n } = await freshLocales(stored)
    expect(i18n.global.locale.value).toBe(expected)
    expect(document.documentElement.lang).toBe(expected)
    expect(i18n.global.t('connect')).toBe(expected === 'zh-CN' ? '连接' : 'Connect')
  })

  it('every text comes out of a lookup exactly as written, in both languages', async () => {
    const { i18n, setI18nLanguage } = await freshLocales()
    for (const [lang, dict] of [
      ['zh-CN', zhCN],
      ['en-US', enUS],
    ]) {
      setI18nLanguage(lang)
      for (const [key, text] of Object.entries(dict)) expect(i18n.global.t(key), key).toBe(text)
    }
  })

  it.each([
    ['en-US', 'errOperate', 'errOperate'],
    ['en-US', 'errConn', 'errConn'],
    ['zh-CN', 'errOperate', '操作失败'],
    ['en-US', 'no_such_key', 'no_such_key'],
    ['zh-CN', 'no_such_key', 'no_such_key'],
    // server messages are looked up as keys; special characters stay put
    ['en-US', 'Error {code} @:login | again $1', 'Error {code} @:login | again $1'],
  ])('in %s %s shows %s', async (lang, key, shown) => {
    const { i18n, setI18nLanguage } = await freshLocales()
    setI18nLanguage(lang)
    expect(i18n.global.t(key)).toBe(shown)
  })

  it.each([
    ['braces', 'Total {n} items'],
    ['linked key', 'mail me @:login or @.lower:login'],
    ['plural bar', 'one | two | three'],
    ['dollar and quotes', "cost $5 {'x'} \\{"],
  ])('a text with %s is not interpreted', async (_, text) => {
    const { i18n, plainMessages } = await freshLocales()
    i18n.global.mergeLocaleMessage('zh-CN', plainMessages({ specialText: text }))
    expect(i18n.global.t('specialText')).toBe(text)
    expect(i18n.global.te('specialText')).toBe(true)
  })

  it('switching the language changes later lookups and the page attribute', async () => {
    const { i18n, setI18nLanguage } = await freshLocales()
    expect(setI18nLanguage('en-US')).toBe('en-US')
    expect(i18n.global.t('serverErr')).toBe('Server exception')
    expect(document.documentElement.lang).toBe('en-US')
    expect(setI18nLanguage('xx')).toBe('zh-CN')
    expect(i18n.global.t('serverErr')).toBe('服务器异常')
    expect(document.documentElement.lang).toBe('zh-CN')
  })

  it.each([
    ['zh-CN', 'zh-cn', '确定'],
    ['en-US', 'en', 'OK'],
  ])('%s uses the component library locale %s', async (lang, name, confirm) => {
    const { elementLocale } = await freshLocales()
    const locale = elementLocale(lang)
    expect(locale.name).toBe(name)
    expect(locale.el.messagebox.confirm).toBe(confirm)
  })
})
