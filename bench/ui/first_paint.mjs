// First paint of the shell in headless Chromium over an inventory of --files scanned files:
// starts the real program (desktop form, browser mode) through the end-to-end harness, then
// for each run loads the page in a fresh tab and reads the browser's first-contentful-paint
// and the time until the eight tabs are visible.
//
//   PILVAR_BIN=<build>/pilvar node bench/ui/first_paint.mjs [--files 20000] [--runs 5]
// (run from the repository root after `npm ci` in tests/e2e)
import path from 'node:path'
import { launchBrowser, makeSandbox, runPilvar, startDesktop, writeTree } from '../../tests/e2e/harness.mjs'

const arg = (name, fallback) => {
  const i = process.argv.indexOf(`--${name}`)
  return i > 0 ? Number(process.argv[i + 1]) : fallback
}
const files = arg('files', 20000)
const runs = arg('runs', 5)
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]

const sandbox = makeSandbox('bench')
let app
let browser
try {
  const folder = path.join(sandbox.data, 'Inventory')
  writeTree(folder, files, 500)
  const t0 = Date.now()
  const scan = await runPilvar(sandbox, ['scan', folder], { timeout_ms: 30 * 60 * 1000 })
  if (scan.code !== 0) throw new Error(`scan failed: ${scan.stderr}`)
  console.log(`inventory: ${files} files scanned in ${((Date.now() - t0) / 1000).toFixed(1)} s`)

  app = await startDesktop(sandbox)
  browser = await launchBrowser(sandbox)
  await (browser.pages()[0] ?? (await browser.newPage())).goto(app.launchUrl) // sets the cookie
  const fcp = []
  const tabs = []
  for (let i = 0; i < runs; i += 1) {
    const page = await browser.newPage()
    const start = Date.now()
    await page.goto(`${app.origin}/`)
    await page.locator('.pv-nav [data-tab="settings"]').waitFor({ state: 'visible' })
    tabs.push(Date.now() - start)
    fcp.push(await page.evaluate(() =>
      performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? NaN))
    await page.close()
  }
  console.log(`first contentful paint: median ${median(fcp).toFixed(0)} ms (${fcp.map((x) => x.toFixed(0)).join(', ')})`)
  console.log(`eight tabs visible:     median ${median(tabs)} ms (${tabs.join(', ')})`)
} finally {
  await browser?.close().catch(() => {})
  await app?.proc.stop()
  sandbox.remove()
}
