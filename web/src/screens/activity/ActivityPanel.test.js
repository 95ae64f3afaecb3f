import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { Quasar, Notify } from 'quasar'
import { _reset_activity_dialogs } from './activity_state.js'

// The server as the Activity screen sees it; each test sets what it needs.
const server = vi.hoisted(() => ({ calls: [], data: {}, notes: [] }))

vi.mock('../../widgets/notify.js', () => ({
  notify: vi.fn((type, message) => server.notes.push([type, message])),
}))

vi.mock('../../api.js', () => {
  const answer = (method, path, body) => {
    server.calls.push([method, path, body])
    const key = `${method} ${path}`
    if (!(key in server.data)) throw new Error(`unexpected ${key}`)
    const value = server.data[key]
    return typeof value === 'function' ? value(body) : structuredClone(value)
  }
  const get = vi.fn(async (path) => answer('GET', path))
  const post = vi.fn(async (path, body) => answer('POST', path, body))
  return { default: { get, post }, api: { get, post } }
})

const idleJob = { kind: 'idle', running: false, busy: false, started_at: 0 }

function baseData() {
  return {
    'GET /api/job': idleJob,
    'GET /api/session': { form: 'desktop' },
    'GET /api/activity/settings': {
      assets_dir: '/a', database_path: '/a/pilvar.db', reports_dir: '/a/Reports',
      retention_limit: 50, auto_cleanup_report: true, auto_clutter_report: false,
    },
    'GET /api/recommendations': {
      recommendations: [
        { id: 1, severity: 'info', title: 'Older', created_at: '2024-01-01T00:00:00Z' },
        { id: 2, severity: 'warning', title: 'Newer', created_at: '2024-02-01T00:00:00Z', requires_approval: true },
      ],
    },
    'GET /api/quarantine/batches': { batches: [{ batch: '20240501-101010', files: 2, bytes: 2048, source: 'D' }] },
    'GET /api/reports': { reports: [{ name: 'clutter-1.html', path: '/a/Reports/clutter-1.html', size_bytes: 5, mtime: 1 }] },
    'GET /api/scans/recent': { scans: [] },
    'GET /api/drives': { drives: [] },
    'GET /api/file_actions': { actions: [], summary: { total: 0 } },
    'GET /api/database/stats': { size_bytes: 4096, files: 1200, folders: 3, drives: 1, scans: 2, duplicate_groups: 0, file_actions: 0 },
    'GET /api/backup/coverage': {
      coverage: { offsite_tracked: true, protected_percent: 66.6, master_files: 30, fully_protected: 20, percent: 90, not_backed_up: 3 },
    },
    'GET /api/integrity/summary': { baseline_files: 1200, last_verified_at: null, drift: 1, unreadable: 0 },
    'GET /api/integrity/issues': {
      issues: [{ name: 'a.jpg', drive_label: 'Pics', relative_path: 'x/a.jpg', size_bytes: 10, abs_path: '/p/x/a.jpg' }],
    },
    'GET /api/library_events': { events: [] },
  }
}

const count = (method, path) => server.calls.filter(([m, p]) => m === method && p === path).length
const posts = (path) => server.calls.filter(([m, p]) => m === 'POST' && p === path)

let wrapper
let shell

async function mountPanel() {
  vi.resetModules()
  const state = await import('../../shell/shell_state.js')
  shell = state.shell
  shell.built = true
  shell.active_tab = 'activity'
  const { default: ActivityPanel } = await import('./ActivityPanel.vue')
  wrapper = mount(ActivityPanel, {
    global: { plugins: [[Quasar, { plugins: { Notify } }]] },
    attachTo: document.body,
  })
  await flushPromises()
  await vi.advanceTimersByTimeAsync(60)
  await flushPromises()
  return wrapper
}

function button(label) {
  // The label without the icon's ligature text.
  const label_of = (b) => b.querySelector('.block')?.textContent.trim() ?? ''
  const found = [...document.querySelectorAll('button')].filter((b) => label_of(b) === label)
  if (found.length !== 1) throw new Error(`${found.length} buttons read "${label}"`)
  return found[0]
}

async function click(label) {
  button(label).click()
  await flushPromises()
}

