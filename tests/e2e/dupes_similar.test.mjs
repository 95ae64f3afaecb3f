// The Dedupe screen's two tiers driven as a user would, on a generated tree of exact copies,
// a re-saved document (other line endings and trailing blanks, so not byte-identical) and a
// photo saved again at half its size. Detect Dupes with images on, review both tiers, let the
// newest copy be the keeper, untick a copy, quarantine the similar copies, move the exact
// copies to a folder picked in the in-page folder browser, and see the groups shrink; last,
// remove the folder from the inventory from its card. Screenshots go to the artefacts folder.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import zlib from 'node:zlib'
import { after, before, test } from 'node:test'
import { makeSandbox, screenshot, waitUntil, openWindow, closeWindow } from './harness.mjs'

let sandbox
let app
let browser
let page
let folder

// --- a tiny PNG writer (8-bit RGB, no interlace) -------------------------------------------

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1
  return c >>> 0
})

function crc32(buf) {
  let c = 0xffffffff
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8)
  return (c ^ 0xffffffff) >>> 0
}

function chunk(type, data) {
  const out = Buffer.alloc(12 + data.length)
  out.writeUInt32BE(data.length, 0)
  out.write(type, 4, 'ascii')
  data.copy(out, 8)
  out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length)
  return out
}

// A picture defined on the unit square, so that every size shows the same scene.
function scene(u, v) {
  const sky = 60 + 150 * v
  const sun = Math.hypot(u - 0.3, v - 0.35) < 0.15 ? 90 : 0
  const hill = v > 0.65 + 0.1 * Math.sin(u * 6) ? -80 : 0
  const g = Math.max(0, Math.min(255, sky + sun + hill))
  return [Math.min(255, g + 40), g, Math.max(0, g - 40)]
}

function png(width, height) {
  const raw = Buffer.alloc((width * 3 + 1) * height)
  for (let y = 0; y < height; y++) {
    const row = y * (width * 3 + 1)
    raw[row] = 0 // no filter
    for (let x = 0; x < width; x++) {
      const [r, g, b] = scene((x + 0.5) / width, (y + 0.5) / height)
      raw.set([r, g, b], row + 1 + x * 3)
    }
  }
  const ihdr = Buffer.alloc(13)
  ihdr.writeUInt32BE(width, 0)
  ihdr.writeUInt32BE(height, 4)
  ihdr.set([8, 2, 0, 0, 0], 8) // depth 8, RGB
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ])
}

// --- the tree --------------------------------------------------------------------------

const NOTES = ['Plan for the trip', 'Day 1: the coast', 'Day 2: the hills', '']
const at = (...parts) => path.join(folder, ...parts)

function write(rel, data, age_s) {
  const p = at(rel)
  fs.mkdirSync(path.dirname(p), { recursive: true })
  fs.writeFileSync(p, data)
  const when = new Date(Date.now() - age_s * 1000)
  fs.utimesSync(p, when, when)
}

before(async () => {
  sandbox = makeSandbox('dupes-similar')
  folder = path.join(sandbox.data, 'Mixed')
  const song = Buffer.alloc(4096, 7)
  write('music/song.dat', song, 3000) // the older copy, shorter path
  write('backup/old/song.dat', song, 60) // the newer copy
  write('notes/plan.txt', NOTES.join('\n'), 500)
  write('notes/old/plan copy.txt', NOTES.map((l) => `${l}  `).join('\r\n'), 400)
  write('photos/sunset.png', png(256, 256), 200)
  write('photos/small/sunset.png', png(128, 128), 100)
  fs.mkdirSync(path.join(sandbox.home, 'Review'), { recursive: true })
  ;({ app, browser, page } = await openWindow(sandbox))
})

after(async () => {
  await closeWindow({ app, browser })
  sandbox?.remove()
})

const screen = () => page.locator('[data-screen="dedupe"]')
const banner = () => page.locator('.pv-banner')
const groups = () => screen().locator('[data-group]')

async function waitForDone() {
  await waitUntil(async () => (await banner().isVisible()) && (await page.locator('.pv-banner-phase').textContent()) === 'Done',
    { timeout_ms: 90000, interval_ms: 100, what: 'the banner to show Done' })
  await page.locator('.pv-banner-dismiss').click()
}

