// The Library screen driven as a user would: scan a folder, create a library and build it,
// browse it, add files to the scanned folder and see them counted as new, see the estimate
// and build again, re-lay the library out flat, merge a second library into it, and delete
// it with its copies (confirmed twice), leaving the chosen location folder in place.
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
let libs

before(async () => {
  sandbox = makeSandbox('library')
  folder = path.join(sandbox.data, 'Pics')
  libs = path.join(sandbox.data, 'Libs')
  fs.mkdirSync(path.join(folder, 'trip'), { recursive: true })
  fs.mkdirSync(libs, { recursive: true })
  for (let i = 0; i < 6; i++) fs.writeFileSync(path.join(folder, `doc_${i}.txt`), `document ${i}`)
  for (let i = 0; i < 3; i++) fs.writeFileSync(path.join(folder, 'trip', `song_${i}.mp3`), `song ${i}`)
  fs.writeFileSync(path.join(folder, 'trip', 'copy_of_doc_0.txt'), 'document 0')
  ;({ app, browser, page } = await openWindow(sandbox))
})

after(async () => {
  await closeWindow({ app, browser })
  sandbox?.remove()
})

const banner = () => page.locator('.pv-banner')

async function waitForDone(detail) {
  await waitUntil(async () => (await banner().isVisible()) && (await page.locator('.pv-banner-phase').textContent()) === 'Done',
    { timeout_ms: 60000, interval_ms: 100, what: 'the banner to show Done' })
  const text = await page.locator('.pv-banner-detail').textContent()
  if (detail) assert.match(text, detail)
  await page.locator('.pv-banner-dismiss').click()
  return text
}

function onDisk(dir) {
  const out = []
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    if (e.isDirectory()) out.push(...onDisk(path.join(dir, e.name)).map((n) => `${e.name}/${n}`))
    else out.push(e.name)
  }
  return out.sort()
}

async function scan(rescan) {
  await page.locator('.pv-nav [data-tab="scan"]').click()
  await page.getByRole('button', { name: 'Add folder…' }).click()
  const dialog = page.locator('.pv-add-dialog')
  await dialog.waitFor()
  if (rescan) {
    await dialog.locator('.pv-add-row').filter({ hasText: 'Pics' }).locator('.q-checkbox').click()
  } else {
    await dialog.getByLabel('Folder path').fill(folder)
    await dialog.getByRole('button', { name: 'Add', exact: true }).click()
    await dialog.locator('[data-pending]').first().waitFor()
  }
  await dialog.getByRole('button', { name: 'Scan selected' }).click()
  await waitForDone(/^Scan complete/)
}

async function libraryTab() {
  await page.locator('.pv-nav [data-tab="library"]').click()
  await page.locator('[data-screen="library"]').waitFor()
}

async function newCountText(expected) {
  const line = page.locator('[data-new-count]')
  await waitUntil(async () => (await line.count()) > 0 && expected.test(await line.textContent()),
    { what: `the new-file line to match ${expected}` })
}

async function createLibrary(name) {
  await page.getByRole('button', { name: 'New library…' }).first().click()
  const dialog = page.locator('[data-new-library]')
  await dialog.waitFor()
  await dialog.getByLabel('Name').fill(name)
  await dialog.getByLabel('Location').fill(libs)
  await dialog.getByRole('button', { name: 'Create & build' }).click()
}

const card = (label) => page.locator(`[data-library="${label}"]`)

test('an empty library screen offers to create one', async () => {
  await scan(false)
  await libraryTab()
  await page.getByText('No libraries yet — create one to get started.').waitFor()
  await page.getByText('No libraries yet', { exact: true }).waitFor()
})

test('creating a library builds it and its contents can be browsed', async () => {
  await createLibrary('Main')
  await waitForDone(/^Library: 9 copied · 1 skipped$/)
  await card('PVL1_Main').waitFor()
  await newCountText(/^This library is up to date with the inventory\.$/)
  const rows = page.locator('[data-library-browser] [data-library-row]')
  await waitUntil(async () => (await rows.count()) === 9, { what: '9 rows in the library browser' })
  await page.getByLabel('Search by name').fill('song')
  await waitUntil(async () => (await rows.count()) === 3, { what: 'the search to narrow to 3 rows' })
  await page.getByLabel('Search by name').fill('')
  const main = path.join(libs, 'PVL1_Main')
  assert.ok(onDisk(main).includes('Documents/' + onDisk(path.join(main, 'Documents'))[0]))
  assert.equal(onDisk(main).filter((n) => !n.endsWith('.json')).length, 9)
  await screenshot(page, 'library.png')
})

