// One test file's stack: the lab gateway that takes the management server's
// tokens, a fresh headless core, and a browser showing the core's page.
import fs from 'node:fs'
import path from 'node:path'
import { Core, Gateway, OUT, launchBrowser, readScenario } from './lab.mjs'

export const TOKEN_SCENARIO = 'mgmt.json'

export async function startStack({ scenario = readScenario(TOKEN_SCENARIO) } = {}) {
  const s = { gateway: null, core: null, browser: null }
  try {
    s.gateway = await Gateway.start(scenario)
    s.core = await Core.start()
    s.browser = await launchBrowser()
  } catch (e) {
    await closeStack(s)
    throw e
  }
  await reopen(s)
  return s
}

// The core's page in a new window, signed out.
export async function reopen(s) {
  s.page = await s.browser.fresh()
  await s.page.goto(s.core.page)
  return s.page
}

export async function closeStack(s) {
  if (!s) return
  if (s.browser) {
    fs.mkdirSync(OUT, { recursive: true })
    const log = path.join(OUT, 'browser-console.log')
    fs.appendFileSync(log, s.browser.consoleLines.map((l) => l + '\n').join(''))
    await s.browser.close()
  }
  if (s.core) await s.core.stop()
  if (s.gateway) await s.gateway.stop()
}

// Runs a test body; on failure keeps a screenshot of the page as it was.
export async function keepShotOnFailure(s, name, fn) {
  try {
    return await fn()
  } catch (e) {
    try {
      fs.mkdirSync(path.join(OUT, 'failures'), { recursive: true })
      await s.page.screenshot({ path: path.join(OUT, 'failures', `${name}.png`) })
    } catch {
      // the page may be gone with the browser
    }
    throw e
  }
}
