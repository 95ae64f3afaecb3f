// The Dedupe screen driven as a user would: Detect Dupes on a scanned folder of exact
// copies, review the groups (one keeper each, the copies ticked), untick a copy, clean up to
// the Trash and see the groups shrink, then quarantine what is left. Files land in the
// freedesktop Trash and the quarantine under the test's own HOME and PILVAR_HOME.
// Screenshots of the screen, empty and full, are kept in the artefacts folder.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { after, before, test } from 'node:test'
import { makeSandbox, screenshot, waitUntil, openWindow, closeWindow } from './harness.mjs'

let sandbox
let app
let browser
let page
let folder

// Three groups of byte-identical copies (3, 2 and 2 copies) and one file of its own.
const GROUPS = { a: [3, 'alpha'], b: [2, 'bravo'], c: [2, 'charlie'] }

before(async () => {
  sandbox = makeSandbox('dupes')
  folder = path.join(sandbox.data, 'Stuff')
  for (const [key, [copies, text]] of Object.entries(GROUPS)) {
    for (let i = 0; i < copies; i++) {
      const dir = path.join(folder, `copy${i}`)
      fs.mkdirSync(dir, { recursive: true })
      fs.writeFileSync(path.join(dir, `${key}.txt`), text.repeat(100 + i * 0))
    }
  }
  fs.writeFileSync(path.join(folder, 'unique.txt'), 'only one of me')
  ;({ app, browser, page } = await openWindow(sandbox))
})

after(async () => {
  await closeWindow({ app, browser })
  sandbox?.remove()
})

const screen = () => page.locator('[data-screen="dedupe"]')
const banner = () => page.locator('.pv-banner')

async function waitForDone() {
  await waitUntil(async () => (await banner().isVisible()) && (await page.locator('.pv-banner-phase').textContent()) === 'Done',
    { timeout_ms: 60000, interval_ms: 100, what: 'the banner to show Done' })
  await page.locator('.pv-banner-dismiss').click()
}

async function api(method, url, body) {
  return page.evaluate(async ([m, u, b]) => {
    const res = await fetch(u, { method: m, headers: { 'Content-Type': 'application/json' }, body: b ? JSON.stringify(b) : undefined })
    return { status: res.status, body: await res.json() }
  }, [method, url, body])
}

// The exact card's figures: "groups files", e.g. "3 7".
async function exactCard() {
  const figures = await screen().locator('[data-tier-card="exact"] .pv-heading').allTextContents()
  return figures.slice(0, 2).join(' ')
}

function filesLeft(name) {
  return [0, 1, 2].filter((i) => fs.existsSync(path.join(folder, `copy${i}`, name))).length
}

test('an empty inventory shows the empty card', async () => {
  await page.locator('.pv-nav [data-tab="dedupe"]').click()
  await screen().getByText('Nothing inventoried yet').waitFor()
  await screenshot(page, 'dedupe-empty.png')
})

test('Detect Dupes finds the groups with one keeper each and the copies ticked', async () => {
  const reg = await api('POST', '/api/drives/register', { path: folder })
  assert.equal(reg.status, 200)
  assert.equal((await api('POST', '/api/scan/start', { drive_id: reg.body.drive.id })).body.started, true)
  await waitUntil(async () => !(await api('GET', '/api/job')).body.busy, { timeout_ms: 60000, what: 'the scan to end' })
  await page.reload()
  await page.locator('.pv-nav [data-tab="dedupe"]').click()
  await screen().locator('[data-dup-folder="Stuff"]').waitFor()
  await screen().getByRole('button', { name: 'Detect Dupes' }).click()
  await waitForDone()
  await waitUntil(async () => (await exactCard()) === '3 7', { what: 'the exact figures' })
  const groups = screen().locator('[data-group]')
  await waitUntil(async () => (await groups.count()) === 3, { what: 'three groups' })
  for (let i = 0; i < 3; i++) {
    const members = groups.nth(i).locator('[data-member]')
    const n = await members.count()
    const ticked = await groups.nth(i).locator('[data-member] .q-checkbox[aria-checked="true"]').count()
    assert.equal(ticked, n - 1, 'every copy but the keeper is ticked')
  }
  await screenshot(page, 'dedupe.png')
})

test('an unticked copy stays through the clean-up to the Trash; the other groups go', async () => {
  // Untick one copy of the three-copy group.
  const big = screen().locator('[data-group]').filter({ hasText: '3 copies' })
  await big.locator('[data-member] .q-checkbox[aria-checked="true"]').first().click()
  await screen().getByRole('button', { name: 'Clean up…' }).click()
  const dialog = page.locator('[data-dup-cleanup]')
  await dialog.waitFor()
  assert.match(await dialog.locator('[data-plan-counts]').textContent(), /^\s*3 copies across 3 groups/)
  await screenshot(page, 'dedupe-cleanup.png')
  await dialog.getByRole('button', { name: 'Move to Trash' }).click()
  await waitForDone()
  assert.equal(filesLeft('a.txt'), 2)
  assert.equal(filesLeft('b.txt'), 1)
  assert.equal(filesLeft('c.txt'), 1)
  const trash = path.join(sandbox.home, '.local/share/Trash/files')
  assert.equal(fs.readdirSync(trash).length, 3)
  await waitUntil(async () => (await exactCard()) === '1 2', { what: 'the groups to shrink' })
})

test('quarantine takes the last copy and the delete asks twice', async () => {
  await screen().getByRole('button', { name: 'Clean up…' }).click()
  const dialog = page.locator('[data-dup-cleanup]')
  await dialog.waitFor()
  assert.match(await dialog.locator('[data-plan-counts]').textContent(), /^\s*1 copies across 1 groups/)
  await dialog.getByRole('button', { name: 'Delete permanently' }).click()
  const confirm = page.locator('.pv-confirm').filter({ hasText: 'Permanently delete these duplicates?' })
  await confirm.waitFor()
  await confirm.getByRole('button', { name: 'Cancel' }).click()
  assert.equal(filesLeft('a.txt'), 2, 'nothing deleted without the second confirmation')
  await dialog.getByRole('button', { name: 'Quarantine (undoable)' }).click()
  await waitForDone()
  assert.equal(filesLeft('a.txt'), 1)
  await screen().locator('[data-dup-empty]').waitFor()
  assert.equal(await exactCard(), '0 0')
})
