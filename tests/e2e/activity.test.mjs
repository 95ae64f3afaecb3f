// The Activity screen against the real program: a tree with exact copies is scanned and its
// duplicates detected, copies are quarantined (through the Files clean-up route), and the
// screen restores a batch (the files come back byte for byte), purges another after asking
// twice, writes a Clutter Report and lists it, regenerates and dismisses a recommendation,
// clears the scan history and wipes the inventory behind their confirmations. A batch
// quarantined before the wipe is still restorable after it. Screenshots of the screen full
// and empty (and after the wipe) are kept in the artefacts folder.
import assert from 'node:assert/strict'
import crypto from 'node:crypto'
import fs from 'node:fs'
import path from 'node:path'
import { after, before, test } from 'node:test'
import { ARTIFACTS, makeSandbox, screenshot, waitUntil, openWindow, closeWindow } from './harness.mjs'

let sandbox
let app
let browser
let page
let box
let driveId
const originals = new Map() // relative path of a copy -> its bytes

before(async () => {
  sandbox = makeSandbox('activity')
  box = path.join(sandbox.data, 'Box')
  fs.mkdirSync(path.join(box, 'copies'), { recursive: true })
  fs.mkdirSync(path.join(sandbox.data, 'Later'), { recursive: true })
  const base = Date.now() / 1000 - 100000
  for (let i = 0; i < 3; i += 1) {
    const bytes = crypto.randomBytes(3000 + i * 500)
    const keep = path.join(box, `photo_${i}.bin`)
    const copy = path.join(box, 'copies', `photo_${i} copy.bin`)
    fs.writeFileSync(keep, bytes)
    fs.writeFileSync(copy, bytes)
    fs.utimesSync(keep, base, base)
    fs.utimesSync(copy, base + 60, base + 60)
    originals.set(path.relative(box, copy), bytes)
  }
  fs.writeFileSync(path.join(box, 'unique.txt'), 'only one of me')
  ;({ app, browser, page } = await openWindow(sandbox))
})

after(async () => {
  await closeWindow({ app, browser })
  sandbox?.remove()
})

// A call of the page's own API (the page holds the launch cookie).
async function apiCall(method, url, body) {
  return page.evaluate(
    async ([m, u, b]) => {
      const init = { method: m, credentials: 'same-origin', headers: { Accept: 'application/json' } }
      if (m !== 'GET') {
        init.headers['Content-Type'] = 'application/json'
        init.body = JSON.stringify(b ?? {})
      }
      const res = await fetch(u, init)
      return { status: res.status, body: await res.json().catch(() => null) }
    },
    [method, url, body],
  )
}

// Idle only on an answer that says so: a failed or empty answer is no proof the job ended.
async function waitIdle() {
  await waitUntil(async () => {
    const r = await apiCall('GET', '/api/job')
    return r.status === 200 && r.body?.busy === false
  }, { timeout_ms: 60000, interval_ms: 100, what: 'the job to end' })
}

async function startAndWait(url, body) {
  const r = await apiCall('POST', url, body)
  assert.equal(r.status, 200, JSON.stringify(r.body))
  assert.equal(r.body.started, true, `${url} did not start`)
  await waitIdle()
}

const screen = () => page.locator('[data-screen="activity"]')
const card = (name) => page.locator(`[data-card="${name}"]`)
const dialogButton = (name) => page.locator('.q-dialog').getByRole('button', { name, exact: true })
const notification = (text) => page.locator('.q-notification').filter({ hasText: text }).first()

async function quarantineCopies() {
  const rows = (await apiCall('GET', '/api/files?search=copy&page_size=50')).body.rows
  const ids = rows.map((r) => r.id ?? r.file_id)
  assert.equal(ids.length, 3)
  await startAndWait('/api/files/cleanup', { file_ids: ids, mode: 'quarantine' })
  for (const rel of originals.keys()) assert.equal(fs.existsSync(path.join(box, rel)), false, `${rel} left its place`)
  await reopenActivity()
}

