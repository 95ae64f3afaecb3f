// The Scan & Sort screen, its Files browser and the Help and Settings screens, driven as a
// user would: typing a folder into the Add folder dialog, scanning it through the banner,
// narrowing the file list, ticking files on two pages and moving them to the Trash, removing
// the folder. Files land in the freedesktop Trash under the test's own HOME. Screenshots of
// each screen (1240x840) are kept in the artefacts folder.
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

// 12 documents, 6 songs and 4 clips with distinct sizes; the clips are the newest files.
const FILES = [
  ...Array.from({ length: 12 }, (_, i) => [`doc_${String(i).padStart(2, '0')}.txt`, 100 + i * 10, i]),
  ...Array.from({ length: 6 }, (_, i) => [`song_${i}.mp3`, 1000 + i * 10, 20 + i]),
  ...Array.from({ length: 4 }, (_, i) => [`clip_${i}.mov`, 2000 + i * 10, 40 + i]),
]

before(async () => {
  sandbox = makeSandbox('screens')
  folder = path.join(sandbox.data, 'Pics')
  fs.mkdirSync(path.join(folder, 'sub'), { recursive: true })
  const base = Date.now() / 1000 - 100000
  for (const [name, size, age] of FILES) {
    const p = path.join(folder, name.startsWith('clip') ? 'sub' : '', name)
    fs.writeFileSync(p, 'x'.repeat(size))
    fs.utimesSync(p, base + age * 60, base + age * 60)
  }
  ;({ app, browser, page } = await openWindow(sandbox))
})

after(async () => {
  await closeWindow({ app, browser })
  sandbox?.remove()
})

const banner = () => page.locator('.pv-banner')
const rows = () => page.locator('[data-files-browser] [data-file-row]')
const browserButton = (name) => page.locator('[data-files-browser]').getByRole('button', { name, exact: true })
const range = () => page.locator('[data-files-browser] .pv-pager-range')

async function waitForDone(detail) {
  await waitUntil(async () => (await banner().isVisible()) && (await page.locator('.pv-banner-phase').textContent()) === 'Done',
    { timeout_ms: 60000, interval_ms: 100, what: 'the banner to show Done' })
  if (detail) assert.match(await page.locator('.pv-banner-detail').textContent(), detail)
  await page.locator('.pv-banner-dismiss').click()
}

async function names() {
  return rows().locator('.pv-file-name').allTextContents()
}

async function waitForRange(text) {
  await waitUntil(async () => (await range().count()) > 0 && (await range().textContent()) === text,
    { what: `the pager to read ${text}` })
}

async function choose(label, option) {
  await page.locator('[data-files-browser] .q-select').filter({ hasText: label }).click()
  await page.locator('.q-menu .q-item').filter({ hasText: new RegExp(`^${option}$`) }).click()
}

function onDisk(dir) {
  const out = []
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    if (e.isDirectory()) out.push(...onDisk(path.join(dir, e.name)))
    else out.push(e.name)
  }
  return out.sort()
}

test('an empty inventory shows its empty states', async () => {
  await page.getByText('No drives or folders yet.', { exact: false }).waitFor()
  await screenshot(page, 'scan-empty.png')
})

test('a typed path refuses what cannot be scanned, then adds and scans the folder', async () => {
  await page.getByRole('button', { name: 'Add folder…' }).click()
  const dialog = page.locator('.pv-add-dialog')
  await dialog.waitFor()
  const input = dialog.getByLabel('Folder path')
  for (const [text, message] of [
    ['/', 'Please choose a specific folder, not the whole startup disk.'],
    [path.join(sandbox.data, 'absent'), 'That path does not exist or is not a folder.'],
    ['relative/folder', 'That path does not exist or is not a folder.'],
  ]) {
    await input.fill(text)
    await dialog.getByRole('button', { name: 'Add', exact: true }).click()
    await page.locator('.q-notification').filter({ hasText: message }).first().waitFor()
  }
  assert.equal(await dialog.locator('[data-pending]').count(), 0)

  // The folder browser walks to the folder from the typed parent.
  await input.fill(sandbox.data)
  await dialog.getByRole('button', { name: 'Browse…' }).click()
  await dialog.locator('[data-folder-browser]').getByText('Pics', { exact: true }).click()
  await dialog.locator('[data-folder-browser]').getByText(folder).waitFor()
  await dialog.getByRole('button', { name: 'Add this folder' }).click()
  await dialog.locator('[data-pending]').filter({ hasText: folder }).waitFor()
  await input.fill(folder)
  await dialog.getByRole('button', { name: 'Add', exact: true }).click()
  assert.equal(await dialog.locator('[data-pending]').count(), 1, 'the same path is pending once')
  await screenshot(page, 'add-folder.png')

  await dialog.getByRole('button', { name: 'Scan selected' }).click()
  await waitForDone(/^Scan complete/)
  const card = page.locator('[data-folder="Pics"]')
  await card.waitFor()
  assert.match(await card.textContent(), /22 files · .+ {2}· {2}last scan: completed/)
  const files = page.locator('.pv-scan-stat').filter({ hasText: 'FILES' })
  await waitUntil(async () => (await files.textContent()).includes('22'), { what: 'the Files total' })
  await waitForRange('1–10 of 22')
  await page.locator('[data-overview]').waitFor()
  await screenshot(page, 'scan.png')
})

