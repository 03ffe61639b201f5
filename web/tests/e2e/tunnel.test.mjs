// A signed-in user's day with the tunnel: connect through the lab gateway
// (which checks the management server's token as the password), watch the
// counters move while a ping crosses, read the log, switch the encryption
// display, disconnect; then the gateway drops a tunnel; then sign-out.
import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import { Gateway, PRIVATE_HOST, mgmt, ping, readScenario, shot, waitFor } from './lab.mjs'
import { TOKEN_SCENARIO, closeStack, keepShotOnFailure, startStack } from './stack.mjs'
import { DEMO, answerBox, gatewayRow, gatewayRows, notice, openMenu, signIn, texts, waitRoute } from './app.mjs'
import { OWN_TEXTS } from '../../src/locales/ownTexts.js'

const t = texts('zh-CN')
const LAB_GATEWAY = '实验室网关'
let s
let before0

before(async () => {
  await mgmt.reset()
  before0 = hostNetwork()
  s = await startStack()
})
after(() => closeStack(s))

const step = (name, fn) => test(name, { timeout: 90000 }, () => keepShotOnFailure(s, name.replace(/\W+/g, '-'), fn))

// The namespace's routes and resolver, to compare with after the tunnel.
function hostNetwork() {
  const routes = execFileSync('ip', ['-4', 'route', 'show', 'table', 'all'], { encoding: 'utf8' })
  return { routes, resolv: fs.readFileSync('/etc/resolv.conf', 'utf8') }
}

function tunnels() {
  return execFileSync('ip', ['-o', 'link', 'show'], { encoding: 'utf8' })
    .split('\n')
    .filter((l) => / utun\d+[:@]/.test(l))
}

async function connectRow(name) {
  const row = gatewayRow(s.page, name)
  await row.locator('.gateway-connect').click()
  await row.locator('.gateway-disconnect').waitFor({ timeout: 60000 })
  return row
}

async function bytes(cls) {
  const text = await s.page.locator(`.info-page ${cls}`).textContent()
  const m = /(\d+)\s*byte/.exec(text)
  assert.ok(m, `${cls} reads "${text}"`)
  return Number(m[1])
}

step('the demo account signs in and sees the gateways the server grants it', async () => {
  await signIn(s.page)
  const rows = gatewayRows(s.page)
  await waitFor(async () => (await rows.count()) === 2, { what: 'two gateway rows' })
  await gatewayRow(s.page, LAB_GATEWAY).locator('.gateway-connect').waitFor()
  assert.match(await s.page.locator('.sidebar__account').textContent(), new RegExp(DEMO.account))
})

step('connect: the row turns connected and the details page counts bytes while a ping crosses', async () => {
  const row = await connectRow(LAB_GATEWAY)
  assert.match(await row.getAttribute('class'), /is-connected/)
  await s.page.locator('.gateway-footer').filter({ hasText: t('connected_status1') }).waitFor()
  assert.notDeepEqual(hostNetwork(), before0, 'the tunnel changed neither routes nor DNS')
  // The gateway took the management server's token as the password.
  const logins = s.gateway.events('tunnel_up')
  assert.ok(logins.length >= 1, 'no tunnel at the gateway')
  assert.equal(tunnels().length, 1, 'one tunnel device in the client namespace')
  await shot(s.page, 'zh-CN-network-connected')

  await row.locator('.gateway-info').click()
  await waitRoute(s.page, '/network/info')
  await s.page.locator('.info-status', { hasText: t('connected_status1') }).waitFor()
  const before = await bytes('.info-received')
  assert.ok(await ping(PRIVATE_HOST, { count: 5 }), `ping ${PRIVATE_HOST} through the tunnel`)
  await waitFor(async () => (await bytes('.info-received')) >= before + 5 * 84, {
    limit: 10000,
    what: 'received bytes counting the ping answers',
  })
  assert.ok((await bytes('.info-sent')) > 0)
  assert.equal((await s.page.locator('.info-ssl').textContent()).trim(), t('encrypted_psd'))
  await shot(s.page, 'zh-CN-network-info-connected')
})

step('the log page lists the connect entries', async () => {
  await openMenu(s.page, t('log'))
  await waitRoute(s.page, '/log/index')
  const table = s.page.locator('.log-table')
  const connected = `${t('networkPage')} - ${t('networkConn')} - ${t('networkConnRes')}`
  await table.locator('td', { hasText: connected }).first().waitFor()
  await table.locator('td', { hasText: t('checkConnState') }).first().waitFor()
  await shot(s.page, 'zh-CN-log')
})

