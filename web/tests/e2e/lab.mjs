// The lab as the browser tests see it: the lab gateway, the real headless
// core and Debian's chromium, all started from inside the lab's client
// namespace (scripts/test.d/e2e runs node there), and the management
// server's lab-only control endpoint.
import { spawn, execFileSync } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..')
export const BUILD = path.join(ROOT, 'build')
export const LAB = process.env.VELMO_LAB || 'velmo'
export const PKI = process.env.VELMO_LAB_PKI || path.join(ROOT, 'lab/pki/out')
export const CA_FILE = path.join(PKI, 'public/ca.pem')
export const OUT = process.env.E2E_OUT || path.join(BUILD, 'test-output/e2e')
export const STATE = path.join(process.env.VELMO_LAB_STATE || '/run/velmo-lab', LAB)
export const SERVER_URL = 'https://198.18.2.2:8443'
export const PRIVATE_HOST = '198.19.0.10'
// Nothing listens there, so the core's IP lookup never leaves the machine.
const DEAD_IPINFO_URL = 'http://127.0.0.1:9/json'

export const ns = (role) => `${LAB}-${role}`

const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

// Polls pred until it returns a true value; fails after limit ms.
export async function waitFor(pred, { limit = 10000, step = 100, what = 'condition' } = {}) {
  const end = Date.now() + limit
  for (;;) {
    const v = await pred()
    if (v) return v
    if (Date.now() > end) throw new Error(`${what}: not within ${limit} ms`)
    await sleep(step)
  }
}

function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix))
}

function exited(proc) {
  return new Promise((resolve) => {
    if (proc.exitCode !== null || proc.signalCode !== null) resolve(proc.exitCode ?? proc.signalCode)
    else proc.once('exit', (code, sig) => resolve(code ?? sig))
  })
}

async function stopProcess(proc, limit) {
  if (proc.exitCode !== null || proc.signalCode !== null) return proc.exitCode ?? proc.signalCode
  proc.kill('SIGTERM')
  let timer
  const late = new Promise((resolve) => (timer = setTimeout(resolve, limit, undefined)))
  const rc = await Promise.race([exited(proc), late])
  // A pending timer would keep the test process alive after its last test.
  clearTimeout(timer)
  if (rc !== undefined) return rc
  proc.kill('SIGKILL')
  await exited(proc)
  return undefined
}

// ---- the lab gateway ----

export function readScenario(name) {
  return JSON.parse(fs.readFileSync(path.join(ROOT, 'lab/scenarios', name), 'utf8'))
}

export class Gateway {
  static async start(scenario) {
    const g = new Gateway()
    g.dir = fs.mkdtempSync(path.join(STATE, 'e2e-gateway-'))
    g.record = path.join(g.dir, 'record')
    const file = path.join(g.dir, 'scenario.json')
    fs.writeFileSync(file, JSON.stringify(scenario))
    const log = fs.openSync(path.join(g.dir, 'gateway.log'), 'w')
    g.proc = spawn(
      'ip',
      ['netns', 'exec', ns('gw'), path.join(BUILD, 'velmo-gateway'), '--scenario', file, '--record', g.record, '--pki', PKI],
      { stdio: ['ignore', log, log] },
    )
    fs.closeSync(log)
    try {
      await waitFor(() => fs.existsSync(path.join(g.record, 'ready')) || g.proc.exitCode !== null, {
        limit: 10000,
        what: 'gateway ready',
      })
      if (g.proc.exitCode !== null) throw new Error(`velmo-gateway exited: ${g.output()}`)
    } catch (e) {
      await g.stop()
      throw e
    }
    return g
  }

  output() {
    return fs.readFileSync(path.join(this.dir, 'gateway.log'), 'utf8')
  }

  events(name) {
    let lines = []
    try {
      lines = fs.readFileSync(path.join(this.record, 'events.jsonl'), 'utf8').split('\n').filter(Boolean).map(JSON.parse)
    } catch {
      return []
    }
    return lines.filter((e) => !name || e.event === name)
  }

