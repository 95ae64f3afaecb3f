// The job banner's controller: polls GET /api/job every 0.5 s, feeds the state machine of
// banner_logic.js, and carries out the banner's buttons (pause, stop, force stop, dismiss).
// One instance per page; its reactive `view`, `ui` and `state` drive the banner and the
// Activity job card.
import { reactive } from 'vue'
import {
  POLL_INTERVAL_MS,
  arm,
  hidden_view,
  initial_ui_state,
  poll_step,
} from './banner_logic.js'

export const MSG_BUSY = 'A job is already running. Please wait for it to finish.'
export const MSG_STOP_REQUESTED = 'Stop requested \u2014 Pilvar will finish cleanly if it can.'
export const MSG_FORCE_STOPPING = 'Force-stopping\u2026'
export const MSG_FORCE_STOPPED = 'Operation stopped.'
export const MSG_FORCE_FAILED =
  'Couldn\u2019t fully stop it. Please quit and reopen Pilvar (\u2318Q, or Force Quit) \u2014 your scanned data is safe.'
export const MSG_DETECT_DUPES =
  'Scan complete! Click \u201cDetect Dupes\u201d above to find duplicates in your newly added folders.'

// A poll that gets no answer within this time is dropped so the next tick can ask again.
const POLL_TIMEOUT_MS = 10000

const monotonic_seconds = () => performance.now() / 1000

// api: { get, post } (see api.js); notify(type, message, options); clock(): monotonic seconds;
// hooks.on_job_end(job): re-render after a job; hooks.on_running_tick(job): each tick while a
// job runs.
export function createJobMonitor({ api, notify, clock = monotonic_seconds, hooks = {} }) {
  const ui = reactive(initial_ui_state())
  const view = reactive(hidden_view())
  const state = reactive({ job: null, forcing: false })
  let timer = null
  let inflight = false
  // Bumped by every local change of the banner; a poll answer that was requested before such a
  // change is stale (it could, say, report the previous job as finished right after arming).
  let epoch = 0

  const show = (next) => Object.assign(view, next)

  async function poll() {
    if (inflight) return
    inflight = true
    const asked = epoch
    let job
    try {
      job = await api.get('/api/job', { quiet: true, timeout_ms: POLL_TIMEOUT_MS })
    } catch {
      return
    } finally {
      inflight = false
    }
    if (!job || asked !== epoch) return
    state.job = job
    const { view: next, ended } = poll_step(job, ui, clock())
    show(next)
    if (job.running) hooks.on_running_tick?.(job)
    if (ended) {
      hooks.on_job_end?.(job)
      if (ui.prompt_detect_dupes) notify('positive', MSG_DETECT_DUPES, { timeout: 10000, close: true })
    }
  }

  function start() {
    if (timer === null) timer = setInterval(poll, POLL_INTERVAL_MS)
  }

  function stop() {
    if (timer !== null) clearInterval(timer)
    timer = null
  }

  // Called right after a start_… request answered { started: true }.
  function arm_banner() {
    epoch += 1
    show(arm(ui))
  }

  // Fresh busy test; when the server cannot be asked, the caller must not go on.
  async function is_busy({ quiet = true } = {}) {
    const job = await api.get('/api/job', { quiet })
    return !!job?.busy
  }

  async function guard_busy() {
    let busy
    try {
      busy = await is_busy({ quiet: false })
    } catch {
      return true
    }
    if (busy) notify('warning', MSG_BUSY)
    return busy
  }

  async function toggle_pause() {
    const paused = !!state.job?.paused
    try {
      await api.post(paused ? '/api/job/resume' : '/api/job/pause')
    } catch {
      return
    }
    poll()
  }

  async function stop_job() {
    try {
      await api.post('/api/job/cancel')
    } catch {
      return
    }
    ui.stop_requested_at = clock()
    notify('warning', MSG_STOP_REQUESTED)
  }

  async function force_stop_job() {
    if (state.forcing) return
    state.forcing = true
    notify('warning', MSG_FORCE_STOPPING)
    let stopped = false
    try {
      const result = await api.post('/api/job/force_stop', {}, { quiet: true })
      stopped = !!result?.stopped
    } catch {
      stopped = false
    }
    state.forcing = false
    ui.stop_requested_at = null
    if (stopped) {
      epoch += 1
      ui.was_running = false
      ui.banner_dismissed = true
      show(hidden_view())
      notify('positive', MSG_FORCE_STOPPED)
    } else {
      notify('negative', MSG_FORCE_FAILED, { timeout: 0, close: true })
    }
  }

  function dismiss() {
    epoch += 1
    ui.banner_dismissed = true
    show(hidden_view())
  }

  return {
    ui,
    view,
    state,
    poll,
    start,
    stop,
    arm_banner,
    is_busy,
    guard_busy,
    toggle_pause,
    stop_job,
    force_stop_job,
    dismiss,
  }
}
