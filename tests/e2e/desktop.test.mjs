// The desktop form in browser mode (`pilvar` with PILVAR_UI=web): the launch token, the
// shell, the job banner following a real scan, and revealing a path.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import http from 'node:http'
import path from 'node:path'
import { after, before, test } from 'node:test'
import { launchBrowser, makeSandbox, screenshot, startDesktop, waitUntil, writeTree } from './harness.mjs'

const TABS = [
  ['scan', 'Scan'],
  ['dedupe', 'Dedupe'],
  ['compare', 'Compare'],
  ['library', 'Library'],
  ['cloud', 'Backups'],
  ['activity', 'Activity'],
  ['help', 'Help'],
  ['settings', 'Settings'],
]

let sandbox
let app
let browser
let page

before(async () => {
  sandbox = makeSandbox('desktop')
  app = await startDesktop(sandbox)
  browser = await launchBrowser(sandbox)
  page = browser.pages()[0] ?? (await browser.newPage())
})

after(async () => {
  await browser?.close().catch(() => {})
  await app?.proc.stop()
  sandbox?.remove()
})

// JSON request from inside the page, so it carries the page's cookie and origin.
function pageRequest(method, url, body) {
  return page.evaluate(async ([m, u, b]) => {
    const init = { method: m, credentials: 'same-origin', headers: { Accept: 'application/json' } }
    if (m !== 'GET') {
      init.headers['Content-Type'] = 'application/json'
      init.body = JSON.stringify(b ?? {})
    }
    const r = await fetch(u, init)
    return { status: r.status, body: await r.json() }
  }, [method, url, body])
}

test('a request without the desktop token is refused', async () => {
  const page403 = await fetch(`${app.origin}/`, { redirect: 'manual' })
  assert.equal(page403.status, 403)
  const api = await fetch(`${app.origin}/api/job`)
  assert.equal(api.status, 401)
  assert.equal(typeof (await api.json()).error, 'string')
  const wrong = await fetch(`${app.origin}/?token=${'0'.repeat(64)}`, { redirect: 'manual' })
  assert.equal(wrong.status, 403)
  // The launch address trades its token for the cookie and drops it from the address bar.
  const launch = await fetch(app.launchUrl, { redirect: 'manual' })
  assert.equal(launch.status, 303)
  assert.equal(launch.headers.get('location'), '/')
  assert.match(launch.headers.get('set-cookie') ?? '', new RegExp(`^pilvar_desktop_${app.port}=`))
  // Loopback only, and only under its own Host name.
  const rebound = await new Promise((resolve, reject) => {
    const req = http.get({ host: '127.0.0.1', port: app.port, path: '/api/job', headers: { Host: `evil.example:${app.port}` }, timeout: 10000 },
      (res) => { res.resume(); resolve(res.statusCode) })
    req.on('timeout', () => req.destroy(new Error('timed out')))
    req.on('error', reject)
  })
  assert.equal(rebound, 403)
})

test('the shell renders with eight tabs in order', async () => {
  await page.goto(app.launchUrl)
  assert.equal(new URL(page.url()).pathname, '/')
  assert.equal(new URL(page.url()).search, '', 'the token is dropped from the address')
  const tabs = page.locator('.pv-nav [data-tab]')
  await tabs.first().waitFor({ state: 'visible' })
  assert.equal(await tabs.count(), 8)
  const seen = await tabs.evaluateAll((els) =>
    els.map((e) => [e.dataset.tab, e.querySelector('.q-tab__label')?.textContent.trim()]))
  assert.deepEqual(seen, TABS)
  assert.equal(await page.locator('.pv-nav .q-tab--active').getAttribute('data-tab'), 'scan')
  assert.equal(await page.title(), 'Pilvar')
  // The device list fills itself from /api/devices.
  await page.locator('.pv-sidebar').getByText('DEVICES', { exact: false }).waitFor()
  await waitUntil(async () => !(await page.locator('.pv-sidebar').innerText()).includes('…'), {
    timeout_ms: 10000,
    what: 'the device list to fill',
  })
  // Nothing inventoried yet: the banner stays hidden.
  assert.equal(await page.locator('.pv-banner').isVisible(), false)
  await screenshot(page, 'shell.png')
})

