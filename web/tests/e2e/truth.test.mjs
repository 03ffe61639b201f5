// The window tells the truth about the tunnel: an expired sign-in takes the
// tunnel down before the sign-in page shows, a gateway that dies is named in
// a notice and in the log, a connect to a gateway that never answers can be
// cancelled from its row, failures read in the user's language with the
// core's own words one click away, the details page shows how the tunnel is
// carried, and the settings page changes what the close button does.
import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { Gateway, PRIVATE_HOST, mgmt, ping, readScenario, shot, waitFor } from './lab.mjs'
import { TOKEN_SCENARIO, closeStack, keepShotOnFailure, reopen, startStack } from './stack.mjs'
import { answerBox, gatewayRow, notice, openMenu, refreshPage, signIn, texts, waitRoute } from './app.mjs'
import { OWN_TEXTS } from '../../src/locales/ownTexts.js'

const LAB_GATEWAY = '实验室网关'
const SPARE_GATEWAY = '备用网关' // 198.18.2.99: nothing there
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

const step = (name, fn) => test(name, { timeout: 120000 }, () => keepShotOnFailure(s, name.replace(/\W+/g, '-'), fn))

// The page's own texts: the dictionaries' and ours beside them.
function say(lang) {
  const t = texts(lang)
  const own = (key, params = {}) => OWN_TEXTS[lang][key].replace(/\{(\w+)\}/g, (_, k) => params[k])
  const kind = {
    gateway_unreachable: own('kind_gateway_unreachable'),
    login_refused: t('401 Authentication failed'),
    tunnel_refused: own('kind_tunnel_refused'),
    cert_untrusted: own('kind_cert_untrusted'),
    timeout: t('timeOut'),
    mgmt_unreachable: own('kind_mgmt_unreachable'),
    other: t('serverErr'),
  }
  return { t, own, kind }
}

function tunnels() {
  return execFileSync('ip', ['-o', 'link', 'show'], { encoding: 'utf8' })
    .split('\n')
    .filter((l) => / utun\d+[:@]/.test(l))
}

async function swapGateway(change) {
  await s.gateway.stop()
  const scenario = readScenario(TOKEN_SCENARIO)
  change?.(scenario)
  s.gateway = await Gateway.start(scenario)
}

async function connectRow(name) {
  await openMenu(s.page, texts(s.lang ?? 'zh-CN')('network'))
  const row = gatewayRow(s.page, name)
  await row.locator('.gateway-connect').click()
  await row.locator('.gateway-disconnect').waitFor({ timeout: 60000 })
  return row
}

async function setLanguage(lang) {
  const label = lang === 'zh-CN' ? '简体中文' : 'English'
  await openMenu(s.page, texts(s.lang ?? 'zh-CN')('setting'))
  await waitRoute(s.page, '/setting/index')
  await s.page.locator('.setting-lang').click()
  await s.page.locator('.el-select-dropdown__item', { hasText: label }).click()
  await s.page.locator('.setting-save').click()
  await notice(s.page, texts(lang)('changeSuccess')).waitFor()
  s.lang = lang
  await s.page.locator('.el-message').first().waitFor({ state: 'detached', timeout: 10000 })
}

async function closeNotices() {
  for (const close of await s.page.locator('.el-notification__closeBtn').all()) await close.click().catch(() => {})
  await s.page.locator('.el-notification').first().waitFor({ state: 'detached', timeout: 5000 }).catch(() => {})
}

async function gatewayDies(lang) {
  const { t, own, kind } = say(lang)
  await connectRow(LAB_GATEWAY)
  // SIGKILL: no goodbye from the gateway, its sockets just close.
  s.gateway.proc.kill('SIGKILL')
  await s.gateway.stop()
  const shown = s.page.locator('.tunnel-ended-notice')
  await shown.waitFor({ timeout: 15000 })
  const text = own('tunnel_ended', { gateway: LAB_GATEWAY, why: kind.gateway_unreachable })
  assert.equal((await shown.locator('.error-details__text').textContent()).trim(), text)
  assert.equal((await shown.locator('.el-notification__title').textContent()).trim(), own('tunnel_ended_title'))
  // The core's own words behind the details line.
  await shown.locator('summary').click()
  const raw = (await shown.locator('.error-details__raw').textContent()).trim()
  assert.ok(raw.length > 0, 'no raw reason behind the details line')
  await shot(s.page, `${lang}-tunnel-ended`)
  await s.page.locator('.gateway-connect').first().waitFor()
  assert.equal(await s.page.locator('.gateway-disconnect').count(), 0)
  await waitFor(() => tunnels().length === 0, { what: 'tunnel device gone' })

  await closeNotices()
  await openMenu(s.page, t('log'))
  await waitRoute(s.page, '/log/index')
  const entry = `${t('networkPage')} - ${t('networkDisConn')} - ${text}`
  await s.page.locator('.log-table td', { hasText: entry }).first().waitFor()
  await shot(s.page, `${lang}-log-tunnel-ended`)
  s.gateway = await Gateway.start(readScenario(TOKEN_SCENARIO))
}

