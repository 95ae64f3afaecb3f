// The shell's page-wide state and the operations every screen uses: navigation, re-rendering,
// the job-start protocol (busy guard, banner arming), the inventory test and the hooks that
// screens register for one another (the Add folder dialog, the Compare re-comparison).
//
// A "re-render" of a screen remounts its component (its key changes); screens that must
// follow a running job without flicker watch `shell.live_tick` instead.
import { reactive } from 'vue'
import api from '../api.js'
import { notify } from '../widgets/notify.js'
import { createJobMonitor } from './job_monitor.js'

// Navigation order. `render`: 'lazy' screens render only while active; 'once' is rendered when
// the page is built and never again; 'on_select' is rendered at build and on every selection.
export const TABS = [
  { id: 'scan', label: 'Scan', icon: 'manage_search', screen: 'drives_panel', render: 'lazy' },
  { id: 'dedupe', label: 'Dedupe', icon: 'content_copy', screen: 'duplicates_panel', render: 'lazy' },
  { id: 'compare', label: 'Compare', icon: 'compare_arrows', screen: 'compare_panel', render: 'lazy' },
  { id: 'library', label: 'Library', icon: 'inventory_2', screen: 'library_panel', render: 'lazy' },
  { id: 'cloud', label: 'Backups', icon: 'backup', screen: 'cloud_panel', render: 'lazy' },
  { id: 'activity', label: 'Activity', icon: 'history', screen: 'activity_panel', render: 'lazy' },
  { id: 'help', label: 'Help', icon: 'help', screen: 'help_panel', render: 'once' },
  { id: 'settings', label: 'Settings', icon: 'settings', screen: 'settings_panel', render: 'on_select' },
]
export const TAB_IDS = TABS.map((t) => t.id)

// Screens re-rendered when a job ends, in this order (the device list follows them).
export const RERENDER_AFTER_JOB = ['library', 'scan', 'dedupe', 'compare', 'activity', 'cloud']

export const FIRST_DISCOVERY_DELAY_MS = 300
export const DEFERRED_FILL_DELAY_MS = 50

export const shell = reactive({
  active_tab: 'scan',
  built: false,
  render_keys: Object.fromEntries(TAB_IDS.map((id) => [id, 0])),
  devices_key: 0,
  live_tick: 0,
})

const hooks = {
  open_scan_dialog: null,
  compare_recompare: null,
}

// Screens register: 'open_scan_dialog' (the Add folder dialog) and 'compare_recompare' (the
// Compare screen's in-place re-comparison; it decides itself whether it holds a result).
export function set_shell_hook(name, fn) {
  if (!Object.hasOwn(hooks, name)) throw new Error(`unknown shell hook: ${name}`)
  hooks[name] = fn
}

export function _is_active(name) {
  return shell.active_tab === name
}

export function _refresh_panel(name) {
  if (name === 'help' || !Object.hasOwn(shell.render_keys, name)) return
  shell.render_keys[name] += 1
}

export function _refresh_devices() {
  shell.devices_key += 1
}

function on_job_end(job) {
  for (const name of RERENDER_AFTER_JOB) _refresh_panel(name)
  _refresh_devices()
  if (job.kind === 'scan' && hooks.compare_recompare) {
    setTimeout(() => hooks.compare_recompare?.(), DEFERRED_FILL_DELAY_MS)
  }
}

function on_running_tick() {
  if (_is_active('activity')) shell.live_tick += 1
}

export const monitor = createJobMonitor({ api, notify, hooks: { on_job_end, on_running_tick } })
export const _ui_state = monitor.ui

export function _goto_tab(name) {
  if (!shell.built || !TAB_IDS.includes(name)) return
  shell.active_tab = name
  _refresh_panel(name)
}

export async function _on_tab_change(value) {
  const name = String(value ?? '').toLowerCase()
  if (!name) return
  shell.active_tab = name
  _refresh_panel(name)
  let busy
  try {
    busy = await monitor.is_busy()
  } catch {
    busy = !!monitor.state.job?.busy
  }
  if (!busy) monitor.dismiss()
}

export function _guard_busy() {
  return monitor.guard_busy()
}

export function _arm_banner() {
  monitor.arm_banner()
}

// The job-start protocol in one call: busy guard, the start request, banner arming, the
// notification and the re-renders. `start` performs the POST and resolves to its answer
// ({ started }); `refused` is shown when the server declined to start the job.
export async function _start_job({ start, success = '', refused = '', refresh = ['activity'] }) {
  if (await _guard_busy()) return false
  let started = false
  try {
    const answer = await start()
    started = !!answer?.started
  } catch {
    return false
  }
  if (!started) {
    if (refused) notify('warning', refused)
    return false
  }
  _arm_banner()
  if (success) notify('positive', success)
  for (const name of refresh) _refresh_panel(name)
  return true
}

export async function _has_inventory() {
  const answer = await api.get('/api/drives')
  return Array.isArray(answer?.drives) && answer.drives.length > 0
}

export function open_scan_dialog() {
  if (hooks.open_scan_dialog) hooks.open_scan_dialog()
  else _goto_tab('scan')
}

let discovery_scheduled = false

// Registers newly mounted volumes once per page; the server also runs the automatic discovery
// only once per process, so reloads do not repeat it.
export function schedule_discovery() {
  if (discovery_scheduled) return
  discovery_scheduled = true
  setTimeout(async () => {
    try {
      const answer = await api.post('/api/discover', { auto: true }, { quiet: true })
      if ((answer?.registered ?? 0) > 0) _refresh_panel('scan')
    } catch {
      // Discovery is a convenience; the user can still add folders by hand.
    }
  }, FIRST_DISCOVERY_DELAY_MS)
}

// Every page load starts on Scan.
export function begin_page() {
  shell.active_tab = 'scan'
  shell.built = true
}

export function end_page() {
  shell.built = false
}