describe('activity screen', () => {
  beforeAll(async () => {
    await import('./ActivityPanel.vue')
  }, 30000)

  beforeEach(() => {
    vi.useFakeTimers()
    server.calls = []
    server.notes = []
    server.data = baseData()
    _reset_activity_dialogs()
  })

  afterEach(() => {
    wrapper?.unmount()
    wrapper = null
    document.body.innerHTML = ''
    vi.useRealTimers()
  })

  it('shows the cards it has data for, newest recommendation first, and measures the statistics once', async () => {
    await mountPanel()
    const text = wrapper.text()
    expect(text).toContain('Database size on disk: 4.0 KB')
    expect(text).toContain('1,200 files')
    expect(wrapper.findAll('[data-rec-title]').map((t) => t.text())).toEqual(['Newer', 'Older'])
    expect(wrapper.find('[data-card="quarantine"]').exists()).toBe(true)
    expect(wrapper.find('[data-card="actions"]').exists()).toBe(false)
    // Coverage with an offsite copy tracked, the drift list, and no library events yet.
    expect(wrapper.find('[data-coverage-line]').text()).toBe('67% fully protected \u00b7 10 still need a backup')
    expect(wrapper.findAll('[data-drift]').length).toBe(1)
    expect(wrapper.find('[data-card="integrity"]').text()).toContain('1 corrupted')
    expect(wrapper.find('[data-card="libraries"]').text()).toContain('No library activity yet')

    // Poll ticks of a running job reload the lists, never the statistics.
    server.data['GET /api/file_actions'] = { actions: [{ id: 1, action: 'quarantine', status: 'done', src_path: '/x', created_at: 't' }], summary: { total: 1, done: 1, bytes_reclaimed: 2048 } }
    for (let i = 0; i < 4; i += 1) {
      shell.live_tick += 1
      await flushPromises()
    }
    expect(count('GET', '/api/database/stats')).toBe(1)
    expect(count('GET', '/api/file_actions')).toBeGreaterThan(1)
    expect(wrapper.find('[data-actions-summary]').text()).toBe('1 done \u00b7 0 skipped \u00b7 0 failed \u00b7 2.0 KB reclaimed')
  })

  it('asks before a retention choice deletes reports and says how many', async () => {
    server.data['GET /api/retention/preview'] = { limit: 10, reports: 13, reports_to_delete: 3 }
    server.data['POST /api/retention'] = { limit: 10, reports_deleted: 3 }
    await mountPanel()
    wrapper.findComponent({ name: 'QSelect' }).vm.$emit('update:modelValue', 10)
    await flushPromises()
    expect(document.body.textContent).toContain('Delete 3 saved report(s)?')
    expect(document.body.textContent).toContain('deletes 3 of your 13 saved report(s)')
    expect(posts('/api/retention')).toHaveLength(0)
    await click('Delete and keep newest 10')
    expect(posts('/api/retention').map(([, , b]) => b)).toEqual([{ limit: 10 }])
    expect(server.notes).toContainEqual(['positive', 'Auto-keeping newest 10'])

    // A choice that deletes no report is applied at once.
    server.data['GET /api/retention/preview'] = { limit: 0, reports: 13, reports_to_delete: 0 }
    server.calls = []
    await mountPanel()
    wrapper.findComponent({ name: 'QSelect' }).vm.$emit('update:modelValue', 0)
    await flushPromises()
    expect(posts('/api/retention').map(([, , b]) => b)).toEqual([{ limit: 0 }])
    expect(server.notes).toContainEqual(['positive', 'Keeping everything'])
  })

  it('asks twice before purging, and purges nothing when the user stops at either question', async () => {
    server.data['POST /api/quarantine/purge'] = { started: true }
    await mountPanel()
    await click('Delete all…')
    expect(document.body.textContent).toContain('This permanently deletes 2 quarantined file(s) (2.0 KB) from all batches.')
    await click('Cancel')
    await click('Delete all…')
    await click('Delete permanently')
    expect(document.body.textContent).toContain('Last check: 2 file(s) (2.0 KB) will be gone for good.')
    expect(posts('/api/quarantine/purge')).toHaveLength(0)
    await click('Yes, delete for good')
    expect(posts('/api/quarantine/purge').map(([, , b]) => b)).toEqual([{ batch: null }])
    expect(server.notes).toContainEqual(['info', 'Deleting quarantined files\u2026'])
  })

  it('says there is nothing to delete when the batch is already gone', async () => {
    await mountPanel()
    server.data['GET /api/quarantine/batches'] = { batches: [] }
    wrapper.find('[data-batch="20240501-101010"] button[aria-label="Delete this batch permanently"]').element.click()
    await flushPromises()
    expect(server.notes).toEqual([['info', 'Nothing to delete.']])
    expect(document.body.textContent).not.toContain('Permanently delete quarantined files?')
  })
})