async function cancelConnect(lang) {
  const { t } = say(lang)
  // The tunnel request is answered by header lines that never end.
  await swapGateway((sc) => {
    sc.tunnel = {
      ...sc.tunnel,
      answer: { status: 200, reason: 'OK', headers: [], head: true, tail: { piece: 'X-Wait: 1\r\n', every_ms: 500, seconds: 90 } },
    }
  })
  try {
    await openMenu(s.page, t('network'))
    const row = gatewayRow(s.page, LAB_GATEWAY)
    await row.locator('.gateway-connect').click()
    const cancel = row.locator('.gateway-cancel')
    await cancel.waitFor()
    await waitFor(() => s.gateway.events('connection').length > 0, { what: 'the gateway called' })
    // The connecting row's buttons fit their column in either language.
    const button = await cancel.boundingBox()
    const table = await s.page.locator('.gateway-table').boundingBox()
    assert.ok(button.x + button.width <= table.x + table.width, `the cancel button sticks out of the list in ${lang}`)
    await shot(s.page, `${lang}-network-connecting`)
    // Everything else waits; the cancel button does not.
    assert.ok(await gatewayRow(s.page, SPARE_GATEWAY).locator('.gateway-connect').isDisabled())
    assert.ok(await cancel.isEnabled())
    const pressed = Date.now()
    await cancel.click()
    await row.locator('.gateway-connect:not(.is-loading)').waitFor({ timeout: 10000 })
    const took = Date.now() - pressed
    console.log(`connect cancelled: the row offered connect again ${took} ms after the press`)
    assert.ok(took < 8000, `the cancel took ${took} ms`)
    assert.equal(await s.page.locator('.el-message--error').count(), 0, 'a cancel the user asked for is no error')
    assert.equal(tunnels().length, 0)
    assert.ok(await gatewayRow(s.page, SPARE_GATEWAY).locator('.gateway-connect').isEnabled())
  } finally {
    await swapGateway()
  }
}

step('a gateway that dies: a notice names it and why, the log keeps it, the row offers connect', () => gatewayDies('zh-CN'))
step('a connect to a gateway that never answers is cancelled from its row', () => cancelConnect('zh-CN'))

// [kind, how the lab makes it]; each connect fails and shows its sentence.
const FAILURES = [
  ['gateway_unreachable', SPARE_GATEWAY, null],
  ['tunnel_refused', LAB_GATEWAY, (sc) => (sc.tunnel = { ...sc.tunnel, status: 503, reason: 'Service Unavailable' })],
  ['login_refused', LAB_GATEWAY, (sc) => (sc.login = { ...sc.login, password_check: 'fixed', users: { demo: 'not-the-token' } })],
]

for (const lang of ['zh-CN', 'en-US']) {
  step(`failed connects read in ${lang}, the core's text behind the details line`, async () => {
    if ((s.lang ?? 'zh-CN') !== lang) await setLanguage(lang)
    const { t, kind } = say(lang)
    for (const [k, gateway, scenario] of FAILURES) {
      if (scenario) await swapGateway(scenario)
      try {
        await openMenu(s.page, t('network'))
        const row = gatewayRow(s.page, gateway)
        await row.locator('.gateway-connect').click()
        const shown = s.page.locator('.failure-notice').filter({ hasText: kind[k] })
        await shown.waitFor({ timeout: 60000 })
        assert.equal((await shown.locator('.error-details__text').textContent()).trim(), kind[k])
        await shown.locator('summary').click()
        const raw = (await shown.locator('.error-details__raw').textContent()).trim()
        assert.ok(raw, `${k}: no raw text`)
        // The raw text is a detail, never the message itself.
        assert.notEqual(raw, kind[k])
        console.log(`${lang} ${k}: "${kind[k]}" (${raw})`)
        await shot(s.page, `${lang}-connect-failed-${k}`)
        await row.locator('.gateway-connect:not(.is-loading)').waitFor()
        await s.page.locator('.failure-notice .el-message__closeBtn').first().click()
        await s.page.locator('.failure-notice').first().waitFor({ state: 'detached', timeout: 5000 })
      } finally {
        if (scenario) await swapGateway()
      }
    }
    // A management server that cannot be reached: no "no content" list.
    await s.page.evaluate(() => localStorage.setItem('serverurl', JSON.stringify('https://198.18.2.2:8449')))
    try {
      await refreshPage(s.page)
      await notice(s.page, kind.mgmt_unreachable).first().waitFor()
      await s.page.locator('.network-error', { hasText: kind.mgmt_unreachable }).waitFor()
      assert.equal(await s.page.locator('.no-data').count(), 0)
      assert.ok(!(await s.page.locator('.layout__content').textContent()).includes(t('no_data')))
      await shot(s.page, `${lang}-network-mgmt-unreachable`)
    } finally {
      await s.page.evaluate(() => localStorage.removeItem('serverurl'))
    }
    await s.page.locator('.network-error button').click()
    await s.page.locator('.gateway-connect').first().waitFor()
  })
}

