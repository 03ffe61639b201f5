// What a user does in the page, in the words the page shows: every text is
// looked up in the dictionaries the page itself uses.
import zhCN from '../../src/locales/zh-CN.js'
import enUS from '../../src/locales/en-US.js'
import { waitFor } from './lab.mjs'

export const DICTS = { 'zh-CN': zhCN, 'en-US': enUS }
export const DEMO = { account: 'demo', password: 'Velmo2026' }

export function texts(lang = 'zh-CN') {
  const d = DICTS[lang]
  // A key without a text is shown as itself, as the page does.
  return (key) => d[key] ?? key
}

// A notice in the window's corner with exactly this text (or containing it).
export function notice(page, text) {
  return page.locator('.el-message').filter({ hasText: text })
}

// The hash route without its query, read from the address (the page's
// policy allows no evaluated scripts, so nothing is polled inside it).
export function routeOf(page) {
  return new URL(page.url()).hash.replace(/^#/, '').split('?')[0]
}

export async function waitRoute(page, route, limit = 15000) {
  await waitFor(() => routeOf(page) === route, { limit, step: 50, what: `route ${route} (at ${routeOf(page)})` })
}

// From the introduction (step 1) to the form (step 2).
export async function openForm(page, t) {
  const intro = page.locator('.step-intro button.submit')
  await intro.or(page.locator('.step-form')).first().waitFor()
  if (await intro.isVisible()) await intro.click()
  await page.locator('.step-form').waitFor()
  return t
}

export async function chooseMode(page, mode) {
  await page.locator(`.mode-button[data-mode="${mode}"]`).click()
}

export async function agree(page) {
  const box = page.locator('.login-form .agreement .el-checkbox')
  if (!(await box.evaluate((el) => el.classList.contains('is-checked')))) await box.click()
}

// Account and password in step 2; resolves once the form was submitted.
export async function submitPassword(page, account, password, t = texts()) {
  await openForm(page, t)
  await page.locator('input[name="account"]').fill(account)
  await page.locator('input[name="password"]').fill(password)
  await agree(page)
  await page.locator('.login-form button.submit').click()
}

// Signed in once the gateway list shows.
export async function signIn(page, { account = DEMO.account, password = DEMO.password } = {}, t = texts()) {
  await submitPassword(page, account, password, t)
  await waitRoute(page, '/network/index')
  await page.locator('.gateway-page').waitFor()
}

// A menu entry of the sidebar, by its title text.
export async function openMenu(page, title) {
  await page.locator('.sidebar__item').filter({ hasText: title }).first().click()
}

// Confirms (or cancels) the message box that is open now.
export async function answerBox(page, { confirm = true } = {}) {
  const box = page.locator('.el-message-box').last()
  await box.waitFor()
  const text = (await box.locator('.el-message-box__message').textContent()).trim()
  await box.locator(confirm ? 'button.el-button--primary' : 'button:not(.el-button--primary)').last().click()
  await box.waitFor({ state: 'hidden' })
  return text
}

export function gatewayRows(page) {
  return page.locator('.gateway-page .el-table__body tr.el-table__row')
}

export async function refreshPage(page) {
  await page.locator('.title-bar [data-action="refresh"]').click()
}

// The gateway row whose name cell reads name.
export function gatewayRow(page, name) {
  return gatewayRows(page).filter({ has: page.locator('.gateway-name', { hasText: name }) })
}
