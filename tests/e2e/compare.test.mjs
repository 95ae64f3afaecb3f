// The Compare screen end to end: two folders scanned from the command line, compared in the
// window, the four buckets on screen, "Make A = B" through its confirmation and the job
// banner, then Refresh: everything matches, and nothing on either side was overwritten.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { after, before, test } from 'node:test'
import { makeSandbox, runPilvar, screenshot, waitUntil, openWindow, closeWindow } from './harness.mjs'

let sandbox
let app
let browser
let page
let A
let B

function put(root, rel, content) {
  fs.mkdirSync(path.dirname(path.join(root, rel)), { recursive: true })
  fs.writeFileSync(path.join(root, rel), content)
}

function onDisk(root) {
  const out = []
  const walk = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name)
      if (e.isDirectory()) walk(p)
      else out.push([path.relative(root, p), fs.readFileSync(p, 'utf8')])
    }
  }
  walk(root)
  return Object.fromEntries(out.sort())
}

before(async () => {
  sandbox = makeSandbox('compare')
  A = path.join(sandbox.data, 'Alpha')
  B = path.join(sandbox.data, 'Beta')
  put(A, 'same.txt', 'in both folders')
  put(B, 'moved/renamed.txt', 'in both folders')
  put(A, 'only-a/report.txt', 'only in alpha')
  put(B, 'only-b.txt', 'only in beta, longer')
  put(A, '2020/a.jpg', 'alpha version')
  put(B, '2020/a.jpg', 'beta version!!')
  for (const dir of [A, B]) {
    const scanned = await runPilvar(sandbox, ['scan', dir])
    assert.equal(scanned.code, 0, scanned.stdout + scanned.stderr)
  }
  ;({ app, browser, page } = await openWindow(sandbox))
})

after(async () => {
  await closeWindow({ app, browser })
  sandbox?.remove()
})

const stat = (name) => page.locator(`[data-stat="${name}"] .pv-stat-value`)

async function stats() {
  const out = {}
  for (const name of ['matched', 'a_only', 'b_only', 'conflicts']) out[name] = (await stat(name).textContent()).trim()
  return out
}

test('compare two folders, reconcile both ways, and see them match', async () => {
  await page.locator('.pv-nav [data-tab="compare"]').click()
  const screen = page.locator('[data-screen="compare"]')
  await screen.waitFor()
  // Defaults by label: Alpha on A, Beta on B.
  await waitUntil(async () => (await screen.locator('[data-test="picker-a"]').inputValue()) === 'Alpha' &&
    (await screen.locator('[data-test="picker-b"]').inputValue()) === 'Beta', { what: 'the default pickers' })
  await screen.getByText('Pick two folders and press Compare.').waitFor()

  await screen.locator('[data-test="compare"]').click()
  await screen.locator('[data-test="stats"]').waitFor({ timeout: 60000 })
  assert.deepEqual(await stats(), { matched: '1', a_only: '1', b_only: '1', conflicts: '1' })
  // Both panes list their side: the conflict file and the one-sided file are copyable.
  const paneA = screen.locator('[data-pane="a"]')
  await paneA.locator('[data-bucket="a_only"]').waitFor()
  await paneA.locator('[data-bucket="conflict"]').waitFor()
  await paneA.locator('[data-bucket="matched"]').waitFor()
  await screen.locator('[data-pane="b"] [data-bucket="b_only"]').waitFor()
  await screenshot(page, 'compare-result.png')

  // Make A = B: the dialog shows the plan's counts.
  await screen.locator('[data-test="mode-both"]').click()
  const line = page.locator('[data-test="plan-line"]')
  await line.waitFor()
  assert.match(await line.textContent(), /^Will copy 4 file\(s\) · .+ · 2 kept-both \(~from suffix\)$/)
  await page.locator('[data-test="confirm-copy"]').click()
  await waitUntil(async () => (await page.locator('.pv-banner').isVisible()) &&
    (await page.locator('.pv-banner-phase').textContent()) === 'Done',
  { timeout_ms: 60000, interval_ms: 100, what: 'the banner to show Done' })
  assert.match(await page.locator('.pv-banner-detail').textContent(), /Copied 4 file\(s\)/)

  // The result is stale now: no mode can copy again from it until it is refreshed.
  const refresh = page.locator('[data-screen="compare"] [data-test="refresh"]')
  await waitUntil(async () => !(await refresh.isDisabled()), { what: 'Refresh to be enabled' })
  assert.equal(await page.locator('[data-screen="compare"] [data-test="mode-both"]').isDisabled(), true)
  await refresh.click()
  await page.locator('[data-screen="compare"] [data-test="identical"]').waitFor({ timeout: 60000 })
  assert.deepEqual(await stats(), { matched: '5', a_only: '0', b_only: '0', conflicts: '0' })
  assert.equal(await refresh.isDisabled(), true)

  // Additive only: every original is as it was, the keep-both copies sit beside them.
  assert.deepEqual(onDisk(A), {
    '2020/a.jpg': 'alpha version',
    '2020/a~fromB.jpg': 'beta version!!',
    'only-a/report.txt': 'only in alpha',
    'only-b.txt': 'only in beta, longer',
    'same.txt': 'in both folders',
  })
  assert.deepEqual(onDisk(B), {
    '2020/a.jpg': 'beta version!!',
    '2020/a~fromA.jpg': 'alpha version',
    'moved/renamed.txt': 'in both folders',
    'only-a/report.txt': 'only in alpha',
    'only-b.txt': 'only in beta, longer',
  })
  await screenshot(page, 'compare-matched.png')
})