async function assertCopiesBack() {
  // Should the end of the job have been seen early, its moves still land within moments; a
  // restore that skipped the files never brings them, and fails below with what it said.
  const allBack = () => [...originals.keys()].every((rel) => fs.existsSync(path.join(box, rel)))
  await waitUntil(async () => allBack(), { timeout_ms: 10000, what: 'the copies to come back' })
    .catch(() => {})
  // What the last job said, to tell a restore that skipped files from one that never ran.
  const job = (await apiCall('GET', '/api/job')).body
  const said = `(job: ${job?.kind} ${JSON.stringify(job?.message)}, error ${job?.error})`
  for (const [rel, bytes] of originals) {
    const at = path.join(box, rel)
    assert.ok(fs.existsSync(at), `${rel} is back ${said}`)
    assert.ok(fs.readFileSync(at).equals(bytes), `${rel} is back byte for byte`)
  }
}

async function openActivity() {
  await page.locator('[data-tab="activity"]').click()
  await screen().waitFor()
}

// Jobs started here through the API may end between two polls of the page, unseen by it:
// switching tabs renders the screen afresh.
async function reopenActivity() {
  await page.locator('[data-tab="scan"]').click()
  await openActivity()
}

test('the screen starts empty, then a scan and detection fill it', async () => {
  await openActivity()
  await screen().getByText('No reports yet.').waitFor()
  await card('storage').getByText(/^Database size on disk: /).waitFor()
  await screenshot(page, 'activity-empty.png')
  assert.equal(await card('quarantine').count(), 0, 'no batches: no quarantine card')
  assert.equal(await card('actions').count(), 0, 'no actions: no audit card')
  await card('coverage').getByText("Not checked yet — open Backups and run 'Check backup coverage'.").waitFor()
  await card('integrity').getByText(/last verified never/).waitFor()
  await card('libraries').getByText('No library activity yet — build a library from the Library tab.').waitFor()

  const reg = await apiCall('POST', '/api/drives/register', { path: box })
  await apiCall('POST', '/api/drives/register', { path: path.join(sandbox.data, 'Later') })
  driveId = reg.body.drive.id
  await startAndWait('/api/scan/start', { drive_id: driveId })
  await startAndWait('/api/dupes/detect', {})
  await reopenActivity()
  await card('scans').getByText('Box').first().waitFor()
  await card('storage').getByText(/^Database size on disk: /).waitFor()
  await waitUntil(async () => /(^|\D)7 files · /.test(await card('storage').textContent()),
    { what: 'the statistics to count the scanned files' })
})

test('a quarantined batch is restored from the screen, byte for byte', async () => {
  await quarantineCopies()
  const batch = card('quarantine').locator('[data-batch]').first()
  await batch.waitFor()
  assert.match(await batch.textContent(), /3 files ·/)
  assert.match(await batch.locator('[data-origin]').textContent(), /T/)
  await card('actions').waitFor()
  assert.match(await card('actions').locator('[data-actions-summary]').textContent(), /^3 done · 0 skipped · 0 failed · /)
  await page.screenshot({ path: path.join(ARTIFACTS, 'activity-full-page.png'), fullPage: true })
  await screenshot(page, 'activity-full.png')

  await batch.getByRole('button', { name: 'Restore' }).click()
  await notification('Restoring quarantined files').waitFor()
  await waitIdle()
  await assertCopiesBack()
  await card('quarantine').waitFor({ state: 'detached' })
})

test('purging a batch asks twice and then deletes the quarantined copies', async () => {
  await quarantineCopies()
  const batch = card('quarantine').locator('[data-batch]').first()
  await batch.waitFor()
  const name = await batch.getAttribute('data-batch')
  const assets = (await apiCall('GET', '/api/activity/settings')).body.assets_dir
  const folder = path.join(assets, 'Quarantine', name)
  const quarantined = () => (fs.existsSync(folder) ? fs.readdirSync(folder, { recursive: true }).filter((f) => f.endsWith('.bin')) : [])
  assert.equal(quarantined().length, 3)

  await batch.getByRole('button', { name: 'Delete this batch permanently' }).click()
  await page.getByText('Permanently delete quarantined files?').waitFor()
  assert.match(await page.locator('.q-dialog').textContent(), /This permanently deletes 3 quarantined file\(s\) \(.+\) from batch /)
  await dialogButton('Cancel').click()
  await page.getByText('Permanently delete quarantined files?').waitFor({ state: 'detached' })
  assert.equal(quarantined().length, 3, 'cancelled: nothing deleted')

  await batch.getByRole('button', { name: 'Delete this batch permanently' }).click()
  await dialogButton('Delete permanently').click()
  await page.getByText('Are you sure?').waitFor()
  assert.equal(quarantined().length, 3, 'the first answer alone deletes nothing')
  await dialogButton('Yes, delete for good').click()
  await notification('Deleting quarantined files').waitFor()
  await waitIdle()
  assert.equal(quarantined().length, 0)
  await card('quarantine').waitFor({ state: 'detached' })
})

