import { flushPromises, mount } from '@vue/test-utils'
import { ElMessage } from 'element-plus'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { http } from '../../src/api/http.js'
import { i18n } from '../../src/locales/index.js'
import { session } from '../../src/stores/session.js'
import StepForm from '../../src/views/login/StepForm.vue'
import StepBind from '../../src/views/login/StepBind.vue'
import { page } from '../../src/views/login/flow.js'
import { mailOk, passwordLengthOk, stripHan, submitBlock } from '../../src/views/login/rules.js'

let requests
let serverAnswer

beforeEach(() => {
  requests = []
  serverAnswer = { code: 20000, msg: 'ok', data: { token: 'tok-9', account: 'demo', real_name: '演示用户' } }
  localStorage.clear()
  sessionStorage.clear()
  session.token = ''
  http.defaults.adapter = async (config) => {
    requests.push({ url: config.url, body: config.data ? JSON.parse(config.data) : undefined })
    return { data: serverAnswer, status: 200, statusText: 'OK', headers: {}, config, request: {} }
  }
  page.load = vi.fn()
})

afterEach(() => {
  ElMessage.closeAll()
  document.body.innerHTML = ''
})

function notices() {
  return [...document.querySelectorAll('.el-message__content')].map((n) => n.textContent)
}

async function form({ mode = 'username', fields = {}, agree = true } = {}) {
  const wrapper = mount(StepForm, { global: { plugins: [i18n] }, attachTo: document.body })
  if (mode !== 'username') await wrapper.find(`[data-mode="${mode}"]`).trigger('click')
  for (const [name, value] of Object.entries(fields)) await wrapper.find(`input[name="${name}"]`).setValue(value)
  if (agree) await wrapper.find('input[name="agree"]').setValue(true)
  return wrapper
}

async function submit(wrapper) {
  await wrapper.find('form').trigger('submit')
  await flushPromises()
}

describe('sign-in rules', () => {
  it.each([
    ['5-character password', 'username', { account: 'demo', password: 'abcde' }, '请输入6-20位密码'],
    ['21-character password', 'username', { account: 'demo', password: 'a'.repeat(21) }, '请输入6-20位密码'],
    ['mail without a domain', 'email', { mail: 'demo@velmo', mailCode: '123456' }, '邮箱格式错误'],
  ])('refuses a %s before any call', async (_name, mode, fields, text) => {
    const wrapper = await form({ mode, fields })
    await submit(wrapper)
    expect(requests).toEqual([])
    expect(wrapper.find('.rule-error').text()).toBe(text)
    wrapper.unmount()
  })

  it.each([
    ['not ticked', 'username', { account: 'demo', password: 'Velmo2026' }, false, '请勾选同意隐私政策和用户许可协议'],
    ['no account', 'username', { password: 'Velmo2026' }, true, '请输入移动办公账号'],
    ['no password', 'username', { account: 'demo' }, true, '请输入密码'],
    ['no mail code', 'email', { mail: 'demo@corp.test' }, true, '请输入邮箱验证码'],
    ['no phone', 'phone', { phoneCode: '1234' }, true, '请输入手机号'],
  ])('tells the user when %s, sending nothing', async (_name, mode, fields, agree, text) => {
    const wrapper = await form({ mode, fields, agree })
    await submit(wrapper)
    expect(requests).toEqual([])
    expect(notices()).toEqual([text])
    wrapper.unmount()
  })

  it('says the network is down before anything else, agreement or not', () => {
    expect(submitBlock({ online: false, agreed: false, mode: 'username', form: {} })).toEqual({ notice: 'network_link' })
  })

  it.each([
    ['张三demo李', 'demo'],
    ['密码Pass文字word', 'Password'],
    ['ＡＢＣ123', 'ＡＢＣ123'],
    ['中', ''],
  ])('strips Chinese characters from %s', (typed, kept) => {
    expect(stripHan(typed)).toBe(kept)
  })

  it('strips them as they are typed into a field', async () => {
    const wrapper = await form({ fields: { account: '演示demo' } })
    const input = wrapper.find('input[name="account"]')
    await flushPromises()
    expect(input.element.value).toBe('demo')
    expect(wrapper.vm.form.account).toBe('demo')
    wrapper.unmount()
  })

  it.each([
    ['abcdef', true],
    ['a'.repeat(20), true],
    ['abcde', false],
    ['a'.repeat(21), false],
  ])('password %s has an allowed length: %s', (pw, ok) => {
    expect(passwordLengthOk(pw)).toBe(ok)
  })

  it.each([
    ['demo@corp.test', true],
    ['first.last+tag@mail.velmo.example', true],
    ['demo@velmo', false],
    ['@corp.test', false],
    ['demo corp@corp.test', false],
  ])('mail %s passes the pattern: %s', (mail, ok) => {
    expect(mailOk(mail)).toBe(ok)
  })
})