  requests() {
    try {
      return fs.readFileSync(path.join(this.record, 'requests.jsonl'), 'utf8').split('\n').filter(Boolean).map(JSON.parse)
    } catch {
      return []
    }
  }

  async stop() {
    return stopProcess(this.proc, 5000)
  }
}

// ---- the core ----

export class Core {
  // build/velmo --de --headless with a HOME of its own; resolves once it has
  // printed the page address. Bridge and file server keep their standard
  // ports: the namespace is this run's alone.
  static async start(extraEnv = {}) {
    const c = new Core()
    c.home = tempDir('velmo-e2e-home-')
    c.outPath = path.join(c.home, 'stdout.log')
    const out = fs.openSync(c.outPath, 'w')
    c.proc = spawn(path.join(BUILD, 'velmo'), ['--de', '--headless'], {
      stdio: ['ignore', out, out],
      env: {
        PATH: process.env.PATH || '/usr/sbin:/usr/bin:/sbin:/bin',
        HOME: c.home,
        VELMO_CA_FILE: CA_FILE,
        VELMO_SERVER_URL: SERVER_URL,
        VELMO_IPINFO_URL: process.env.VELMO_IPINFO_URL || DEAD_IPINFO_URL,
        ...extraEnv,
      },
    })
    fs.closeSync(out)
    try {
      c.page = await waitFor(
        () => {
          if (c.proc.exitCode !== null) throw new Error(`velmo exited ${c.proc.exitCode}: ${c.output()}`)
          return c.output().split('\n').find((l) => l.startsWith('http://127.0.0.1:'))?.trim()
        },
        { limit: 15000, what: 'velmo page address' },
      )
    } catch (e) {
      await c.stop()
      throw e
    }
    return c
  }

  output() {
    try {
      return fs.readFileSync(this.outPath, 'utf8')
    } catch {
      return ''
    }
  }

  // The core's own log files, for a failing test's message.
  logText() {
    const dir = path.join(this.home, '.velmo')
    let text = ''
    try {
      for (const f of fs.readdirSync(dir, { recursive: true })) {
        if (String(f).endsWith('.log')) text += fs.readFileSync(path.join(dir, String(f)), 'utf8')
      }
    } catch {
      // no log yet
    }
    return text
  }

  // SIGTERM lets the core disconnect and restore the namespace's routes and
  // DNS; the exit status is kept for the test to check.
  async stop() {
    this.exitCode = await stopProcess(this.proc, 15000)
    const keep = path.join(OUT, 'cores')
    fs.mkdirSync(keep, { recursive: true })
    // Kept for the reader of a failed run, without the (now dead) bridge token.
    const text = (this.output() + this.logText()).replace(/bridge=[0-9a-f]+/g, 'bridge=<token>')
    fs.writeFileSync(path.join(keep, `${path.basename(this.home)}.log`), text)
    fs.rmSync(this.home, { recursive: true, force: true })
    return this.exitCode
  }
}

// ---- the browser ----

// A HOME whose NSS database trusts the lab CA: chromium on Linux takes its
// local trust anchors from $HOME/.pki/nssdb, so the management server's
// certificate is checked for real and the host's trust store is untouched.
function trustingHome() {
  const home = tempDir('velmo-e2e-browser-')
  const db = path.join(home, '.pki/nssdb')
  fs.mkdirSync(db, { recursive: true })
  execFileSync('certutil', ['-N', '-d', `sql:${db}`, '--empty-password'])
  execFileSync('certutil', ['-A', '-d', `sql:${db}`, '-n', 'Velmo lab CA', '-t', 'C,,', '-i', CA_FILE])
  return home
}

export const VIEWPORT = { width: 980, height: 680 }