test('the Clutter Report is written, opened and listed with the saved reports', async () => {
  const before = sandbox.opened().length
  await card('reports').getByRole('button', { name: 'Clutter Report' }).click()
  await notification('Clutter Report saved to Reports').waitFor()
  const row = card('reports').locator('tbody tr').filter({ hasText: 'Clutter' }).first()
  await row.waitFor()
  const name = (await row.locator('td').first().textContent()).trim()
  assert.match(name, /\.html$/)
  const opened = await waitUntil(() => sandbox.opened().slice(before).find((u) => u.endsWith(name)),
    { what: 'the report to be handed to the opener' })
  assert.equal(path.dirname(opened), (await apiCall('GET', '/api/activity/settings')).body.reports_dir)
  assert.ok(fs.existsSync(opened))
})

test('a recommendation is regenerated and dismissed', async () => {
  await card('recommendations').getByRole('button', { name: 'Regenerate' }).click()
  await notification('Recommendations regenerated.').waitFor()
  const rec = card('recommendations').locator('[data-rec]').filter({ hasText: "'Later' has never been scanned" })
  await rec.waitFor()
  // The notification just shown may lie over the row's button.
  await rec.locator('button[aria-label="Dismiss"]').dispatchEvent('click')
  await rec.waitFor({ state: 'detached' })
  const open = (await apiCall('GET', '/api/recommendations')).body.recommendations
  assert.ok(!open.some((r) => r.title.includes('Later')), 'dismissed for good')
})

test('clearing the scan history and wiping the inventory ask first; a quarantined batch survives the wipe', async () => {
  await page.getByRole('button', { name: 'Clear scan history' }).click()
  await page.getByText('Clear scan history?').waitFor()
  await dialogButton('Clear history').click()
  await notification('Clearing scan history').waitFor()
  await waitIdle()
  await card('scans').getByText('No scans yet.').waitFor()

  // The purged copies are written again and scanned, to be quarantined once more.
  for (const [rel, bytes] of originals) fs.writeFileSync(path.join(box, rel), bytes)
  await startAndWait('/api/scan/start', { drive_id: driveId })
  await quarantineCopies()
  await card('quarantine').locator('[data-batch]').first().waitFor()
  await page.getByRole('button', { name: 'Wipe all inventory' }).click()
  await page.getByText('Wipe the entire inventory?').waitFor()
  await dialogButton('Cancel').click()
  assert.equal((await apiCall('GET', '/api/drives')).body.drives.length, 2, 'cancelled: nothing wiped')
  await page.getByRole('button', { name: 'Wipe all inventory' }).click()
  await dialogButton('Wipe everything').click()
  await notification('Wiping inventory').waitFor()
  await waitIdle()
  assert.equal((await apiCall('GET', '/api/drives')).body.drives.length, 0)
  await waitUntil(async () => /(^|\D)0 files · /.test(await card('storage').textContent()),
    { what: 'the statistics to show the empty database' })

  // The wipe kept what the open batch needs: it is still listed, and comes back.
  const batch = card('quarantine').locator('[data-batch]').first()
  await batch.waitFor()
  await batch.getByRole('button', { name: 'Restore' }).click()
  // The job has started once the screen says so; only then does an idle runner mean done.
  await notification('Restoring quarantined files').waitFor()
  await waitIdle()
  await assertCopiesBack()
  await card('quarantine').waitFor({ state: 'detached' })

  await page.getByRole('button', { name: 'Delete all reports' }).click()
  await dialogButton('Delete reports').click()
  await notification(/Deleted \d+ report\(s\)/).waitFor()
  await card('reports').getByText('No reports yet.').waitFor()
  await page.evaluate(() => window.scrollTo(0, 0))
  await screenshot(page, 'activity-after-wipe.png')
})
