import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { Quasar, Notify } from 'quasar'

// The server as the shell sees it; each test sets what it needs.
const server = vi.hoisted(() => ({
  job: null,
  devices: [],
  drives: [],
  registered: 0,
  session: null,
  calls: [],
}))

vi.mock('../api.js', () => {
  const get = vi.fn(async (path) => {
    server.calls.push(['GET', path])
    if (path === '/api/job') return { ...server.job }
    if (path === '/api/devices') return { devices: server.devices }
    if (path === '/api/drives') return { drives: server.drives }
    // What the Scan and Settings screens read when they render.
    if (path === '/api/scan/folders') return { folders: [] }
    if (path === '/api/files') return { rows: [], total: 0, page: 0, pages: 1, offset: 0 }
    if (path === '/api/dashboard') return { drive_count: 0, total_files: 0, total_bytes: 0, media_files: 0 }
    if (path === '/api/about') return { version: '0', support_dir: '/s', locations: [] }
    if (path === '/api/session') return server.session ?? { form: 'desktop', can_log_out: false }
    throw new Error(`unexpected GET ${path}`)
  })
  const post = vi.fn(async (path) => {
    server.calls.push(['POST', path])
    if (path === '/api/discover') return { registered: server.registered }
    return { ...server.job }
  })
  return { default: { get, post }, api: { get, post } }
})

const idleJob = () => ({
  kind: 'idle', running: false, busy: false, paused: false, label: '', phase: '', message: '',
  error: null, determinate: false, fraction: 0, eta_seconds: null, rate: 0, needs_restart: false,
})

async function mountShell() {
  // A fresh module graph per test: the shell's state is page-wide.
  vi.resetModules()
  const { default: PilvarShell } = await import('./PilvarShell.vue')
  const state = await import('./shell_state.js')
  const wrapper = mount(PilvarShell, {
    global: { plugins: [[Quasar, { plugins: { Notify } }]] },
    attachTo: document.body,
  })
  return { wrapper, state }
}

const count = (method, path) => server.calls.filter(([m, p]) => m === method && p === path).length

