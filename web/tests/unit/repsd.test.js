// The reset-password page: the form rules stop a bad password before any
// call; a good one is sent for the signed-in account.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createMemoryHistory, createRouter } from 'vue-router'
import ElementPlus, { ElFormItem } from 'element-plus'

vi.mock('../../src/api/index.js', () => ({ resetPassword: vi.fn(), resetPasswordCheck: vi.fn() }))
vi.mock('../../src/logbook.js', () => ({ writeLog: vi.fn(), describe: vi.fn() }))

import { resetPassword, resetPasswordCheck } from '../../src/api/index.js'
import { writeLog } from '../../src/logbook.js'
import { session } from '../../src/stores/session.js'
import { i18n } from '../../src/locales/index.js'
import Repsd from '../../src/views/chpwd/repsd.vue'

async function mountPage() {
  const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/:p(.*)*', component: { template: '<div/>' } }] })
  const wrapper = mount(Repsd, { global: { plugins: [ElementPlus, i18n, router] }, attachTo: document.body })
  await flushPromises()
  return wrapper
}

async function submit(w, password, repeat = password) {
  await w.find('.repsd-new input').setValue(password)
  await w.find('.repsd-repeat input').setValue(repeat)
  await w.find('.repsd-code input').setValue('246810')
  await w.find('.repsd-save').trigger('click')
  await flushPromises()
}

beforeEach(() => {
  i18n.global.locale.value = 'zh-CN'
  session.account = 'demo'
  resetPassword.mockResolvedValue({ code: 20000, msg: 'ok', data: null })
  resetPasswordCheck.mockResolvedValue({ code: 20000, msg: 'ok', data: null })
})
afterEach(() => {
  vi.clearAllMocks()
  document.body.innerHTML = ''
})

describe('reset password', () => {
  it.each([
    ['5 characters', 'a'.repeat(5), undefined, '密码长度为6-20位'],
    ['21 characters', 'a'.repeat(21), undefined, '密码长度为6-20位'],
    ['copies that differ', 'abcdef1', 'abcdef2', '您两次输入的新密码不一致，请重新输入。'],
  ])('refuses %s before any call', async (_name, password, repeat, message) => {
    const w = await mountPage()
    await submit(w, password, repeat)
    expect(resetPassword).not.toHaveBeenCalled()
    // the item's state is set at once; its text appears after a transition
    const failing = w.findAllComponents(ElFormItem).map((item) => item.vm.$.exposed).filter((item) => item.validateState.value === 'error')
    expect(failing.map((item) => item.validateMessage.value)).toEqual([message])
  })

  it.each([
    ['6 characters', 'a'.repeat(6)],
    ['20 characters', 'a'.repeat(20)],
  ])('sends %s for the session account', async (_name, password) => {
    const w = await mountPage()
    await submit(w, password)
    expect(resetPassword).toHaveBeenCalledWith({ account: 'demo', code: '246810', password })
    expect(writeLog).toHaveBeenCalledWith('passwordReset')
  })

  it('asks the reset code for the session account and counts down', async () => {
    const w = await mountPage()
    await w.find('.repsd-send').trigger('click')
    await flushPromises()
    expect(resetPasswordCheck).toHaveBeenCalledWith({ account: 'demo' })
    expect(w.find('.repsd-send').text()).toBe('重新获取(60s)')
  })
})