test('a scan started through the API shows live progress, then Done, in the banner', async () => {
  const folder = path.join(sandbox.data, 'Photos')
  // Large enough that even an optimised build is still scanning when the pause arrives.
  const count = 20000
  writeTree(folder, count, 200)
  const reg = await pageRequest('POST', '/api/drives/register', { path: folder })
  assert.equal(reg.status, 200)
  assert.equal(reg.body.drive.label, 'Photos')
  const start = await pageRequest('POST', '/api/scan/start', { drive_id: reg.body.drive.id })
  assert.deepEqual(start.body, { started: true })
  // Hold the job so the banner's live state can be looked at without a race.
  const paused = await pageRequest('POST', '/api/job/pause')
  assert.equal(paused.body.busy, true, 'the scan must still be running when paused')

  const phase = page.locator('.pv-banner-phase')
  const detail = page.locator('.pv-banner-detail')
  await waitUntil(async () => (await phase.textContent())?.endsWith('(paused)'), {
    timeout_ms: 15000,
    what: 'the banner to show the paused scan',
  })
  assert.match(await phase.textContent(), /^(Measuring folder|Scanning|Finishing up|Analyzing) \(paused\)$/)
  // The job's own progress line (files counted or walked, or the finishing step), then
  // "paused"; empty when the pause came before the scan's first progress report.
  assert.match(await detail.textContent(), /^((measuring|[\d,]+ of [\d,]+ files|finishing up|Scan complete).*)?  \u00b7  paused$/)
  const pauseButton = page.locator('.pv-banner-pause')
  assert.equal((await pauseButton.textContent()).trim().endsWith('Resume'), true)
  assert.equal(await page.locator('.pv-banner-stop').isVisible(), true)
  await screenshot(page, 'banner-paused.png')

  // The banner's own button resumes the job; the poll then follows it to its end.
  await pauseButton.click()
  await waitUntil(async () => (await phase.textContent()) === 'Done', {
    timeout_ms: 90000,
    interval_ms: 100,
    what: 'the banner to show Done',
  })
  assert.equal(await detail.textContent(), 'Scan complete')
  assert.equal(await page.locator('.pv-banner-dismiss').isVisible(), true)
  assert.equal(await page.locator('.pv-banner-pause').isVisible(), false)
  assert.equal(parseFloat(await page.locator('.pv-banner-fill').evaluate((e) => e.style.width)), 100)
  await screenshot(page, 'banner-done.png')

  const files = await pageRequest('GET', '/api/files?page_size=1')
  assert.equal(files.body.total, count)
  const job = await pageRequest('GET', '/api/job')
  assert.equal(job.body.kind, 'scan')
  assert.equal(job.body.finished, true)
  assert.equal(job.body.busy, false)

  await page.locator('.pv-banner-dismiss').click()
  await waitUntil(async () => !(await page.locator('.pv-banner').isVisible()), { what: 'the banner to hide' })
})

test('reveal hands only the folder to the opener', async () => {
  const file = path.join(sandbox.data, 'notes', 'todo.sh')
  fs.mkdirSync(path.dirname(file), { recursive: true })
  fs.writeFileSync(file, '#!/bin/sh\necho should never run\n', { mode: 0o755 })
  const shown = await pageRequest('POST', '/api/reveal', { path: file })
  assert.deepEqual(shown.body, { ok: true })
  const opened = await waitUntil(() => sandbox.opened().find((u) => u === path.dirname(file)), {
    what: 'the opener to be called',
  })
  assert.equal(opened, path.dirname(file))
  assert.equal(sandbox.opened().includes(file), false)
  assert.deepEqual((await pageRequest('POST', '/api/reveal', { path: file + '.gone' })).body, { ok: false })
  assert.equal((await pageRequest('POST', '/api/reveal', { path: 'notes' })).status, 400)
})
