// The sign-in page against the lab management server: the server's refusal
// shown as it says it, an e-mailed code read back from the server, and the
// WeChat simulation both for a bound identity and for one that binds first.
import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { mgmt, mgmtCall, shot, waitFor } from './lab.mjs'
import { closeStack, keepShotOnFailure, reopen, startStack } from './stack.mjs'
import { DEMO, agree, chooseMode, notice, openForm, routeOf, submitPassword, texts, waitRoute } from './app.mjs'

const t = texts('zh-CN')
let s

before(async () => {
  await mgmt.reset()
  s = await startStack()
})
after(() => closeStack(s))

const step = (name, fn) => test(name, { timeout: 90000 }, () => keepShotOnFailure(s, name.replace(/\W+/g, '-'), fn))

// The code the server "sent" to an address, once it has.
async function sentCode(to) {
  return waitFor(async () => (await mgmt.code(to)).code, { limit: 10000, what: `a code sent to ${to}` })
}

async function expectSignedIn(account) {
  await waitRoute(s.page, '/network/index', 20000)
  await s.page.locator('.sidebar__account', { hasText: account }).waitFor()
}

// The WeChat mode's frame shows the server's QR page; its "scan" stands in
// for the phone and loads the page's root with "?code=" in the whole window.
async function scanWechat() {
  await openForm(s.page, t)
  await chooseMode(s.page, 'wechat')
  const frame = s.page.frameLocator('.wechat iframe')
  // Watched from before the click: the page takes "?code=" out of its
  // address as soon as it has read it, so polling the address can miss it.
  const main = s.page.mainFrame()
  const reloaded = s.page.waitForEvent('framenavigated', {
    predicate: (f) => f === main && new URL(f.url()).search.startsWith('?code='),
    timeout: 10000,
  })
  await frame.locator('#scan').click()
  await reloaded
}

step('a wrong password shows the server\'s own message and signs nobody in', async () => {
  const refused = await mgmtCall('/api/velmo/login/', { username: DEMO.account, password: 'not-the-password' }, {
    'Accept-Language': 'zh-CN',
  })
  assert.notEqual(refused.body.code, 20000)
  assert.ok(refused.body.msg)
  // The page has read the bridge token and taken it out of its address.
  await s.page.locator('.step-intro').waitFor()
  assert.doesNotMatch(s.page.url(), /bridge=/)
  await submitPassword(s.page, DEMO.account, 'not-the-password', t)
  await notice(s.page, refused.body.msg).waitFor()
  assert.equal(routeOf(s.page), '/login')
  await shot(s.page, 'zh-CN-login-wrong-password')
  assert.equal(await s.page.evaluate(() => sessionStorage.getItem('korvane.token')), null)
})

step('the e-mailed code signs in', async () => {
  await reopen(s)
  await openForm(s.page, t)
  await chooseMode(s.page, 'email')
  await s.page.locator('input[name="mail"]').fill('demo@corp.test')
  await s.page.locator('.code-button').click()
  const code = await sentCode('demo@corp.test')
  assert.match(code, /^\d{6}$/)
  await s.page.locator('.code-button', { hasText: new RegExp(`${t('retrieve')}\\(\\d+s\\)`) }).waitFor()
  await s.page.locator('input[name="mailCode"]').fill(code)
  await agree(s.page)
  await s.page.locator('.login-form button.submit').click()
  await expectSignedIn(DEMO.account)
})

step('WeChat: a bound identity signs in on its return', async () => {
  await mgmt.chooseWechat('wx-lab-demo')
  await reopen(s)
  await scanWechat()
  await expectSignedIn(DEMO.account)
})

step('WeChat: a new identity binds an account, then signs in by WeChat', async () => {
  await mgmt.chooseWechat('wx-lab-newcomer')
  await reopen(s)
  await scanWechat()
  const bind = s.page.locator('.step-bind')
  await bind.waitFor()
  await shot(s.page, 'zh-CN-login-wechat-binding')
  await bind.locator('input[name="account"]').fill('alice')
  await bind.locator('.code-button').click()
  const code = await sentCode('13800000001')
  await bind.locator('input[name="code"]').fill(code)
  await bind.locator('button.submit').click()
  await s.page.locator('.step-bound').waitFor()
  await shot(s.page, 'zh-CN-login-wechat-bound')
  await s.page.locator('.step-bound button.submit').click()
  await waitRoute(s.page, '/login')

  await scanWechat()
  await expectSignedIn('alice')
})
