// Test harness for the end-to-end tests: runs the real `pilvar` binary on a temporary
// PILVAR_HOME and a free port, with a stand-in for the desktop opener (xdg-open) that only
// records what it was asked to open, and drives Debian's Chromium through playwright-core.
//
// Every wait is bounded; every process and browser started here is stopped by stop()/close()
// (call them from `after`/`finally`, so a failing test still cleans up).
import { spawn } from 'node:child_process'
import { once } from 'node:events'
import fs from 'node:fs'
import net from 'node:net'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'

const HERE = path.dirname(fileURLToPath(import.meta.url))
export const ARTIFACTS = path.join(HERE, 'artifacts')
// Resolved now: the program runs with the sandbox as its working folder.
export const PILVAR_BIN = path.resolve(process.env.PILVAR_BIN || path.join(HERE, '../../build-sanitize/pilvar'))
export const CHROMIUM = process.env.PILVAR_E2E_CHROMIUM || '/usr/bin/chromium'

// Generous for a sanitizer build on a small machine, but never unbounded.
export const START_TIMEOUT_MS = 30000
export const STOP_TIMEOUT_MS = 5000

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

// Resolves to true when `promise` settles within `ms`, else false. The timer is cleared
// either way, so a finished wait never keeps the test process alive.
export async function settlesWithin(promise, ms) {
  let timer
  const timeout = new Promise((resolve) => { timer = setTimeout(() => resolve(false), ms) })
  try {
    return await Promise.race([promise.then(() => true), timeout])
  } finally {
    clearTimeout(timer)
  }
}

// Polls `probe` until it returns a truthy value or `timeout_ms` passes (then throws `what`).
export async function waitUntil(probe, { timeout_ms = 10000, interval_ms = 50, what = 'condition' } = {}) {
  const deadline = Date.now() + timeout_ms
  for (;;) {
    const value = await probe()
    if (value) return value
    if (Date.now() > deadline) throw new Error(`timed out after ${timeout_ms} ms waiting for ${what}`)
    await sleep(interval_ms)
  }
}

export async function freePort() {
  const server = net.createServer()
  server.listen(0, '127.0.0.1')
  await once(server, 'listening')
  const { port } = server.address()
  server.close()
  await once(server, 'close')
  return port
}

// A temporary folder for one test file: the PILVAR_HOME, a HOME of its own (so nothing can
// reach the real user's folders), the fake opener and the browser profile.
export function makeSandbox(name) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), `pilvar-e2e-${name}-`))
  const dirs = {
    root,
    home: path.join(root, 'home'),
    pilvarHome: path.join(root, 'support'),
    bin: path.join(root, 'bin'),
    data: path.join(root, 'data'),
    profile: path.join(root, 'chromium-profile'),
    openLog: path.join(root, 'opened.log'),
  }
  for (const d of [dirs.home, dirs.pilvarHome, dirs.bin, dirs.data]) fs.mkdirSync(d, { recursive: true })
  // Stand-in for the desktop's opener: records its argument, opens nothing.
  const opener = path.join(dirs.bin, 'xdg-open')
  fs.writeFileSync(opener, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${dirs.openLog}'\nexit 0\n`)
  fs.chmodSync(opener, 0o755)
  dirs.remove = () => fs.rmSync(root, { recursive: true, force: true })
  dirs.opened = () => (fs.existsSync(dirs.openLog) ? fs.readFileSync(dirs.openLog, 'utf8').split('\n').filter(Boolean) : [])
  return dirs
}

// The environment of every pilvar process: no display and no desktop session (the desktop
// form then uses the browser, i.e. the fake opener), the sandbox's folders, the fake opener
// first on PATH.
function pilvarEnv(sandbox, extra) {
  const env = { ...process.env }
  for (const key of ['DISPLAY', 'WAYLAND_DISPLAY', 'DBUS_SESSION_BUS_ADDRESS', 'XDG_CURRENT_DESKTOP',
    'DESKTOP_SESSION', 'KDE_FULL_SESSION', 'GNOME_DESKTOP_SESSION_ID', 'XDG_DATA_HOME', 'PILVAR_PORT', 'PILVAR_UI']) {
    delete env[key]
  }
  return {
    ...env,
    HOME: sandbox.home,
    PILVAR_HOME: sandbox.pilvarHome,
    PATH: `${sandbox.bin}:${process.env.PATH ?? '/usr/bin:/bin'}`,
    BROWSER: '/bin/true',
    ASAN_OPTIONS: `detect_leaks=0:${process.env.ASAN_OPTIONS ?? ''}`,
    ...extra,
  }
}

// A running pilvar process with its output collected.
export class PilvarProcess {
  constructor(child, label) {
    this.child = child
    this.label = label
    this.stdout = ''
    this.stderr = ''
    this.exit = new Promise((resolve) => {
      child.on('exit', (code, signal) => {
        this.exitCode = code
        this.exitSignal = signal
        resolve({ code, signal })
      })
    })
    child.stdout.setEncoding('utf8')
    child.stderr.setEncoding('utf8')
    child.stdout.on('data', (d) => { this.stdout += d })
    child.stderr.on('data', (d) => { this.stderr += d })
  }

  get running() {
    return this.exitCode === undefined && this.exitSignal === undefined
  }

  // Waits for `pattern` on standard output; returns the match.
  async waitForOutput(pattern, timeout_ms = START_TIMEOUT_MS) {
    return waitUntil(() => {
      const m = this.stdout.match(pattern)
      if (m) return m
      if (!this.running) {
        throw new Error(`${this.label} exited (${this.exitCode ?? this.exitSignal}) before printing ${pattern}\n` +
          `stdout:\n${this.stdout}\nstderr:\n${this.stderr}`)
      }
      return null
    }, { timeout_ms, what: `${this.label} to print ${pattern}` })
  }