async function api(method, url, body) {
  return page.evaluate(async ([m, u, b]) => {
    const res = await fetch(u, { method: m, headers: { 'Content-Type': 'application/json' }, body: b ? JSON.stringify(b) : undefined })
    return { status: res.status, body: await res.json() }
  }, [method, url, body])
}

// "groups files" of a tier card, e.g. "2 4".
async function card(tier) {
  const figures = await screen().locator(`[data-tier-card="${tier}"] .pv-heading`).allTextContents()
  return figures.slice(0, 2).join(' ')
}

// The member rows of the shown groups: [{ path, keep, ticked }].
async function members() {
  return screen().locator('[data-member]').evaluateAll((rows) =>
    rows.map((r) => ({
      text: r.textContent,
      keep: [...r.querySelectorAll('.pv-chip')].some((c) => c.textContent.trim() === 'keep'),
      ticked: r.querySelector('.q-checkbox')?.getAttribute('aria-checked') === 'true',
    })))
}

async function pickTier(label) {
  await screen().locator('.q-radio').filter({ hasText: label }).click()
}

async function pickOption(select, label) {
  await screen().locator(select).click()
  await page.locator('.q-menu .q-item').filter({ hasText: label }).click()
}

test('Detect Dupes with images on finds the exact copies, the re-saved document and the resized photo', async () => {
  const reg = await api('POST', '/api/drives/register', { path: folder })
  assert.equal(reg.status, 200)
  assert.equal((await api('POST', '/api/scan/start', { drive_id: reg.body.drive.id })).body.started, true)
  await waitUntil(async () => !(await api('GET', '/api/job')).body.busy, { timeout_ms: 60000, what: 'the scan to end' })
  await page.reload()
  await page.locator('.pv-nav [data-tab="dedupe"]').click()
  await screen().locator('[data-dup-folder="Mixed"]').waitFor()
  const images = screen().locator('.q-checkbox').filter({ hasText: 'Include Similar Photos (Slower)' })
  if ((await images.getAttribute('aria-checked')) !== 'true') await images.click()
  await waitUntil(async () => (await images.getAttribute('aria-checked')) === 'true', { what: 'images on' })
  await screen().getByRole('button', { name: 'Detect Dupes' }).click()
  await waitForDone()
  await waitUntil(async () => (await card('exact')) === '1 2' && (await card('similar')) === '2 4',
    { what: 'one exact and two similar groups' })
  await waitUntil(async () => (await groups().count()) === 1, { what: 'the exact group' })
})

test('the keeper follows the rule: oldest, then newest; the ticks follow it', async () => {
  let rows = await members()
  assert.equal(rows.length, 2)
  const keep = (r) => r.find((m) => m.keep)
  assert.match(keep(rows).text, /music/, 'the oldest copy is kept by default')
  assert.deepEqual(rows.map((m) => m.ticked), rows.map((m) => !m.keep))
  await pickOption('[data-keeper-strategy]', 'Newest copy')
  await waitUntil(async () => /backup/.test(keep(await members())?.text ?? ''), { what: 'the newest copy marked keep' })
  rows = await members()
  assert.deepEqual(rows.map((m) => m.ticked), rows.map((m) => !m.keep), 'the ticks moved with the keeper')
  await screenshot(page, 'dedupe-keeper-newest.png')
})