test('the Files browser searches, filters, sorts and pages', async () => {
  await page.getByLabel('Search by name').fill('song')
  await waitForRange('1–6 of 6')
  assert.deepEqual(await names(), ['song_5.mp3', 'song_4.mp3', 'song_3.mp3', 'song_2.mp3', 'song_1.mp3', 'song_0.mp3'])
  await page.getByLabel('Search by name').fill('')
  await waitForRange('1–10 of 22')

  await choose('File types', 'Videos')
  await waitForRange('1–4 of 4')
  await choose('File types', 'All files')
  await waitForRange('1–10 of 22')

  await choose('Sort by', 'Last updated')
  await waitUntil(async () => (await names())[0] === 'clip_3.mov', { what: 'the newest file first' })
  assert.deepEqual((await names()).slice(0, 5), ['clip_3.mov', 'clip_2.mov', 'clip_1.mov', 'clip_0.mov', 'song_5.mp3'])
  await choose('Sort by', 'Size')
  await waitUntil(async () => (await names())[0] === 'clip_3.mov' && (await names())[4] === 'song_5.mp3', { what: 'size order' })

  await browserButton('Next page').click()
  await waitForRange('11–20 of 22')
  await browserButton('Previous page').click()
  await waitForRange('1–10 of 22')

  for (const mode of ['Icons', 'Thumbnails', 'List']) {
    await page.locator('[data-files-browser] .pv-view-switcher').getByRole('button', { name: mode }).click()
    await waitUntil(async () => (await rows().count()) === 10, { what: `${mode} view rows` })
    if (mode === 'Thumbnails') await screenshot(page, 'files-thumbnails.png')
  }
})

test('unticking the folder empties the list; ticking it back restores it', async () => {
  const tick = page.getByRole('checkbox', { name: 'Include Pics' })
  await tick.click()
  await page.getByText('No folders selected. Tick a folder on the left to see its files.').waitFor()
  await screenshot(page, 'files-no-scope.png')
  await tick.click()
  await waitForRange('1–10 of 22')
})

test('files ticked on two pages go to the Trash; the rest stay', async () => {
  const tickRow = (i) => rows().nth(i).locator('.pv-row-checkbox').click()
  const picked = []
  picked.push(...(await names()).slice(0, 2))
  await tickRow(0)
  await tickRow(1)
  await browserButton('Next page').click()
  await waitForRange('11–20 of 22')
  picked.push((await names())[0])
  await tickRow(0)
  await page.locator('[data-selection-count]').filter({ hasText: '- 3 files selected' }).waitFor()

  await page.getByRole('switch', { name: 'Show only ticked' }).click()
  await waitForRange('1–3 of 3')
  assert.deepEqual((await names()).sort(), [...picked].sort())

  // With only videos in view, the dialog says how many ticked files are hidden.
  await choose('File types', 'Videos')
  await page.getByRole('button', { name: 'Clean up…' }).click()
  const dialog = page.locator('.pv-cleanup')
  await dialog.waitFor()
  assert.match(await dialog.locator('[data-cleanup-count]').textContent(), /^\s*3 file\(s\) · /)
  const hidden = picked.filter((n) => !n.startsWith('clip')).length
  if (hidden) assert.match(await dialog.locator('[data-hidden-count]').textContent(), new RegExp(`^${hidden} of the ticked files`))
  await screenshot(page, 'cleanup-dialog.png')

  // Delete permanently asks again; Cancel there leaves the clean-up dialog open.
  await dialog.getByRole('button', { name: 'Delete permanently' }).click()
  const confirm = page.locator('.pv-confirm').filter({ hasText: 'Permanently delete these files?' })
  await confirm.waitFor()
  await confirm.getByRole('button', { name: 'Cancel' }).click()
  await dialog.getByRole('button', { name: 'Move to Trash' }).click()
  await waitForDone(/^3 moved to Trash/)

  const trash = path.join(sandbox.home, '.local/share/Trash')
  assert.deepEqual(fs.readdirSync(path.join(trash, 'files')).sort(), [...picked].sort())
  assert.deepEqual(fs.readdirSync(path.join(trash, 'info')).sort(), picked.map((n) => `${n}.trashinfo`).sort())
  const left = onDisk(folder)
  assert.equal(left.length, 19)
  assert.deepEqual(left, FILES.map(([n]) => n).filter((n) => !picked.includes(n)).sort())
  await choose('File types', 'All files')
  await page.getByRole('switch', { name: 'Show only ticked' }).click()
  await waitForRange('1–10 of 19')
  assert.equal(await page.getByRole('button', { name: 'Clean up…' }).isDisabled(), true)
})

