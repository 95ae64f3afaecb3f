// The Backups screen end to end with the real tools: tag a folder Onsite backup, check
// coverage, see the gap list, open the Synchronize dialog, preview with a dry run (nothing
// written), run it for real (rsync mirrors the master), and see onsite coverage reach 100 %.
//
// The offsite leg runs a stand-in script named in the settings, so no cloud remote is
// needed; it only reports how it was called.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { after, before, test } from 'node:test'
import { launchBrowser, makeSandbox, startDesktop, waitUntil } from './harness.mjs'

let sandbox
let app
let browser
let page

const banner = () => page.locator('.pv-banner')

async function pageCall(method, url, body) {
  return page.evaluate(async ([m, u, b]) => (await fetch(u, {
    method: m,
    credentials: 'same-origin',
    headers: { Accept: 'application/json', 'Content-Type': 'application/json' },
    body: b === undefined ? undefined : JSON.stringify(b),
  })).json(), [method, url, body])
}

async function waitForDone(detail) {
  await waitUntil(async () => (await banner().isVisible()) && (await page.locator('.pv-banner-phase').textContent()) === 'Done',
    { timeout_ms: 60000, interval_ms: 100, what: 'the banner to show Done' })
  const text = await page.locator('.pv-banner-detail').textContent()
  if (detail) assert.match(text, detail)
  await page.locator('.pv-banner-dismiss').click()
  return text
}

async function waitIdle() {
  await waitUntil(async () => !(await pageCall('GET', '/api/job')).busy, { timeout_ms: 60000, what: 'the job to end' })
}

before(async () => {
  sandbox = makeSandbox('backups')
  const master = path.join(sandbox.data, 'Masters')
  fs.mkdirSync(path.join(master, 'trip'), { recursive: true })
  fs.writeFileSync(path.join(master, 'notes.txt'), 'notes\n')
  fs.writeFileSync(path.join(master, 'trip', 'day1.txt'), 'first day\n')
  fs.writeFileSync(path.join(master, 'trip', 'day2.txt'), 'second day, longer\n')
  fs.mkdirSync(path.join(sandbox.data, 'Backup'), { recursive: true })
  const script = path.join(sandbox.root, 'offsite.sh')
  fs.writeFileSync(script, 'echo "offsite stand-in $*"\n')
  fs.writeFileSync(path.join(sandbox.pilvarHome, 'config.json'), JSON.stringify({ offsite_sync_script: script }))

  app = await startDesktop(sandbox)
  browser = await launchBrowser(sandbox)
  page = browser.pages()[0] ?? (await browser.newPage())
  await page.goto(app.launchUrl)
  await page.locator('.pv-nav [data-tab="cloud"]').waitFor({ state: 'visible' })
  for (const name of ['Masters', 'Backup']) {
    const reg = await pageCall('POST', '/api/drives/register', { path: path.join(sandbox.data, name) })
    assert.equal(reg.drive?.label, name)
    assert.deepEqual(await pageCall('POST', '/api/scan/start', { drive_id: reg.drive.id }), { started: true })
    await waitIdle()
  }
})

after(async () => {
  await browser?.close().catch(() => {})
  await app?.proc.stop()
  sandbox?.remove()
})

test('tag, check, synchronise (dry run, then for real) and reach full onsite coverage', async () => {
  await page.reload()
  await page.locator('.pv-nav [data-tab="cloud"]').click()
  const backupRow = page.locator('[data-role-folder="Backup"]')
  await backupRow.waitFor({ state: 'visible' })
  assert.match(await page.locator('[data-gap-list]').textContent(), /Run 'Check backup coverage'/)

  await backupRow.locator('[data-role-select]').click()
  await page.locator('.q-menu .q-item').filter({ hasText: /^Onsite backup$/ }).click()
  await waitUntil(async () => (await pageCall('GET', '/api/backup/roles')).folders.find((f) => f.label === 'Backup')?.role === 'onsite_backup',
    { what: 'the role to be stored' })

  await page.locator('[data-run-coverage]').click()
  await waitForDone(/^0% backed up onsite$/)
  await page.locator('[data-gap-total]').waitFor({ state: 'visible' })
  assert.equal(await page.locator('[data-gap-total]').textContent(), '3 need a backup')
  assert.equal(await page.locator('[data-gap-row]').count(), 3)
  assert.match(await page.locator('[data-coverage-tiles]').textContent(), /Onsite backup\s*0%/i)

  // The dialog shows the plan; a dry run writes nothing.
  await page.locator('[data-open-sync]').click()
  const dialog = page.locator('[data-sync-dialog]')
  await dialog.waitFor({ state: 'visible' })
  const dest = path.join(sandbox.data, 'Backup', 'Masters')
  assert.equal((await dialog.locator('[data-sync-pair]').textContent()).trim(), `Masters  \u2192  ${dest}`)
  assert.equal(await dialog.locator('[data-sync-offsite]').textContent(), 'Offsite: run offsite.sh')
  await dialog.locator('[data-sync-dry]').click()
  await waitForDone(/^Dry run complete — nothing written$/)
  assert.equal(fs.existsSync(dest), false)

  await page.locator('[data-open-sync]').click()
  await dialog.waitFor({ state: 'visible' })
  await dialog.locator('[data-sync-run]').click()
  await waitForDone(/^Synchronized$/)
  assert.equal(fs.readFileSync(path.join(dest, 'trip', 'day2.txt'), 'utf8'), 'second day, longer\n')

  // The re-check after the sync rescanned the backup: every master file is covered.
  await page.locator('[data-all-protected]').waitFor({ state: 'visible' })
  assert.match(await page.locator('[data-all-protected]').textContent(), /Every master file has an onsite backup\.$/)
  assert.match(await page.locator('[data-coverage-tiles]').textContent(), /Onsite backup\s*100%/i)
  const coverage = (await pageCall('GET', '/api/backup/coverage')).coverage
  assert.equal(coverage.backed_up, 3)
  assert.equal(coverage.master_files, 3)
})