describe('signing in', () => {
  it('stores the session and reloads the local root on success', async () => {
    localStorage.setItem('deviceInfo', JSON.stringify({ version: 'macOS 14.5', user_ip: '198.18.1.2', sn: 'C02XYZ', model: 'mac' }))
    const wrapper = await form({ fields: { account: '  demo ', password: 'Velmo2026' } })
    await submit(wrapper)
    expect(requests.map((r) => r.url.replace(/^https?:\/\/[^/]+/, ''))).toEqual(['/api/velmo/login/', '/api/velmo/device_info/'])
    expect(requests[0].body).toEqual({ username: 'demo', password: 'Velmo2026' })
    expect(requests[1].body).toEqual({ version: 'macOS 14.5', user_ip: '198.18.1.2', sn: 'C02XYZ', model: 'mac' })
    expect(JSON.parse(sessionStorage.getItem('korvane.token'))).toBe('tok-9')
    expect(JSON.parse(localStorage.getItem('korvane.name'))).toBe('demo')
    expect(JSON.parse(localStorage.getItem('korvane.username'))).toBe('演示用户')
    expect(JSON.parse(localStorage.getItem('korvane.account'))).toBe('demo')
    expect(page.load).toHaveBeenCalledWith(expect.stringMatching(/^http:\/\/[^#?]+$/))
    wrapper.unmount()
  })

  it("shows the server's refusal and stays on the form", async () => {
    serverAnswer = { code: 10001, msg: '账号或密码错误', data: null }
    const wrapper = await form({ fields: { account: 'demo', password: 'wrong-pass' } })
    await submit(wrapper)
    expect(notices()).toEqual(['账号或密码错误'])
    expect(sessionStorage.getItem('korvane.token')).toBeNull()
    expect(page.load).not.toHaveBeenCalled()
    wrapper.unmount()
  })
})

describe('WeChat binding', () => {
  it('names the typed account when the server knows no such account', async () => {
    serverAnswer = { code: 30001, msg: 'no such account', data: null }
    const wrapper = mount(StepBind, { props: { openid: 'oid-1' }, global: { plugins: [i18n] }, attachTo: document.body })
    await wrapper.find('input[name="account"]').setValue('ghost')
    await wrapper.find('input[name="code"]').setValue('123456')
    await wrapper.find('form').trigger('submit')
    await flushPromises()
    expect(requests.map((r) => r.body)).toEqual([{ openid: 'oid-1', account: 'ghost', code: '123456' }])
    expect(document.body.textContent).toContain('您输入的 ghost 尚未注册移动办公账号,请联系网络管理员开通功能')
    wrapper.unmount()
  })

  it('sends nothing without an openid', async () => {
    const wrapper = mount(StepBind, { global: { plugins: [i18n] }, attachTo: document.body })
    await wrapper.find('input[name="account"]').setValue('demo')
    await wrapper.find('form').trigger('submit')
    await flushPromises()
    expect(requests).toEqual([])
    expect(notices()).toEqual(['获取openid失败'])
    wrapper.unmount()
  })
})

describe('WeChat return', () => {
  async function openWithCode(code) {
    const { createMemoryHistory, createRouter } = await import('vue-router')
    const Login = (await import('../../src/views/login/index.vue')).default
    window.history.replaceState(null, '', `/?code=${code}`)
    const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/login', component: Login }] })
    await router.push('/login')
    const wrapper = mount(Login, { global: { plugins: [i18n, router] }, attachTo: document.body })
    await flushPromises()
    return wrapper
  }

  it.each([
    ['signs in with a known WeChat user', { code: 20000, msg: 'ok', data: { token: 't-wx', account: 'demo', real_name: ' 演示用户 ' } }, null, 't-wx'],
    ['asks to bind an unknown one', { code: 20002, msg: 'bind', data: { openid: 'oid-7' } }, 5, null],
    ['shows a refusal on the form', { code: 40001, msg: 'code used', data: null }, 2, null],
  ])('%s', async (_name, answer, step, token) => {
    serverAnswer = answer
    const wrapper = await openWithCode('wx-code-1')
    expect(requests.map((r) => r.body)).toEqual([{ code: 'wx-code-1' }])
    expect(window.location.search).toBe('') // a reload must not spend the code again
    if (token) {
      expect(JSON.parse(sessionStorage.getItem('korvane.token'))).toBe(token)
      expect(JSON.parse(localStorage.getItem('korvane.name'))).toBe('演示用户')
      expect(page.load).toHaveBeenCalledTimes(1)
    } else {
      expect(wrapper.vm.step).toBe(step)
      expect(page.load).not.toHaveBeenCalled()
    }
    if (step === 5) expect(wrapper.vm.openid).toBe('oid-7')
    wrapper.unmount()
  })

  it('sends nothing while signed in', async () => {
    session.token = 'held'
    const wrapper = await openWithCode('wx-code-2')
    expect(requests).toEqual([])
    wrapper.unmount()
    window.history.replaceState(null, '', '/')
  })
})