step('the details page while connected: encrypted with its suite, the transport and the tunnel address', async () => {
  const lang = s.lang ?? 'zh-CN'
  const { t, own } = say(lang)
  // The stored switch off: the tunnel is encrypted all the same.
  await openMenu(s.page, t('setting'))
  const box = s.page.locator('.setting-ssl')
  if (await box.evaluate((el) => el.classList.contains('is-checked'))) {
    await box.click()
    await answerBox(s.page)
  }
  await s.page.locator('.setting-save').click()
  await notice(s.page, t('changeSuccess')).first().waitFor()
  const row = await connectRow(LAB_GATEWAY)
  await row.locator('.gateway-info').click()
  await waitRoute(s.page, '/network/info')
  await s.page.locator('.info-status', { hasText: t('connected_status1') }).waitFor()
  // The lab offers DTLS: once it is up the page says so.
  await s.page.locator('.info-transport', { hasText: 'DTLS' }).waitFor({ timeout: 15000 })
  assert.equal((await s.page.locator('.info-ssl').textContent()).trim(), t('encrypted_psd'))
  const suite = (await s.page.locator('.info-suite').textContent()).trim()
  assert.match(suite, /AES|CHACHA/, `suite "${suite}"`)
  const address = (await s.page.locator('.info-address').textContent()).trim()
  assert.match(address, /^\d+\.\d+\.\d+\.\d+(\/\d+)?$/, `address "${address}"`)
  const utun = execFileSync('ip', ['-o', '-4', 'addr', 'show'], { encoding: 'utf8' })
  assert.ok(utun.includes(` ${address.split('/')[0]}/`), `the tunnel address ${address} is not on the device: ${utun}`)
  for (const key of ['cipher_suite', 'transport', 'tunnel_address']) {
    await s.page.locator('.info-page dt', { hasText: own(key) }).waitFor()
  }
  await shot(s.page, `${lang}-network-info-truth`)
  // Back on for the next cases; the tunnel stays.
  await openMenu(s.page, t('setting'))
  await s.page.locator('.setting-ssl').click()
  await s.page.locator('.setting-save').click()
  await notice(s.page, t('changeSuccess')).first().waitFor()
})

step('an expired sign-in while connected takes the tunnel down before the sign-in page', async () => {
  const lang = s.lang ?? 'zh-CN'
  const { t } = say(lang)
  await openMenu(s.page, t('network'))
  await gatewayRow(s.page, LAB_GATEWAY).locator('.gateway-disconnect').waitFor()
  assert.equal(tunnels().length, 1)
  assert.ok(await ping(PRIVATE_HOST, { count: 2 }), 'ping before the expiry')
  await mgmt.fault({ mode: 'code40101', count: 1, path: '/api/velmo/device/' })
  await refreshPage(s.page)
  await notice(s.page, t('code40101Error')).waitFor()
  await waitRoute(s.page, '/login', 20000)
  // By the time the sign-in page shows, the tunnel is gone.
  assert.equal(tunnels().length, 0, 'a tunnel is still up on the sign-in page')
  assert.ok(!(await ping(PRIVATE_HOST, { count: 2, wait: 1 })), 'pings still cross after the sign-out')
  await shot(s.page, `${lang}-signed-out-40101`)
})

step('the settings page changes what the close button does, in both languages', async () => {
  // A new window keeps the core's language.
  await reopen(s)
  await signIn(s.page, undefined, texts(s.lang ?? 'zh-CN'))
  for (const lang of ['en-US', 'zh-CN']) {
    if ((s.lang ?? 'zh-CN') !== lang) await setLanguage(lang)
    const { t, own } = say(lang)
    await openMenu(s.page, t('setting'))
    await waitRoute(s.page, '/setting/index')
    const choices = s.page.locator('.setting-close')
    await choices.locator('[data-choice="ask"].is-checked').waitFor()
    await s.page.locator('.setting-page', { hasText: own('close_behaviour') }).waitFor()
    await shot(s.page, `${lang}-setting-close`)
    // Asked while "ask" is stored.
    await s.page.locator('.window-buttons__btn--close').click()
    await s.page.locator('.close-reminder').waitFor()
    // "Do not remind" with the tray: the settings page shows that choice...
    await s.page.locator('.close-reminder .el-checkbox').click()
    await s.page.locator('.close-reminder .el-radio', { hasText: t('saveTray') }).click()
    await s.page.locator('.close-reminder button.el-button--primary').click()
    await s.page.locator('.close-reminder').waitFor({ state: 'hidden' })
    await refreshPage(s.page)
    await choices.locator('[data-choice="hide"].is-checked').waitFor()
    // ...and can bring the question back.
    await choices.locator('[data-choice="ask"]').click()
    await s.page.locator('.setting-save').click()
    await notice(s.page, t('changeSuccess')).first().waitFor()
    await s.page.locator('.window-buttons__btn--close').click()
    await s.page.locator('.close-reminder').waitFor()
    await s.page.keyboard.press('Escape')
    await s.page.locator('.close-reminder').waitFor({ state: 'hidden' })
  }
})

step('the same notice and cancel in English', async () => {
  await setLanguage('en-US')
  await gatewayDies('en-US')
  await cancelConnect('en-US')
})
