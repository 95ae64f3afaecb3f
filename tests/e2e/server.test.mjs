// The server form (`pilvar set-password`, then `pilvar serve`): the password gate, the login
// page and landing on the page first asked for.
import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { launchBrowser, makeSandbox, runPilvar, screenshot, startServer, waitUntil } from './harness.mjs'

const PASSWORD = 'correct horse battery'

let sandbox
let server
let browser
let page

before(async () => {
  sandbox = makeSandbox('server')
  server = await startServer(sandbox, PASSWORD)
  browser = await launchBrowser(sandbox)
  page = browser.pages()[0] ?? (await browser.newPage())
})

after(async () => {
  await browser?.close().catch(() => {})
  await server?.proc.stop()
  sandbox?.remove()
})

const pathOf = (url) => {
  const u = new URL(url)
  return u.pathname + u.search
}

test('serve refuses to start without a password', async () => {
  const empty = makeSandbox('nopw')
  try {
    const r = await runPilvar(empty, ['serve', '--host', '127.0.0.1', '--port', '1'])
    assert.equal(r.code, 1)
    assert.match(r.stderr, /No server password is set\. Run:\n {4}\S*pilvar set-password\nthen start the server again\./)
  } finally {
    empty.remove()
  }
})

test('pages redirect to /login and the API answers 401 before logging in', async () => {
  await page.goto(`${server.origin}/`)
  assert.equal(new URL(page.url()).pathname, '/login')
  await page.goto(`${server.origin}/thumbnails/x`)
  assert.equal(pathOf(page.url()), '/login?next=%2Fthumbnails%2Fx')
  const api = await fetch(`${server.origin}/api/job`, { redirect: 'manual' })
  assert.equal(api.status, 401)
  assert.equal(typeof (await api.json()).error, 'string')
})

test('a wrong password shows "Incorrect password"; the right one lands on the page first asked for', async () => {
  await page.goto(`${server.origin}/`)
  await page.locator('#password').fill('not the password')
  await page.locator('button.login').click()
  await page.getByText('Incorrect password').waitFor()
  assert.equal(new URL(page.url()).pathname, '/login')
  assert.equal(await page.locator('#password').inputValue(), '', 'the field is cleared')
  await screenshot(page, 'login.png')

  // Wrong passwords are slowed down: while the client must wait, even the right password is
  // answered "Too many attempts"; try again until the wait is over.
  await waitUntil(async () => {
    await page.goto(`${server.origin}/thumbnails/x`)
    await page.locator('#password').fill(PASSWORD)
    const [answer] = await Promise.all([
      page.waitForResponse((r) => r.request().method() === 'POST' && new URL(r.url()).pathname === '/login'),
      page.locator('#password').press('Enter'),
    ])
    if (answer.status() === 429) {
      await page.getByText('Too many attempts').waitFor()
      return false
    }
    await page.waitForURL((u) => u.pathname !== '/login')
    return true
  }, { timeout_ms: 10000, interval_ms: 200, what: 'the login throttle to let the right password in' })
  assert.equal(new URL(page.url()).pathname, '/thumbnails/x')

  // Logged in: the shell itself, and /login goes straight to "/".
  await page.goto(`${server.origin}/login`)
  assert.equal(new URL(page.url()).pathname, '/')
  const tabs = page.locator('.pv-nav [data-tab]')
  await tabs.first().waitFor({ state: 'visible' })
  assert.equal(await tabs.count(), 8)
  const job = await page.evaluate(async () => (await fetch('/api/job', { credentials: 'same-origin' })).status)
  assert.equal(job, 200)
})
