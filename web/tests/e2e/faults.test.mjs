// The management server misbehaving, through its lab fault modes: a call
// that outlasts the page's 15 s time-out, and an expired sign-in (40101)
// reported on whatever page is open.
import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { mgmt } from './lab.mjs'
import { closeStack, keepShotOnFailure, startStack } from './stack.mjs'
import { DEMO, notice, openMenu, refreshPage, signIn, texts, waitRoute } from './app.mjs'

const t = texts('zh-CN')
let s

before(async () => {
  await mgmt.reset()
  s = await startStack()
  await signIn(s.page)
})
after(async () => {
  await mgmt.clearFault().catch(() => {})
  await closeStack(s)
})

const step = (name, fn) => test(name, { timeout: 90000 }, () => keepShotOnFailure(s, name.replace(/\W+/g, '-'), fn))

step('calls carry the token, the machine headers and the language through CORS', async () => {
  const reqs = (await mgmt.requests()).filter((r) => r.path === '/api/velmo/device/' && r.method === 'POST')
  assert.ok(reqs.length >= 1, 'no gateway-list call recorded')
  const h = Object.fromEntries(Object.entries(reqs.at(-1).headers).map(([k, v]) => [k.toLowerCase(), v]))
  assert.match(h['velmo-authorization'], /^Bearer \S+$/)
  assert.ok(h['x-velmo-sn'], 'X-VELMO-SN')
  assert.ok(h['x-velmo-version'], 'X-VELMO-Version')
  assert.equal(h['accept-language'], 'zh-CN')
  assert.equal(h.cookie, undefined)
  const login = (await mgmt.requests()).find((r) => r.path === '/api/velmo/login/' && r.method === 'POST')
  assert.ok(login, 'no sign-in call recorded')
  assert.ok(!JSON.stringify(login).includes(DEMO.password), 'the recorded sign-in holds the password')
})

step('a call outlasting 15 s shows the time-out notice and the network-error view', async () => {
  await mgmt.fault({ mode: 'delay', seconds: 18, count: 1, path: '/api/velmo/device/' })
  const started = Date.now()
  await refreshPage(s.page)
  await notice(s.page, t('timeOut')).waitFor({ timeout: 25000 })
  const waited = Date.now() - started
  // Figures only: the page's clock, not ours, decides the moment.
  console.log(`time-out notice after ${(waited / 1000).toFixed(1)} s`)
  await s.page.locator('.network-error').waitFor()
  // The next try, with the server well again, brings the list back.
  await mgmt.clearFault()
  await s.page.locator('.network-error button').click()
  await s.page.locator('.gateway-connect').first().waitFor()
})

step('40101 on any page signs out with its notice', async () => {
  await openMenu(s.page, t('device_login_device'))
  await waitRoute(s.page, '/device/index')
  await mgmt.fault({ mode: 'code40101', count: 1, path: '/api/velmo/phone_list/' })
  await refreshPage(s.page)
  await notice(s.page, t('code40101Error')).waitFor()
  await waitRoute(s.page, '/login')
  assert.equal(await s.page.evaluate(() => sessionStorage.getItem('korvane.token')), null)
})