export async function launchBrowser() {
  const home = trustingHome()
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    // Root cannot use chromium's sandbox; everyone else keeps it.
    chromiumSandbox: process.getuid() !== 0,
    args: [
      '--disable-gpu',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
    env: { PATH: process.env.PATH, HOME: home, TZ: process.env.TZ || 'UTC', LANG: 'C.UTF-8' },
    timeout: 30000,
  })
  const b = {
    browser,
    consoleLines: [],
    // A new window: nothing in session storage, as after closing the last one.
    async fresh() {
      if (b.context) await b.context.close()
      b.context = await browser.newContext({ viewport: VIEWPORT })
      b.page = await b.context.newPage()
      b.page.setDefaultTimeout(15000)
      b.page.on('console', (m) => b.consoleLines.push(`${m.type()}: ${m.text()}`))
      b.page.on('pageerror', (e) => b.consoleLines.push(`pageerror: ${e.message}`))
      return b.page
    },
    async close() {
      await browser.close().catch(() => {})
      fs.rmSync(home, { recursive: true, force: true })
    },
  }
  await b.fresh()
  return b
}

export async function shot(page, name) {
  const dir = OUT
  fs.mkdirSync(dir, { recursive: true })
  // Let transitions and notices settle so the picture shows the page at rest.
  await sleep(400)
  await page.screenshot({ path: path.join(dir, `${name}.png`) })
}

// ---- ping across the tunnel ----

// A bounded ping from this (the client) namespace; true when answered.
export function ping(address, { count = 1, wait = 2, interval = 0.2 } = {}) {
  return new Promise((resolve) => {
    const p = spawn('ping', ['-n', '-q', '-c', String(count), '-i', String(interval), '-W', String(wait), address], {
      stdio: 'ignore',
    })
    p.on('exit', (code) => resolve(code === 0))
  })
}

// ---- the management server's lab-only endpoint ----

// It listens on the gateway namespace's loopback only; curl is run there.
export function mgmtLab(method, route, body) {
  const args = ['netns', 'exec', ns('gw'), 'curl', '-sS', '--max-time', '10', '-X', method]
  // A POST needs a body (and its length) even when there is nothing to say.
  if (method !== 'GET') args.push('-H', 'Content-Type: application/json', '--data-binary', JSON.stringify(body ?? {}))
  args.push(`http://127.0.0.1:8444${route}`)
  return new Promise((resolve, reject) => {
    const p = spawn('ip', args, { stdio: ['ignore', 'pipe', 'pipe'] })
    let out = ''
    let err = ''
    p.stdout.on('data', (d) => (out += d))
    p.stderr.on('data', (d) => (err += d))
    p.on('exit', (code) => {
      if (code !== 0) return reject(new Error(`lab endpoint ${method} ${route}: curl exited ${code}: ${err}`))
      try {
        resolve(JSON.parse(out))
      } catch {
        reject(new Error(`lab endpoint ${method} ${route}: not JSON: ${out}`))
      }
    })
  })
}

export const mgmt = {
  reset: () => mgmtLab('POST', '/lab/reset'),
  fault: (f) => mgmtLab('POST', '/lab/fault', f),
  clearFault: () => mgmtLab('DELETE', '/lab/fault'),
  code: (to) => mgmtLab('GET', `/lab/codes?to=${encodeURIComponent(to)}`),
  requests: async (since = 0) => (await mgmtLab('GET', `/lab/requests?since=${since}`)).requests,
  wechat: () => mgmtLab('GET', '/lab/wechat'),
  chooseWechat: (openid) => mgmtLab('POST', '/lab/wechat', { openid }),
}

// A call to the management server as any client makes it (node trusts the
// lab CA through NODE_EXTRA_CA_CERTS).
export async function mgmtCall(route, body, headers = {}) {
  const r = await fetch(`${SERVER_URL}${route}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', ...headers },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(10000),
  })
  return { status: r.status, body: await r.json() }
}