test('the similar tier lists the document and the photo; an unticked copy is left alone', async () => {
  await pickTier('Similar')
  await waitUntil(async () => (await groups().count()) === 2, { what: 'two similar groups' })
  const doc = groups().filter({ hasText: 'plan' })
  const photo = groups().filter({ hasText: 'sunset' })
  assert.equal(await doc.locator('[data-member]').count(), 2)
  assert.equal(await photo.locator('[data-member]').count(), 2)
  // The photo group keeps the larger picture whatever the rule.
  assert.match(await photo.locator('[data-member]').filter({ hasText: 'keep' }).textContent(), /sunset\.png/)
  assert.doesNotMatch(await photo.locator('[data-member]').filter({ hasText: 'keep' }).textContent(), /small/)
  await screenshot(page, 'dedupe-similar.png')

  // Untick the document's copy: only the photo is cleaned up.
  await doc.locator('[data-member] .q-checkbox[aria-checked="true"]').first().click()
  await screen().getByRole('button', { name: 'Clean up…' }).click()
  const dialog = page.locator('[data-dup-cleanup]')
  await dialog.waitFor()
  assert.match(await dialog.locator('[data-plan-counts]').textContent(), /^\s*1 copies across 1 groups/)
  assert.equal(await dialog.getByRole('button', { name: 'Move to Trash' }).count(), 0, 'no Trash for similar files')
  await dialog.getByRole('button', { name: 'Quarantine (undoable)' }).click()
  await waitForDone()
  assert.ok(!fs.existsSync(at('photos/small/sunset.png')), 'the smaller photo is quarantined')
  assert.ok(fs.existsSync(at('photos/sunset.png')))
  assert.ok(fs.existsSync(at('notes/plan.txt')) && fs.existsSync(at('notes/old/plan copy.txt')))
  const { batches } = (await api('GET', '/api/quarantine/batches')).body
  assert.deepEqual(batches.map((b) => b.files), [1])
  await waitUntil(async () => (await card('similar')) === '1 2', { what: 'the similar groups to shrink' })
})

test('the exact copy moves to a folder picked in the folder browser', async () => {
  await pickTier('Exact')
  await waitUntil(async () => (await groups().count()) === 1, { what: 'the exact group' })
  await screen().getByRole('button', { name: 'Clean up…' }).click()
  const dialog = page.locator('[data-dup-cleanup]')
  await dialog.waitFor()
  await dialog.getByRole('button', { name: 'Move to folder…' }).click()
  const browser_ = dialog.locator('[data-folder-browser]')
  await browser_.waitFor()
  // A folder inside the scanned one is refused with the reason; nothing moves.
  await browser_.locator('[data-folder-browser-path]').filter({ hasText: sandbox.home }).waitFor()
  await browser_.getByRole('button', { name: 'Up one folder' }).click()
  await browser_.getByText('data', { exact: true }).click()
  await browser_.getByText('Mixed', { exact: true }).click()
  await browser_.getByRole('button', { name: 'Move here' }).click()
  await page.locator('.q-notification').filter({ hasText: 'scanned location' }).first().waitFor()
  assert.ok(fs.existsSync(at('music/song.dat')))
  await screenshot(page, 'dedupe-move-refused.png')
  // Back home, into Review: the older copy moves there, the newest stays.
  await browser_.getByRole('button', { name: 'Up one folder' }).click()
  await browser_.getByRole('button', { name: 'Up one folder' }).click()
  await browser_.getByText('home', { exact: true }).click()
  await browser_.getByText('Review', { exact: true }).click()
  await screenshot(page, 'dedupe-move-browser.png')
  await browser_.getByRole('button', { name: 'Move here' }).click()
  await waitForDone()
  assert.ok(!fs.existsSync(at('music/song.dat')))
  assert.ok(fs.existsSync(at('backup/old/song.dat')), 'the newest copy is the keeper')
  assert.ok(fs.existsSync(path.join(sandbox.home, 'Review', 'Mixed', 'music', 'song.dat')))
  const audit = (await api('GET', '/api/file_actions?limit=10')).body.actions
  assert.ok(audit.some((a) => a.action === 'move' && a.status === 'done' && a.src_path === at('music/song.dat')), JSON.stringify(audit))
  await waitUntil(async () => (await card('exact')) === '0 0', { what: 'the exact group to go' })
  await screen().locator('[data-dup-empty]').waitFor()
})

test('a folder is removed from the inventory from its card, after the confirmation', async () => {
  await screen().locator('[data-dup-folder="Mixed"]').getByRole('button', { name: 'Remove from inventory' }).click()
  const confirm = page.locator('.pv-confirm').filter({ hasText: "Remove 'Mixed' from the inventory?" })
  await confirm.waitFor()
  await screenshot(page, 'dedupe-remove-folder.png')
  await confirm.getByRole('button', { name: 'Remove', exact: true }).click()
  await waitForDone()
  await screen().getByText('Nothing inventoried yet').waitFor()
  assert.ok(fs.existsSync(at('backup/old/song.dat')), 'files on disk are not touched')
})
