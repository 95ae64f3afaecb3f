// First paint of the shell in headless Chromium: starts the real program (desktop form,
// browser mode) through the end-to-end harness, then loads the page --runs times in a fresh
// tab with an empty browser cache and --runs times with the bundle cached, and reads, from
// the page's own clock (navigation start = 0):
//   - the browser's first-contentful-paint,
//   - when the shell (the eight tabs) was first rendered and painted,
//   - when the device list was filled (it is filled after the paint),
//   - every API call the page made while loading, with its server time (request sent to
//     first byte of the answer).
// Afterwards it times GET /api/job from inside the page, as the poll sends it.
//
// The inventory is either --files generated small files, written and scanned here, or a
// prepared PILVAR_HOME (--home DIR, e.g. written by bench_ui_inventory), used as it is.
//
//   PILVAR_BIN=<build>/pilvar node bench/ui/first_paint.mjs [--files 20000 | --home DIR] [--runs 5]
// (run from the repository root after `npm ci` in tests/e2e)
import http from 'node:http'
import path from 'node:path'
import { launchBrowser, makeSandbox, runPilvar, startDesktop, writeTree } from '../../tests/e2e/harness.mjs'

const arg = (name, fallback) => {
  const i = process.argv.indexOf(`--${name}`)
  return i > 0 ? process.argv[i + 1] : fallback
}
const files = Number(arg('files', 20000))
const runs = Number(arg('runs', 5))
const home = arg('home', '')
const JOB_ROUNDS = 200
const sorted = (xs) => [...xs].sort((a, b) => a - b)
const median = (xs) => sorted(xs)[Math.floor(xs.length / 2)]
const pct = (xs, p) => sorted(xs)[Math.min(xs.length - 1, Math.floor((xs.length * p) / 100))]
const ms = (xs) => xs.map((x) => x.toFixed(0)).join(', ')

// Runs in the page before its scripts: records when the shell's last tab first exists and
// when the frame after that was painted, and when the device list lost its "…".
const PROBE = () => {
  const marks = {}
  window.__pv_marks = marks
  const look = () => {
    if (marks.shell === undefined && document.querySelector('.pv-nav [data-tab="settings"]')) {
      marks.shell = performance.now()
      requestAnimationFrame(() => requestAnimationFrame(() => { marks.shell_painted = performance.now() }))
    }
    const list = document.querySelector('.pv-storage-list')
    if (marks.devices === undefined && list && !list.textContent.includes('\u2026')) {
      marks.devices = performance.now()
    }
  }
  new MutationObserver(look).observe(document, { childList: true, subtree: true, characterData: true })
}

