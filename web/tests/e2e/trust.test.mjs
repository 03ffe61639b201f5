// The browser reaches the management server with certificate checks on: its
// profile trusts the lab CA, and a profile without it is refused.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { chromium } from 'playwright-core'
import { SERVER_URL, launchBrowser } from './lab.mjs'

const PROBE = `${SERVER_URL}/pages/privacy`

test('the lab CA in the profile is the only trust the browser is given', { timeout: 60000 }, async () => {
  const trusted = await launchBrowser()
  try {
    const answer = await trusted.page.goto(PROBE)
    assert.ok(answer, 'no answer from the management server')
    assert.equal(answer.status(), 200)
  } finally {
    await trusted.close()
  }

  // Same browser, same flags, a HOME without the lab CA.
  const bare = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    chromiumSandbox: process.getuid() !== 0,
    args: ['--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update'],
    env: { PATH: process.env.PATH, HOME: '/nonexistent' },
  })
  try {
    const page = await bare.newPage()
    await assert.rejects(page.goto(PROBE), /ERR_CERT_AUTHORITY_INVALID/)
  } finally {
    await bare.close()
  }
})
