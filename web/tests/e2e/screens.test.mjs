// Every screen at 980×680 in both languages, into the run's output folder,
// for a person to look at. Each picture is taken once the screen shows what
// defines it, so a screen that never appears fails here.
import { after, before, test } from 'node:test'
import { mgmt, shot } from './lab.mjs'
import { closeStack, keepShotOnFailure, reopen, startStack } from './stack.mjs'
import { answerBox, chooseMode, gatewayRow, notice, openForm, openMenu, signIn, texts, waitRoute } from './app.mjs'

let s

before(async () => {
  await mgmt.reset()
  s = await startStack()
})
after(() => closeStack(s))

// A code row reads whole: the button's text inside its box, the field's
// placeholder inside the field.
async function codeRowFits(p, button, input, where) {
  const fits = await p.locator(button).first().evaluate((b) => b.scrollWidth <= b.clientWidth + 1)
  if (!fits) throw new Error(`the code button's text spills out of it on the ${where}`)
  const placeholder = await p.locator(input).first().evaluate((i) => {
    const c = document.createElement('canvas').getContext('2d')
    const st = getComputedStyle(i)
    c.font = `${st.fontSize} ${st.fontFamily}`
    return { need: c.measureText(i.placeholder).width, have: i.clientWidth - parseFloat(st.paddingLeft) - parseFloat(st.paddingRight) }
  })
  if (placeholder.need > placeholder.have) throw new Error(`the code placeholder is cut on the ${where}: ${JSON.stringify(placeholder)}`)
}

async function signInScreens(lang) {
  const t = texts(lang)
  const p = s.page
  await p.locator('.step-intro').waitFor()
  await p.locator('.step-intro', { hasText: t('subtitle1') }).waitFor()
  await shot(p, `${lang}-login-1-intro`)
  await openForm(p, t)
  await shot(p, `${lang}-login-2-account`)
  await p.locator('.agreement a', { hasText: t('agree_license_2') }).first().click()
  await p.frameLocator('.agreement-frame iframe').locator('body').waitFor()
  await shot(p, `${lang}-login-2-privacy`)
  await p.locator('.agreement-frame__bar button').click()
  await chooseMode(p, 'email')
  await p.locator('input[name="mail"]').waitFor()
  await codeRowFits(p, '.code-row .code-button', '.code-row input', `${lang} email sign-in`)
  await shot(p, `${lang}-login-2-email`)
  await chooseMode(p, 'phone')
  await p.locator('input[name="phone"]').waitFor()
  await codeRowFits(p, '.code-row .code-button', '.code-row input', `${lang} phone sign-in`)
  await shot(p, `${lang}-login-2-phone`)
  await chooseMode(p, 'wechat')
  await p.frameLocator('.wechat iframe').locator('#scan').waitFor()
  await shot(p, `${lang}-login-2-wechat`)
  await chooseMode(p, 'username')
  await p.locator('a', { hasText: t('forget_pwd') }).click()
  await p.locator('.login-page--step4').waitFor()
  await shot(p, `${lang}-login-4-forgot`)
  await p.locator('.login-page--step4 .step-picture').first().click()
  await p.locator('.login-page--step2').waitFor()
  for (let i = 0; i < 10; i++) await p.locator('.hidden-spot--top-left').click()
  await p.locator('.login-page--step3').waitFor()
  await shot(p, `${lang}-login-3-server`)
  // A refused address: the rule's text shows under the button, clear of it.
  await p.locator('input[name="newServer"]').fill('ftp://nowhere')
  await p.locator('.step-server button.submit').click()
  const rule = p.locator('.step-server .rule-error', { hasText: t('plasecheck') })
  await rule.waitFor()
  const button = await p.locator('.step-server button.submit').boundingBox()
  const text = await rule.boundingBox()
  if (text.y < button.y + button.height) throw new Error(`the rule's text (y ${text.y}) overlaps the Save button (bottom ${button.y + button.height})`)
  await shot(p, `${lang}-login-3-server-refused`)
}

async function signedInScreens(lang) {
  const t = texts(lang)
  const p = s.page
  const page = async (menu, route, name, ready) => {
    await openMenu(p, t(menu))
    await waitRoute(p, route)
    await p.locator(ready).first().waitFor()
    await shot(p, `${lang}-${name}`)
  }
  await page('network', '/network/index', 'network', '.gateway-connect')
  await gatewayRow(p, '实验室网关').locator('.gateway-info').click()
  await waitRoute(p, '/network/info')
  await p.locator('.info-page').waitFor()
  await shot(p, `${lang}-network-info`)
  await page('log', '/log/index', 'log', '.log-table .el-table__row')
  await page('setting', '/setting/index', 'setting', '.setting-page')
  await page('device_login_device', '/device/index', 'device', '.el-table__row')
  await page('device_auth', '/auth/index', 'auth', 'canvas, img[src^="data:"]')
  await page('chpwd_pwd', '/chpwd/index', 'chpwd', '.chpwd-page')
  await p.locator('.chpwd-forget').click()
  await waitRoute(p, '/chpwd/repsd')
  // The code button keeps its text inside its box, the field its placeholder.
  await p.locator('.repsd-send').waitFor()
  await codeRowFits(p, '.repsd-send', '.repsd-code input', `${lang} reset page`)
  await shot(p, `${lang}-chpwd-repsd`)
  await page('feedback', '/feedback/index', 'feedback', 'iframe')
  await p.frameLocator('iframe').locator('form').waitFor()
  await shot(p, `${lang}-feedback`)
  // The close button asks first while the reminder is on; nothing is chosen.
  await p.locator('.window-buttons__btn--close').click()
  await p.locator('.close-reminder').waitFor()
  await shot(p, `${lang}-close-reminder`)
  await p.keyboard.press('Escape')
  await p.locator('.close-reminder').waitFor({ state: 'hidden' })
  await openMenu(p, t('exit'))
  await p.locator('.el-message-box').waitFor()
  await shot(p, `${lang}-quit-check`)
  await answerBox(p, { confirm: false })
  await p.goto(p.url().replace(/#.*/, '#/no/such/page'))
  await waitRoute(p, '/404')
  await shot(p, `${lang}-404`)
  await p.locator('.not-found .el-button').click()
  await waitRoute(p, '/network/index')
}

test('every screen in Chinese, then in English', { timeout: 240000 }, () =>
  keepShotOnFailure(s, 'screens', async () => {
    await signInScreens('zh-CN')
    await reopen(s)
    await signIn(s.page)
    await signedInScreens('zh-CN')

    // English through the settings page, as a user switches it.
    const en = texts('en-US')
    await openMenu(s.page, texts('zh-CN')('setting'))
    await s.page.locator('.setting-lang').click()
    await s.page.locator('.el-select-dropdown__item', { hasText: 'English' }).click()
    await s.page.locator('.setting-save').click()
    await notice(s.page, en('changeSuccess')).waitFor()
    await s.page.locator('.el-message').first().waitFor({ state: 'detached', timeout: 10000 })
    await signedInScreens('en-US')

    await reopen(s)
    await signInScreens('en-US')
  }),
)