test('removing the folder forgets it and leaves its files on disk', async () => {
  const card = page.locator('[data-folder="Pics"]')
  await card.getByRole('button', { name: 'Remove from inventory' }).click()
  const confirm = page.locator('.pv-confirm').filter({ hasText: "Remove 'Pics' from the inventory?" })
  await confirm.waitFor()
  await screenshot(page, 'remove-confirm.png')
  await confirm.getByRole('button', { name: 'Remove', exact: true }).click()
  await waitForDone()
  await page.getByText('No drives or folders yet.', { exact: false }).waitFor()
  assert.equal(onDisk(folder).length, 19)
})

test('a home folder asks first, and "Choose folders instead" scans only the ticked subfolders', async () => {
  const home = sandbox.home
  for (const [rel, size] of [['Docs/a.txt', 10], ['Docs/inner/b.txt', 20], ['Music/c.mp3', 30]]) {
    fs.mkdirSync(path.dirname(path.join(home, rel)), { recursive: true })
    fs.writeFileSync(path.join(home, rel), 'y'.repeat(size))
  }
  const status = await page.evaluate(async (p) => {
    const res = await fetch('/api/drives/register', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ path: p }),
    })
    return res.status
  }, home)
  assert.equal(status, 200)
  await page.reload()
  const label = path.basename(home)
  const card = page.locator(`[data-folder="${label}"]`)
  await card.getByRole('button', { name: 'Rescan' }).click()
  const confirm = page.locator('.pv-confirm').filter({ hasText: `Scan the entire '${label}'?` })
  await confirm.waitFor()
  await confirm.getByRole('button', { name: 'Choose folders instead' }).click()

  const picker = page.locator('[data-folder-picker]')
  await picker.getByText(`Scan specific folders on '${label}'`).waitFor()
  await picker.getByRole('button', { name: 'Scan selected' }).click()
  await page.locator('.q-notification').filter({ hasText: 'Select at least one folder.' }).first().waitFor()
  // "Docs" holds a folder of its own; "Music" does not.
  await picker.getByText('Docs  \u203a', { exact: true }).waitFor()
  await picker.getByText('Music', { exact: true }).waitFor()
  await screenshot(page, 'folder-picker.png')
  await picker.getByText('Docs  \u203a', { exact: true }).click()
  await picker.getByRole('button', { name: 'Scan selected' }).click()
  await waitForDone(/^Scan complete/)
  await waitForRange('1–2 of 2')
  assert.deepEqual((await names()).sort(), ['a.txt', 'b.txt'])
})

test('Help, Settings and About render', async () => {
  await page.locator('.pv-nav [data-tab="help"]').click()
  const help = page.locator('[data-screen="help"]')
  await help.getByText('How Pilvar works').waitFor()
  for (const title of ['Getting started', 'Scan', 'Dedupe', 'Activity', 'Good to know']) {
    await help.locator(`[data-topic="${title}"]`).waitFor()
  }
  await screenshot(page, 'help.png')

  await page.locator('.pv-nav [data-tab="settings"]').click()
  const settings = page.locator('[data-screen="settings"]')
  await settings.locator('[data-location="library"]').waitFor()
  assert.equal(await settings.locator('[data-location]').count(), 4)
  assert.match(await settings.locator('[data-location="support"]').textContent(), new RegExp(sandbox.pilvarHome.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')))
  await settings.getByText('Core principles').waitFor()
  assert.match(await settings.locator('[data-about]').textContent(), /v\d+\.\d+\.\d+/)
  await screenshot(page, 'settings.png')
  await settings.locator('[data-location="reports"]').getByRole('button', { name: 'Open' }).click()
  await waitUntil(() => sandbox.opened().some((u) => u.endsWith(path.join('Pilvar Assets', 'Reports')) || u.endsWith('/Reports')),
    { what: 'the Reports folder to be opened' })
})
