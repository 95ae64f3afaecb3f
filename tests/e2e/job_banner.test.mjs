// The job banner for jobs that end before the 0.5 s poll ever sees them running: started
// from the page through the shell's job-start protocol (busy guard, the start request,
// banner arming), the banner shows "Starting…" / "Preparing…" at once and then the finished
// state with the job's own final message.
//
// The scan is started from the Scan screen's Rescan button. For the jobs no screen starts
// yet (clearing the scan history), the test drives the protocol's pieces on the page's own
// job monitor (the object behind the banner, found in the page's heap through the DevTools
// protocol; nothing in the app is exposed for the test) in the order a screen's start
// handler calls them (_start_job in web/src/shell/shell_state.js): guard_busy(), the real
// POST, arm_banner() once the answer says started.
//
// The end of such a job is handled like any other: the same poll re-renders the screens
// and the device list.
//
// Every change of the banner is recorded in the page by a MutationObserver, so the test does
// not have to catch the short "Starting…" state in time: the arming renders before any
// poll answer can arrive, whatever the machine's load.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { after, before, test } from 'node:test'
import { launchBrowser, makeSandbox, startDesktop, waitUntil, writeTree } from './harness.mjs'

const STARTING = ['Starting\u2026', 'Preparing\u2026']

let sandbox
let app
let browser
let page

before(async () => {
  sandbox = makeSandbox('banner')
  app = await startDesktop(sandbox)
  browser = await launchBrowser(sandbox)
  page = browser.pages()[0] ?? (await browser.newPage())
  await page.goto(app.launchUrl)
  await page.locator('.pv-nav [data-tab="settings"]').waitFor({ state: 'visible' })
  await findMonitor()
  await recordBanner()
  // Registered now, so that the end of the first job shows it on the Scan screen.
  const folder = path.join(sandbox.data, 'Tiny')
  fs.mkdirSync(folder, { recursive: true })
  fs.writeFileSync(path.join(folder, 'a.txt'), 'a\n')
  fs.writeFileSync(path.join(folder, 'b.txt'), 'bb\n')
  const reg = await registerFolder(folder)
  assert.equal(reg.drive?.label, 'Tiny')
})

after(async () => {
  await browser?.close().catch(() => {})
  await app?.proc.stop()
  sandbox?.remove()
})

// Finds the page's job monitor (createJobMonitor in web/src/shell/job_monitor.js) among the
// page's objects and keeps it as window.__pv_monitor.
async function findMonitor() {
  const cdp = await page.context().newCDPSession(page)
  try {
    const proto = await cdp.send('Runtime.evaluate', { expression: 'Object.prototype' })
    const { objects } = await cdp.send('Runtime.queryObjects', { prototypeObjectId: proto.result.objectId })
    const found = await cdp.send('Runtime.callFunctionOn', {
      objectId: objects.objectId,
      returnByValue: true,
      functionDeclaration: `function () {
        const monitors = this.filter((o) => {
          try {
            return typeof o.guard_busy === 'function' && typeof o.arm_banner === 'function'
              && typeof o.poll === 'function' && o.view && 'phase' in o.view
          } catch {
            return false
          }
        })
        if (monitors.length === 1) window.__pv_monitor = monitors[0]
        return monitors.length
      }`,
    })
    assert.equal(found.result.value, 1, 'exactly one job monitor in the page')
  } finally {
    await cdp.detach().catch(() => {})
  }
}

// Records every distinct state of the banner in window.__pv_banner_log.
async function recordBanner() {
  await page.evaluate(() => {
    const banner = document.querySelector('.pv-banner')
    const shown = (el) => !!el && el.style.display !== 'none'
    const log = []
    window.__pv_banner_log = log
    const snap = () => {
      const state = {
        visible: shown(banner),
        phase: banner.querySelector('.pv-banner-phase')?.textContent ?? '',
        detail: banner.querySelector('.pv-banner-detail')?.textContent ?? '',
        pause: shown(banner.querySelector('.pv-banner-pause')),
        stop: shown(banner.querySelector('.pv-banner-stop')),
        dismiss: shown(banner.querySelector('.pv-banner-dismiss')),
        sweeping: !!banner.querySelector('.pv-banner-fill--indeterminate'),
      }
      const last = log.at(-1)
      if (!last || JSON.stringify(last) !== JSON.stringify(state)) log.push(state)
    }
    new MutationObserver(snap).observe(banner, { subtree: true, childList: true, characterData: true, attributes: true })
    snap()
  })
}

// A screen's start handler: busy guard, the start request, banner arming when it started.
function startJob(url, body) {
  return page.evaluate(async ([u, b]) => {
    const monitor = window.__pv_monitor
    window.__pv_banner_log.splice(0) // from here on
    // The end of a job re-renders the screens and the device list: a new element replaces this.
    document.querySelector('.pv-storage').dataset.beforeJob = '1'
    if (await monitor.guard_busy()) return { started: false, guarded: true }
    const r = await fetch(u, {
      method: 'POST',
      credentials: 'same-origin',
      headers: { Accept: 'application/json', 'Content-Type': 'application/json' },
      body: JSON.stringify(b ?? {}),
    })
    const answer = await r.json()
    if (answer.started) monitor.arm_banner()
    return answer
  }, [url, body])
}

function pageGet(url) {
  return page.evaluate(async (u) => (await fetch(u, { credentials: 'same-origin' })).json(), url)
}