const sandbox = makeSandbox('bench')
let app
let browser
try {
  if (home) {
    sandbox.pilvarHome = path.resolve(home)
    console.log(`inventory: prepared PILVAR_HOME ${sandbox.pilvarHome}`)
  } else {
    const folder = path.join(sandbox.data, 'Inventory')
    writeTree(folder, files, 500)
    const t0 = Date.now()
    const scan = await runPilvar(sandbox, ['scan', folder], { timeout_ms: 30 * 60 * 1000 })
    if (scan.code !== 0) throw new Error(`scan failed: ${scan.stderr}`)
    console.log(`inventory: ${files} files scanned in ${((Date.now() - t0) / 1000).toFixed(1)} s`)
  }

  const t_start = Date.now()
  app = await startDesktop(sandbox)
  console.log(`program ready to serve in ${Date.now() - t_start} ms`)
  browser = await launchBrowser(sandbox)
  await browser.addInitScript(PROBE)
  const first = browser.pages()[0] ?? (await browser.newPage())
  await first.goto(app.launchUrl) // sets the cookie
  await first.locator('.pv-nav [data-tab="settings"]').waitFor({ state: 'visible' })
  await first.waitForFunction(() => window.__pv_marks?.shell_painted !== undefined, null, { timeout: 60000 })
  const launch = await first.evaluate(() => window.__pv_marks.shell_painted)
  console.log(`first load in a new browser, through the launch address: shell painted at ${launch.toFixed(0)} ms`)

  // One page load in a fresh tab; `cold` empties the browser's cache first (the first start
  // of the app), otherwise the bundle comes from the cache (content-hashed, immutable).
  const load = async (cold) => {
    const page = await browser.newPage()
    if (cold) {
      const cdp = await browser.newCDPSession(page)
      await cdp.send('Network.clearBrowserCache')
      await cdp.detach()
    }
    await page.goto(`${app.origin}/`)
    await page.locator('.pv-nav [data-tab="settings"]').waitFor({ state: 'visible' })
    await page.waitForFunction(() => window.__pv_marks?.devices !== undefined && window.__pv_marks?.shell_painted !== undefined,
      null, { timeout: 60000 })
    // Let the first discovery call (0.3 s after the paint) and a poll or two answer.
    await page.waitForTimeout(1200)
    const m = await page.evaluate(() => ({
      marks: window.__pv_marks,
      fcp: performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? NaN,
      api: performance.getEntriesByType('resource')
        .filter((e) => new URL(e.name).pathname.startsWith('/api/'))
        .map((e) => ({ path: new URL(e.name).pathname, start: e.startTime, server: e.responseStart - e.requestStart })),
    }))
    await page.close()
    return m
  }

  const calls = {}
  for (const cold of [true, false]) {
    const fcp = []
    const shell = []
    const devices = []
    for (let i = 0; i < runs; i += 1) {
      const m = await load(cold)
      fcp.push(m.fcp)
      shell.push(m.marks.shell_painted)
      devices.push(m.marks.devices)
      for (const c of m.api) {
        calls[c.path] ??= { server: [], start: [] }
        calls[c.path].server.push(c.server)
        calls[c.path].start.push(c.start)
      }
    }
    console.log(cold ? `${runs} loads with an empty browser cache:` : `${runs} loads with the bundle cached:`)
    console.log(`  first contentful paint:   median ${median(fcp).toFixed(0)} ms (${ms(fcp)})`)
    console.log(`  shell rendered + painted: median ${median(shell).toFixed(0)} ms (${ms(shell)})`)
    console.log(`  device list filled:       median ${median(devices).toFixed(0)} ms (${ms(devices)})`)
  }
  console.log('API calls while loading (server time = request sent to first byte; all loads):')
  for (const [p, c] of Object.entries(calls)) {
    console.log(`  ${p.padEnd(16)} n=${String(c.server.length).padEnd(3)} sent at median ${median(c.start).toFixed(0).padStart(5)} ms` +
      `   server median ${median(c.server).toFixed(1).padStart(6)} ms  max ${Math.max(...c.server).toFixed(1).padStart(6)} ms`)
  }

  // GET /api/job as the poll sends it, one after another.
  const job = await first.evaluate(async (rounds) => {
    performance.clearResourceTimings()
    performance.setResourceTimingBufferSize(rounds + 50)
    for (let i = 0; i < rounds; i += 1) {
      const r = await fetch('/api/job', { credentials: 'same-origin', headers: { Accept: 'application/json' } })
      await r.text()
    }
    return performance.getEntriesByType('resource')
      .filter((e) => e.name.endsWith('/api/job'))
      .map((e) => [e.responseStart - e.requestStart, e.duration])
  }, JOB_ROUNDS)
  const server = job.map((x) => x[0])
  const total = job.map((x) => x[1])
  console.log(`GET /api/job over HTTP (n=${job.length}): server median ${median(server).toFixed(2)} ms, p99 ${pct(server, 99).toFixed(2)} ms;` +
    ` round trip median ${median(total).toFixed(2)} ms`)

  // The same from a plain keep-alive client: request written to answer headers received.
  const cookie = (await browser.cookies(app.origin)).map((c) => `${c.name}=${c.value}`).join('; ')
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 })
  const once = () => new Promise((resolve, reject) => {
    const t0 = process.hrtime.bigint()
    const req = http.get({ host: '127.0.0.1', port: app.port, path: '/api/job', agent, headers: { Cookie: cookie, Accept: 'application/json' } }, (res) => {
      const headers = Number(process.hrtime.bigint() - t0) / 1e6
      res.resume()
      res.on('end', () => (res.statusCode === 200 ? resolve(headers) : reject(new Error(`GET /api/job: ${res.statusCode}`))))
    })
    req.on('error', reject)
  })
  const plain = []
  for (let i = 0; i < 1000; i += 1) plain.push(await once())
  agent.destroy()
  console.log(`GET /api/job from a keep-alive client (n=${plain.length}): median ${median(plain).toFixed(3)} ms, p99 ${pct(plain, 99).toFixed(3)} ms`)
} finally {
  await browser?.close().catch(() => {})
  await app?.proc.stop()
  sandbox.remove()
}