  // SIGTERM, then SIGKILL when it has not ended within STOP_TIMEOUT_MS.
  async stop() {
    if (!this.running) return
    this.child.kill('SIGTERM')
    const ended = await settlesWithin(this.exit, STOP_TIMEOUT_MS)
    if (!ended && this.running) {
      this.child.kill('SIGKILL')
      await settlesWithin(this.exit, STOP_TIMEOUT_MS)
    }
  }
}

export function spawnPilvar(sandbox, args, { env = {}, label = `pilvar ${args.join(' ')}` } = {}) {
  const child = spawn(PILVAR_BIN, args, {
    cwd: sandbox.root,
    env: pilvarEnv(sandbox, env),
    stdio: ['pipe', 'pipe', 'pipe'],
  })
  return new PilvarProcess(child, label.trim())
}

// Runs a short command to its end (bounded); resolves to { code, stdout, stderr }.
export async function runPilvar(sandbox, args, { input = '', env = {}, timeout_ms = START_TIMEOUT_MS } = {}) {
  const proc = spawnPilvar(sandbox, args, { env })
  proc.child.stdin.end(input)
  const done = await settlesWithin(proc.exit, timeout_ms)
  if (!done) {
    await proc.stop()
    throw new Error(`pilvar ${args.join(' ')} did not finish within ${timeout_ms} ms`)
  }
  return { code: proc.exitCode, stdout: proc.stdout, stderr: proc.stderr }
}

// The desktop form in browser mode: `pilvar` without arguments, PILVAR_UI=web. Resolves once
// the opener was handed the launch address; returns { proc, port, origin, launchUrl }.
export async function startDesktop(sandbox) {
  const port = await freePort()
  const proc = spawnPilvar(sandbox, [], { env: { PILVAR_UI: 'web', PILVAR_PORT: String(port) }, label: 'pilvar (desktop)' })
  try {
    const m = await proc.waitForOutput(/Pilvar is running at (http:\/\/127\.0\.0\.1:(\d+))\//)
    if (Number(m[2]) !== port) throw new Error(`pilvar listens on ${m[2]}, not PILVAR_PORT ${port}`)
    const launchUrl = await waitUntil(
      () => sandbox.opened().find((u) => u.startsWith(`${m[1]}/?token=`)) ??
        proc.stdout.match(/^\s+(http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]+)\s*$/m)?.[1],
      { timeout_ms: START_TIMEOUT_MS, what: 'the launch address' })
    return { proc, port, origin: m[1], launchUrl }
  } catch (e) {
    await proc.stop()
    throw e
  }
}

// The desktop form with its window open in Chromium, on the Scan screen the window starts on.
// Returns { app, browser, page }; closeWindow() ends both. A failure stops what was started.
export async function openWindow(sandbox) {
  const app = await startDesktop(sandbox)
  let browser
  try {
    browser = await launchBrowser(sandbox)
    const page = browser.pages()[0] ?? (await browser.newPage())
    await page.goto(app.launchUrl)
    await page.locator('[data-screen="scan"]').waitFor()
    return { app, browser, page }
  } catch (e) {
    await browser?.close().catch(() => {})
    await app.proc.stop()
    throw e
  }
}

export async function closeWindow({ app, browser } = {}) {
  await browser?.close().catch(() => {})
  await app?.proc.stop()
}

// The server form on 127.0.0.1 after `pilvar set-password` (fed through standard input).
export async function startServer(sandbox, password) {
  const set = await runPilvar(sandbox, ['set-password'], { input: `${password}\n${password}\n` })
  if (set.code !== 0) throw new Error(`set-password failed (${set.code}): ${set.stdout}${set.stderr}`)
  const port = await freePort()
  const proc = spawnPilvar(sandbox, ['serve', '--host', '127.0.0.1', '--port', String(port)], { label: 'pilvar serve' })
  try {
    await proc.waitForOutput(/Pilvar is serving on (?:https?:\/\/)?127\.0\.0\.1:(\d+)/)
    return { proc, port, origin: `http://127.0.0.1:${port}` }
  } catch (e) {
    await proc.stop()
    throw e
  }
}

export const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1',
  '--disable-features=AutofillServerCommunication,OptimizationHints,MediaRouter',
]

// A fresh Chromium profile in the sandbox. Returns the persistent context; close() it.
export async function launchBrowser(sandbox) {
  fs.rmSync(sandbox.profile, { recursive: true, force: true })
  const context = await chromium.launchPersistentContext(sandbox.profile, {
    executablePath: CHROMIUM,
    headless: true,
    chromiumSandbox: false,
    args: CHROMIUM_ARGS,
    viewport: { width: 1240, height: 840 },
    timeout: START_TIMEOUT_MS,
  })
  context.setDefaultTimeout(15000)
  context.setDefaultNavigationTimeout(20000)
  return context
}

export async function screenshot(page, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true })
  const file = path.join(ARTIFACTS, name)
  await page.screenshot({ path: file, fullPage: false })
  return file
}

// Writes `count` small files below `dir` (spread over sub-folders), for a scan that takes a
// moment.
export function writeTree(dir, count, perFolder = 200) {
  for (let i = 0; i < count; i += 1) {
    const sub = path.join(dir, `folder${Math.floor(i / perFolder)}`)
    if (i % perFolder === 0) fs.mkdirSync(sub, { recursive: true })
    fs.writeFileSync(path.join(sub, `file${i}.txt`), `file ${i}\n`.repeat(1 + (i % 7)))
  }
}
