// What the job banner shows for a given job state: phase labels, the detail line, durations,
// and the poll's state machine. Pure functions over plain objects, so they can be tested
// without a page; job_monitor.js drives them from a timer.

export const POLL_INTERVAL_MS = 500
export const _FORCE_STOP_AFTER = 4.0
export const SEP = '  \u00b7  '

export const _PHASE_LABELS = {
  counting: 'Measuring folder',
  scanning: 'Scanning',
  finalizing: 'Finishing up',
  coverage: 'Checking backups',
  sync: 'Synchronizing',
  analyzing: 'Analyzing',
  media: 'Analyzing images',
  duplicates: 'Finding duplicates',
  exact: 'Finding duplicates',
  similar: 'Finding similar images',
  done: 'Finishing',
  trash: 'Moving to Trash',
  move: 'Moving to folder',
  delete: 'Deleting',
  removing: 'Removing drive',
  library: 'Building library',
}

export const TEXT_STARTING = 'Starting\u2026'
export const TEXT_PREPARING = 'Preparing\u2026'
export const TEXT_NEEDS_RESTART = 'Needs restart'
export const TEXT_RESTART_DETAIL =
  'This operation could not be stopped cleanly. Please quit and reopen Pilvar before continuing.'

// "copying" -> "Copying", "bulk_copy" -> "Bulk Copy".
export function title_words(text) {
  return String(text ?? '')
    .replace(/_/g, ' ')
    .split(' ')
    .map((w) => (w ? w[0].toUpperCase() + w.slice(1).toLowerCase() : w))
    .join(' ')
}

export function phase_label(phase, kind) {
  if (phase) return Object.hasOwn(_PHASE_LABELS, phase) ? _PHASE_LABELS[phase] : title_words(phase)
  return title_words(kind)
}

// Durations: "59s", "1m 00s", "25h 01m"; null gives an em dash.
export function _fmt_secs(seconds) {
  if (seconds === null || seconds === undefined || Number.isNaN(Number(seconds))) return '\u2014'
  const s = Math.trunc(Number(seconds))
  const two = (n) => String(n).padStart(2, '0')
  if (s < 60) return `${s}s`
  if (s < 3600) return `${Math.trunc(s / 60)}m ${two(s % 60)}s`
  return `${Math.trunc(s / 3600)}h ${two(Math.trunc((s % 3600) / 60))}m`
}

function fmt_rate(rate) {
  const n = Math.round(Number(rate) || 0)
  return String(n).replace(/\B(?=(\d{3})+(?!\d))/g, ',')
}

// Detail line of a running job.
export function detail_text(job) {
  let text = job.message ?? ''
  if (job.paused) return `${text}${SEP}paused`
  if (job.determinate) {
    const percent = Math.trunc((Number(job.fraction) || 0) * 100)
    text += `${SEP}${percent}%${SEP}~${_fmt_secs(job.eta_seconds)} left${SEP}${fmt_rate(job.rate)}/s`
  }
  return text
}

// ---- Banner views -------------------------------------------------------------------------
// A view is everything the banner widget shows; the widget only renders it.

export function hidden_view() {
  return {
    visible: false,
    phase: '',
    detail: '',
    fraction: 0,
    indeterminate: false,
    show_pause: false,
    paused: false,
    show_stop: false,
    show_force: false,
    show_dismiss: false,
  }
}

export function starting_view() {
  return {
    ...hidden_view(),
    visible: true,
    phase: TEXT_STARTING,
    detail: TEXT_PREPARING,
    indeterminate: true,
    show_pause: true,
    show_stop: true,
  }
}

export function force_stop_due(stop_requested_at, now) {
  return stop_requested_at !== null && stop_requested_at !== undefined
    && now - stop_requested_at >= _FORCE_STOP_AFTER
}

export function running_view(job, ui, now) {
  let phase = phase_label(job.phase, job.kind)
  if (job.paused) phase += ' (paused)'
  else if (job.needs_restart) phase = TEXT_NEEDS_RESTART
  return {
    ...hidden_view(),
    visible: true,
    phase,
    detail: detail_text(job),
    fraction: job.determinate ? Math.min(1, Math.max(0, Number(job.fraction) || 0)) : 0,
    indeterminate: !job.determinate,
    show_pause: true,
    paused: !!job.paused,
    show_stop: true,
    show_force: force_stop_due(ui.stop_requested_at, now),
  }
}

export function finished_view(job) {
  let phase
  let detail
  if (job.needs_restart) {
    phase = TEXT_NEEDS_RESTART
    detail = TEXT_RESTART_DETAIL
  } else {
    phase = job.error ? 'Failed' : 'Done'
    detail = job.error || job.message || 'Complete'
  }
  return { ...hidden_view(), visible: true, phase, detail, fraction: 1, show_dismiss: true }
}

export function initial_ui_state() {
  return {
    was_running: false,
    banner_dismissed: true,
    stop_requested_at: null,
    prompt_detect_dupes: false,
  }
}

// Marks a job as just started (right after a start_… call returned true).
export function arm(ui) {
  ui.was_running = true
  ui.banner_dismissed = false
  ui.stop_requested_at = null
  return starting_view()
}

// One poll tick: updates `ui` in place and returns the banner view and what the shell must
// do. `ended` is true on the first tick that sees the job no longer running after it was
// armed or seen running; that tick re-renders the screens.
export function poll_step(job, ui, now) {
  if (job.running) {
    ui.was_running = true
    ui.banner_dismissed = false
    return { view: running_view(job, ui, now), ended: false }
  }
  ui.stop_requested_at = null
  const ended = ui.was_running
  if (ended) ui.was_running = false
  if (ui.banner_dismissed) return { view: hidden_view(), ended }
  return { view: finished_view(job), ended }
}