describe('application shell', () => {
  // The first import compiles every screen; on a busy machine that alone can take longer
  // than one test's time limit.
  beforeAll(async () => {
    await import('./PilvarShell.vue')
  }, 60000)
  let wrapper
  beforeEach(() => {
    vi.useFakeTimers()
    Object.assign(server, { job: idleJob(), devices: [], drives: [], registered: 0, session: null, calls: [] })
  })
  afterEach(() => {
    wrapper?.unmount()
    wrapper = null
    vi.useRealTimers()
  })

  it('shows the eight tabs in order and renders only the active lazy screen', async () => {
    ;({ wrapper } = await mountShell())
    const tabs = wrapper.findAll('.pv-nav-tab')
    expect(tabs.map((t) => t.attributes('data-tab'))).toEqual([
      'scan', 'dedupe', 'compare', 'library', 'cloud', 'activity', 'help', 'settings',
    ])
    expect(tabs.map((t) => t.find('.q-tab__label').text())).toEqual([
      'Scan', 'Dedupe', 'Compare', 'Library', 'Backups', 'Activity', 'Help', 'Settings',
    ])
    expect(tabs.map((t) => t.find('.q-icon').text())).toEqual([
      'manage_search', 'content_copy', 'compare_arrows', 'inventory_2', 'backup', 'history', 'help', 'settings',
    ])
    const panel = (id) => wrapper.find(`[data-panel="${id}"]`)
    expect(panel('scan').find('[data-screen="scan"]').exists()).toBe(true)
    for (const id of ['dedupe', 'compare', 'library', 'cloud', 'activity']) {
      expect(panel(id).find('.pv-lazy-placeholder').exists()).toBe(true)
      expect(panel(id).find(`[data-screen="${id}"]`).exists()).toBe(false)
    }
    // Help and Settings render fully at build time.
    expect(panel('help').find('[data-screen="help"]').exists()).toBe(true)
    expect(panel('settings').find('[data-screen="settings"]').exists()).toBe(true)
    expect(count('GET', '/api/drives')).toBe(0)
  })

  it('switching tabs renders the new screen, shows the empty-inventory card, and dismisses an idle banner', async () => {
    let state
    ;({ wrapper, state } = await mountShell())
    state.monitor.arm_banner()
    await vi.advanceTimersByTimeAsync(500)
    expect(wrapper.find('.pv-banner').isVisible()).toBe(true)

    await wrapper.find('[data-tab="dedupe"]').trigger('click')
    await flushPromises()
    expect(state.shell.active_tab).toBe('dedupe')
    const dedupe = wrapper.find('[data-panel="dedupe"]')
    expect(dedupe.find('[data-screen="dedupe"]').exists()).toBe(true)
    expect(dedupe.text()).toContain('Nothing inventoried yet')
    expect(wrapper.find('[data-panel="scan"] .pv-lazy-placeholder').exists()).toBe(true)
    expect(wrapper.find('.pv-banner').isVisible()).toBe(false)
  })

  it('keeps the banner when switching tabs while a job runs', async () => {
    let state
    ;({ wrapper, state } = await mountShell())
    server.job = { ...idleJob(), kind: 'scan', running: true, busy: true, phase: 'counting', message: 'measuring…' }
    await vi.advanceTimersByTimeAsync(500)
    await wrapper.find('[data-tab="activity"]').trigger('click')
    await flushPromises()
    expect(state.shell.active_tab).toBe('activity')
    expect(wrapper.find('.pv-banner').isVisible()).toBe(true)
    expect(wrapper.find('.pv-banner-phase').text()).toBe('Measuring folder')
    expect(wrapper.find('[data-panel="activity"]').text()).toContain('Running:')
  })

  it('re-renders the screens and the device list when a job ends', async () => {
    let state
    ;({ wrapper, state } = await mountShell())
    await vi.advanceTimersByTimeAsync(100)
    const devicesBefore = count('GET', '/api/devices')
    const keysBefore = { ...state.shell.render_keys }
    state.monitor.arm_banner()
    server.job = { ...idleJob(), kind: 'scan', message: 'Scan complete' }
    await vi.advanceTimersByTimeAsync(500)
    for (const id of ['library', 'scan', 'dedupe', 'compare', 'activity', 'cloud']) {
      expect(state.shell.render_keys[id]).toBe(keysBefore[id] + 1)
    }
    expect(state.shell.render_keys.help).toBe(keysBefore.help)
    expect(state.shell.render_keys.settings).toBe(keysBefore.settings)
    await vi.advanceTimersByTimeAsync(100)
    expect(count('GET', '/api/devices')).toBe(devicesBefore + 1)
    expect(wrapper.find('.pv-banner-phase').text()).toBe('Done')
    expect(wrapper.find('.pv-banner-detail').text()).toBe('Scan complete')
  })

  it('fills the device list after painting', async () => {
    server.devices = [
      { name: 'Macintosh HD', mount_path: '/', used: 512, total: 1024, percent: 50, removable: false },
      { name: 'Stick', mount_path: '/media/stick', used: 0, total: 0, percent: 0, removable: true },
    ]
    ;({ wrapper } = await mountShell())
    expect(wrapper.find('.pv-storage-list').text()).toBe('…')
    await vi.advanceTimersByTimeAsync(60)
    const rows = wrapper.findAll('.pv-device')
    expect(rows.map((r) => r.find('.pv-device-name').text())).toEqual(['Macintosh HD', 'Stick'])
    expect(rows[0].find('.pv-device-size').text()).toBe('512 B of 1.0 KB')
    expect(rows[0].find('.q-icon').text()).toBe('storage')
    expect(rows[1].find('.pv-device-size').text()).toBe('size unknown')
    expect(rows[1].find('.q-icon').text()).toBe('usb')
  })

  it('reads "No devices detected" when nothing is mounted', async () => {
    ;({ wrapper } = await mountShell())
    await vi.advanceTimersByTimeAsync(60)
    expect(wrapper.find('.pv-storage-list').text()).toBe('No devices detected')
  })

  it('runs discovery once per page after 0.3 s and re-renders Scan only when drives were added', async () => {
    let state
    server.registered = 2
    ;({ wrapper, state } = await mountShell())
    const scanKey = state.shell.render_keys.scan
    await vi.advanceTimersByTimeAsync(250)
    expect(count('POST', '/api/discover')).toBe(0)
    await vi.advanceTimersByTimeAsync(100)
    expect(count('POST', '/api/discover')).toBe(1)
    expect(state.shell.render_keys.scan).toBe(scanKey + 1)

    // A second shell on the same page does not discover again.
    wrapper.unmount()
    const { default: PilvarShell } = await import('./PilvarShell.vue')
    wrapper = mount(PilvarShell, { global: { plugins: [[Quasar, { plugins: { Notify } }]] } })
    await vi.advanceTimersByTimeAsync(1000)
    expect(count('POST', '/api/discover')).toBe(1)
  })

  it('leaves Scan alone when discovery found nothing new', async () => {
    let state
    ;({ wrapper, state } = await mountShell())
    const scanKey = state.shell.render_keys.scan
    await vi.advanceTimersByTimeAsync(400)
    expect(count('POST', '/api/discover')).toBe(1)
    expect(state.shell.render_keys.scan).toBe(scanKey)
  })

  it('offers Log out only on the server form, and logging out posts to /logout', async () => {
    ;({ wrapper } = await mountShell())
    await flushPromises()
    expect(wrapper.find('[data-action="logout"]').exists()).toBe(false)
    wrapper.unmount()

    server.session = { form: 'server', can_log_out: true }
    const fetch = vi.fn(async () => ({ ok: true }))
    const assign = vi.fn()
    vi.stubGlobal('fetch', fetch)
    const realLocation = window.location
    Object.defineProperty(window, 'location', { configurable: true, value: { assign } })
    try {
      ;({ wrapper } = await mountShell())
      await flushPromises()
      const button = wrapper.find('[data-action="logout"]')
      expect(button.exists()).toBe(true)
      expect(button.text()).toContain('Log out')
      await button.trigger('click')
      await flushPromises()
      expect(fetch).toHaveBeenCalledWith('/logout', { method: 'POST', credentials: 'same-origin' })
      expect(assign).toHaveBeenCalledWith('/login')
    } finally {
      Object.defineProperty(window, 'location', { configurable: true, value: realLocation })
      vi.unstubAllGlobals()
    }
  })
})