// Waits for the finished banner, then checks the whole sequence since the start: the
// Starting state first, then at most live progress of this job, then Done with `message`.
async function expectStartingThenDone(message) {
  const log = await waitUntil(async () => {
    const entries = await page.evaluate(() => window.__pv_banner_log.slice())
    return entries.at(-1)?.phase === 'Done' ? entries : null
  }, { timeout_ms: 60000, interval_ms: 100, what: 'the banner to show Done' })
  const shown = log.map((s) => `${s.visible ? '' : '(hidden) '}${s.phase} / ${s.detail}`).join('\n  ')
  const first = log.findIndex((s) => s.phase === STARTING[0])
  assert.ok(first >= 0, `the banner never showed ${STARTING[0]}:\n  ${shown}`)
  assert.deepEqual(log[first], {
    visible: true,
    phase: STARTING[0],
    detail: STARTING[1],
    pause: true,
    stop: true,
    dismiss: false,
    sweeping: true,
  }, `the Starting state:\n  ${shown}`)
  const rest = log.slice(first + 1)
  const done = rest.at(-1)
  assert.deepEqual(done, {
    visible: true,
    phase: 'Done',
    detail: message,
    pause: false,
    stop: false,
    dismiss: true,
    sweeping: false,
  }, `the finished state:\n  ${shown}`)
  // In between, only the running job (never hidden, never finished with another message).
  for (const s of rest.slice(0, -1)) {
    assert.ok(s.visible && s.stop && !s.dismiss && s.phase !== 'Done', `an unexpected state between Starting and Done:\n  ${shown}`)
  }
  // The poll that found the job ended also re-rendered the device list.
  assert.equal(await page.locator('.pv-storage[data-before-job]').count(), 0, 'the device list was re-rendered')
  // The fill is full once done.
  assert.equal(parseFloat(await page.locator('.pv-banner-fill').evaluate((e) => e.style.width)), 100)
  return rest.length === 1 // true when no poll saw the job running
}

// Registers a folder through the API from the page; the answer's JSON.
async function registerFolder(folder) {
  return page.evaluate(async (p) => (await fetch('/api/drives/register', {
    method: 'POST',
    credentials: 'same-origin',
    headers: { Accept: 'application/json', 'Content-Type': 'application/json' },
    body: JSON.stringify({ path: p }),
  })).json(), folder)
}

test('a job that ends before the first poll shows Starting…, then Done with its message', async (t) => {
  assert.equal(await page.locator('.pv-banner').isVisible(), false, 'nothing has run yet')
  const answer = await startJob('/api/database/clear_history')
  assert.deepEqual(answer, { started: true })
  const direct = await expectStartingThenDone('Scan history cleared')
  const job = await pageGet('/api/job')
  assert.equal(job.kind, 'clear_history')
  assert.equal(job.finished, true)
  assert.equal(job.message, 'Scan history cleared')
  t.diagnostic(direct ? 'the job ended before any poll saw it running' : 'a poll saw the job running')
})

test('a second short job replaces the finished banner with its own Starting… and Done', async (t) => {
  // The banner still shows the previous job's result; the next job must not end on it.
  assert.equal(await page.locator('.pv-banner-phase').textContent(), 'Done')

  // The folder was registered before the first job, whose end re-rendered the Scan screen;
  // its card's Rescan button starts the scan through the same protocol.
  const rescan = page.locator('[data-folder="Tiny"]').getByRole('button', { name: 'Rescan' })
  await rescan.waitFor()
  await page.evaluate(() => {
    window.__pv_banner_log.splice(0) // from here on
    document.querySelector('.pv-storage').dataset.beforeJob = '1'
  })
  await rescan.click()
  const direct = await expectStartingThenDone('Scan complete')
  const files = await pageGet('/api/files?page_size=10')
  assert.equal(files.total, 2)
  t.diagnostic(direct ? 'the scan ended before any poll saw it running' : 'a poll saw the scan running')

  // Dismiss hides it; the polls after it keep it hidden.
  await page.locator('.pv-banner-dismiss').click()
  await waitUntil(async () => !(await page.locator('.pv-banner').isVisible()), { what: 'the banner to hide' })
  const isJobPoll = (r) => new URL(r.url()).pathname === '/api/job'
  await page.waitForResponse(isJobPoll)
  await page.waitForResponse(isJobPoll) // the first may have been sent before the click
  assert.equal(await page.locator('.pv-banner').isVisible(), false)
})

test('the busy guard refuses a start while a job runs and leaves the banner to the running job', async () => {
  const folder = path.join(sandbox.data, 'Busy')
  writeTree(folder, 20000, 200) // even an optimised build is still scanning when paused below
  const reg = await registerFolder(folder)
  // Started and paused at once through the API, so it is surely still busy below.
  const started = await page.evaluate(async (id) => {
    const post = (u, b) => fetch(u, {
      method: 'POST',
      credentials: 'same-origin',
      headers: { Accept: 'application/json', 'Content-Type': 'application/json' },
      body: JSON.stringify(b ?? {}),
    }).then((r) => r.json())
    const s = await post('/api/scan/start', { drive_id: id })
    const p = await post('/api/job/pause')
    return { started: s.started, busy: p.busy }
  }, reg.drive.id)
  assert.deepEqual(started, { started: true, busy: true })
  try {
    const answer = await startJob('/api/database/clear_history')
    assert.deepEqual(answer, { started: false, guarded: true })
    await page.getByText('A job is already running. Please wait for it to finish.').waitFor()
    const log = await page.evaluate(() => window.__pv_banner_log.slice())
    assert.equal(log.some((s) => s.phase === STARTING[0]), false, 'a refused start does not arm the banner')
  } finally {
    await page.evaluate(() => fetch('/api/job/resume', {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json' },
      body: '{}',
    }))
  }
  await waitUntil(async () => (await pageGet('/api/job')).busy === false, { timeout_ms: 60000, what: 'the scan to end' })
})