test('new files in a scanned folder are counted and the estimate shows before the build', async () => {
  fs.writeFileSync(path.join(folder, 'new_a.txt'), 'fresh a')
  fs.writeFileSync(path.join(folder, 'trip', 'new_b.mp3'), 'fresh b')
  await scan(true)
  await libraryTab()
  await newCountText(/^2 file\(s\) in the inventory aren't in this library yet/)
  await card('PVL1_Main').locator('[data-action="build"]').click()
  const dialog = page.locator('[data-build-dialog]')
  await dialog.locator('[data-build-plan]').getByText('•  Add 2 new file(s) from the inventory.').waitFor()
  await screenshot(page, 'library-build.png')
  await dialog.getByRole('button', { name: 'Update', exact: true }).click()
  await waitForDone(/^Library: 2 copied · 10 skipped$/)
  await libraryTab()
  await newCountText(/up to date/)
})

test('choosing another layout re-files the library in place', async () => {
  await card('PVL1_Main').locator('[data-action="build"]').click()
  const dialog = page.locator('[data-build-dialog]')
  await dialog.getByText("Already up to date — change 'Organize by' to reorganize, or close.").waitFor()
  await dialog.locator('.q-select').filter({ hasText: 'Organize by' }).click()
  await page.locator('.q-menu .q-item').filter({ hasText: /^Flat \(single folder\)$/ }).click()
  await dialog.getByRole('button', { name: 'Reorganize & update' }).click()
  await waitForDone(/^Library: 0 copied/)
  const files = onDisk(path.join(libs, 'PVL1_Main'))
  assert.equal(files.filter((n) => n.includes('/')).length, 0, `flat: ${files}`)
  assert.equal(files.filter((n) => !n.endsWith('.json')).length, 11)
})

test('a second library merges into the first', async () => {
  fs.writeFileSync(path.join(folder, 'only_second.txt'), 'second only')
  await scan(true)
  await libraryTab()
  await createLibrary('Second')
  await waitForDone(/^Library: 12 copied/)
  await libraryTab()
  await page.getByRole('button', { name: 'Merge…' }).click()
  const dialog = page.locator('[data-merge-dialog]')
  await dialog.waitFor()
  await dialog.locator('.q-select').filter({ hasText: 'Merge into' }).click()
  await page.locator('.q-menu .q-item').filter({ hasText: /^PVL1_Main$/ }).click()
  await dialog.getByText('PVL2_Second', { exact: false }).click()
  await dialog.getByRole('button', { name: 'Merge', exact: true }).click()
  await waitForDone(/^Merged into Main: 1 moved from 1 library · 11 duplicates dropped$/)
  assert.ok(!fs.existsSync(path.join(libs, 'PVL2_Second')))
  await libraryTab()
  await card('PVL1_Main').waitFor()
  assert.equal(await card('PVL2_Second').count(), 0)
})

test('deleting the library with its copies asks twice and keeps the chosen location', async () => {
  await card('PVL1_Main').locator('[data-action="delete"]').click()
  const dialog = page.locator('[data-delete-dialog]')
  await dialog.getByText('Delete PVL1_Main?').waitFor()
  await dialog.locator('[data-remove-files]').click()
  await dialog.getByRole('button', { name: 'Delete library' }).click()
  await dialog.locator('[data-second-confirm]').waitFor()
  await dialog.getByRole('button', { name: 'Yes, delete the copies' }).click()
  await waitForDone(/^Deleted PVL1_Main: 12 files · .+ freed$/)
  assert.ok(!fs.existsSync(path.join(libs, 'PVL1_Main')))
  assert.ok(fs.existsSync(libs))
  assert.equal(onDisk(folder).length, 13, 'the originals are untouched')
  await libraryTab()
  await page.getByText('No libraries yet — create one to get started.').waitFor()
})