step('unticking encryption in the settings is stored, and the details page still says encrypted', async () => {
  await openMenu(s.page, t('setting'))
  await waitRoute(s.page, '/setting/index')
  const box = s.page.locator('.setting-ssl')
  await box.click()
  assert.equal(await answerBox(s.page), t('encryption_ts'))
  await s.page.locator('.setting-save').click()
  await notice(s.page, t('changeSuccess')).waitFor()

  // The tunnel is encrypted whatever the switch says: the page says so.
  await openMenu(s.page, t('network'))
  await gatewayRow(s.page, LAB_GATEWAY).locator('.gateway-info').click()
  await s.page.locator('.info-status', { hasText: t('connected_status1') }).waitFor()
  assert.equal((await s.page.locator('.info-ssl').textContent()).trim(), t('encrypted_psd'))

  // The switch kept its place.
  await openMenu(s.page, t('setting'))
  await s.page.locator('.setting-ssl:not(.is-checked)').waitFor()
  await s.page.locator('.setting-ssl').click()
  await s.page.locator('.setting-save').click()
  await notice(s.page, t('changeSuccess')).first().waitFor()
})

step('disconnect turns the row back to connect and restores routes and DNS', async () => {
  await openMenu(s.page, t('network'))
  const row = gatewayRow(s.page, LAB_GATEWAY)
  await row.locator('.gateway-disconnect').click()
  // 3 s before the core is asked, 500 ms after it answered.
  await row.locator('.gateway-connect:not(.is-loading)').waitFor({ timeout: 20000 })
  await waitFor(() => tunnels().length === 0, { what: 'tunnel device gone' })
  await s.page.locator('.gateway-footer').waitFor({ state: 'detached' })
  assert.doesNotMatch(await row.getAttribute('class'), /is-connected/)
  assert.deepEqual(hostNetwork(), before0, 'routes and resolv.conf as before the connect')
})

step('the gateway dropping the tunnel turns every row back to connect', async () => {
  await s.gateway.stop()
  const scenario = readScenario(TOKEN_SCENARIO)
  // Over TLS only, so the ping's packets are the frames the gateway counts.
  scenario.tunnel = { ...scenario.tunnel, dtls: { offer: false } }
  scenario.data = { ...scenario.data, drop_after_frames: 20 }
  s.gateway = await Gateway.start(scenario)
  try {
    await connectRow(LAB_GATEWAY)
    // Frames across the tunnel until the gateway drops it; bounded.
    for (let i = 0; i < 10 && !s.gateway.events('tunnel_end').length; i++) await ping(PRIVATE_HOST, { count: 5, wait: 1 })
    assert.ok(s.gateway.events('tunnel_end').length, 'the gateway did not drop the tunnel')
    await waitFor(async () => (await s.page.locator('.gateway-disconnect').count()) === 0, {
      limit: 15000,
      what: 'no row offers disconnect',
    })
    assert.equal(await s.page.locator('.gateway-connect').count(), 2)
    assert.equal(await s.page.locator('tr.is-connected').count(), 0)
    await waitFor(() => tunnels().length === 0, { what: 'tunnel device gone after the drop' })
    assert.deepEqual(hostNetwork(), before0, 'routes and resolv.conf as before the connect')
  } finally {
    await s.gateway.stop()
    s.gateway = await Gateway.start(readScenario(TOKEN_SCENARIO))
  }
})

step('a tunnel the gateway refuses says so and leaves the row on connect', async () => {
  await s.gateway.stop()
  const scenario = readScenario(TOKEN_SCENARIO)
  scenario.tunnel = { ...scenario.tunnel, status: 503, reason: 'Service Unavailable' }
  s.gateway = await Gateway.start(scenario)
  try {
    await openMenu(s.page, t('network'))
    const row = gatewayRow(s.page, LAB_GATEWAY)
    await row.locator('.gateway-connect').click()
    await s.page.locator('.failure-notice', { hasText: OWN_TEXTS['zh-CN'].kind_tunnel_refused }).waitFor({ timeout: 60000 })
    await row.locator('.gateway-connect:not(.is-loading)').waitFor()
    assert.equal(await s.page.locator('.gateway-disconnect').count(), 0)
    assert.equal(tunnels().length, 0)
    assert.deepEqual(hostNetwork(), before0, 'routes and resolv.conf as before the connect')
    await openMenu(s.page, t('log'))
    const failed = `${t('networkPage')} - ${t('networkConn')} - ${t('errOperate')} ${t('errReason')}`
    await s.page.locator('.log-table td', { hasText: failed }).first().waitFor()
  } finally {
    await s.gateway.stop()
    s.gateway = await Gateway.start(readScenario(TOKEN_SCENARIO))
  }
})

step('sign-out while connected disconnects and returns to the sign-in page', async () => {
  await openMenu(s.page, t('network'))
  await connectRow(LAB_GATEWAY)
  await openMenu(s.page, t('exit'))
  assert.equal(await answerBox(s.page), t('quitCheck'))
  await waitRoute(s.page, '/login', 30000)
  await waitFor(() => tunnels().length === 0, { what: 'tunnel device gone after sign-out' })
  assert.deepEqual(hostNetwork(), before0, 'routes and resolv.conf as before the connect')
  // Nothing signed in is left to reach.
  await s.page.goto(s.page.url().replace(/#.*/, '#/network/index'))
  await waitRoute(s.page, '/login')
})
