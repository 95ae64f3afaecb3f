import { describe, expect, it } from 'vitest'
import {
  _fmt_secs,
  arm,
  detail_text,
  finished_view,
  initial_ui_state,
  phase_label,
  poll_step,
  running_view,
  TEXT_RESTART_DETAIL,
} from './banner_logic.js'

const running = (over = {}) => ({
  kind: 'scan',
  running: true,
  paused: false,
  busy: true,
  label: 'Scanning Photos',
  phase: 'scanning',
  message: '50 of 200 files',
  error: null,
  determinate: true,
  fraction: 0.25,
  eta_seconds: 30,
  rate: 5,
  needs_restart: false,
  ...over,
})
const finished = (over = {}) => running({ running: false, busy: false, ...over })

describe('_fmt_secs', () => {
  it.each([
    [null, '\u2014'],
    [undefined, '\u2014'],
    [0, '0s'],
    [59.9, '59s'],
    [60, '1m 00s'],
    [61.5, '1m 01s'],
    [3599, '59m 59s'],
    [3600, '1h 00m'],
    [90061, '25h 01m'],
    [360000, '100h 00m'],
  ])('%s -> %s', (secs, text) => {
    expect(_fmt_secs(secs)).toBe(text)
  })
})

describe('phase_label', () => {
  it.each([
    ['counting', 'scan', 'Measuring folder'],
    ['exact', 'duplicates', 'Finding duplicates'],
    ['similar', 'duplicates', 'Finding similar images'],
    ['removing', 'delete', 'Removing drive'],
    ['copying', 'reconcile', 'Copying'],
    ['quarantine', 'dupaction', 'Quarantine'],
    ['bulk_COPY', 'x', 'Bulk Copy'],
    ['', 'scan', 'Scan'],
    ['', 'clear_history', 'Clear History'],
    [null, 'integrity', 'Integrity'],
  ])('%s (kind %s) -> %s', (phase, kind, label) => {
    expect(phase_label(phase, kind)).toBe(label)
  })
})

describe('detail_text', () => {
  const dot = '  \u00b7  '
  it('adds percent, ETA and rate while a total is known', () => {
    expect(detail_text(running({ fraction: 0.999, eta_seconds: 75, rate: 12345.6 }))).toBe(
      `50 of 200 files${dot}99%${dot}~1m 15s left${dot}12,346/s`,
    )
  })
  it('shows an unknown ETA as a dash', () => {
    expect(detail_text(running({ fraction: 0, eta_seconds: null, rate: 0 }))).toBe(
      `50 of 200 files${dot}0%${dot}~\u2014 left${dot}0/s`,
    )
  })
  it('is the bare message while the total is unknown', () => {
    expect(detail_text(running({ determinate: false, message: 'measuring…' }))).toBe('measuring…')
  })
  it('ends with "paused" and drops the figures while paused', () => {
    expect(detail_text(running({ paused: true, eta_seconds: null }))).toBe(`50 of 200 files${dot}paused`)
    expect(detail_text(running({ paused: true, determinate: false, message: '' }))).toBe(`${dot}paused`)
  })
})

describe('banner views', () => {
  it('running: label, fill and Force stop only from 4 s after Stop', () => {
    const ui = { ...initial_ui_state(), stop_requested_at: 100 }
    const v = running_view(running(), ui, 103.9)
    expect(v).toMatchObject({ visible: true, phase: 'Scanning', fraction: 0.25, indeterminate: false })
    expect(v).toMatchObject({ show_pause: true, show_stop: true, show_force: false, show_dismiss: false })
    expect(running_view(running(), ui, 104).show_force).toBe(true)
    expect(running_view(running(), { ...ui, stop_requested_at: null }, 1e9).show_force).toBe(false)
  })
  it('paused: "(paused)" wins over needs-restart and the button resumes', () => {
    const v = running_view(running({ paused: true, needs_restart: true }), initial_ui_state(), 0)
    expect(v.phase).toBe('Scanning (paused)')
    expect(v.paused).toBe(true)
    expect(running_view(running({ needs_restart: true }), initial_ui_state(), 0).phase).toBe('Needs restart')
  })
  it('an unknown total sweeps', () => {
    const v = running_view(running({ determinate: false, fraction: 0 }), initial_ui_state(), 0)
    expect(v.indeterminate).toBe(true)
  })
  it.each([
    [{ error: null, message: 'Scan complete' }, 'Done', 'Scan complete'],
    [{ error: null, message: '' }, 'Done', 'Complete'],
    [{ error: 'Scan failed', message: 'Scan failed too' }, 'Failed', 'Scan failed'],
    [{ error: 'x', needs_restart: true }, 'Needs restart', TEXT_RESTART_DETAIL],
  ])('finished %o -> %s', (over, phase, detail) => {
    const v = finished_view(finished(over))
    expect(v).toMatchObject({ visible: true, phase, detail, fraction: 1, indeterminate: false })
    expect(v).toMatchObject({ show_pause: false, show_stop: false, show_force: false, show_dismiss: true })
  })
})

describe('poll_step', () => {
  it('a job that ends between two ticks still shows Starting, then Done, and ends once', () => {
    const ui = initial_ui_state()
    expect(arm(ui)).toMatchObject({ visible: true, phase: 'Starting\u2026', detail: 'Preparing\u2026', indeterminate: true })
    const first = poll_step(finished({ message: 'Scan complete' }), ui, 0)
    expect(first.ended).toBe(true)
    expect(first.view).toMatchObject({ phase: 'Done', detail: 'Scan complete' })
    const second = poll_step(finished({ message: 'Scan complete' }), ui, 0.5)
    expect(second.ended).toBe(false)
    expect(second.view.phase).toBe('Done')
  })
  it('stays hidden at start-up when the last job finished before the page loaded', () => {
    const ui = initial_ui_state()
    const r = poll_step(finished(), ui, 0)
    expect(r).toMatchObject({ ended: false, view: { visible: false } })
  })
  it('a running job undoes a dismissal; its end clears the stop time', () => {
    const ui = { ...initial_ui_state(), banner_dismissed: true }
    poll_step(running(), ui, 0)
    expect(ui).toMatchObject({ was_running: true, banner_dismissed: false })
    ui.stop_requested_at = 5
    const r = poll_step(finished(), ui, 10)
    expect(ui.stop_requested_at).toBeNull()
    expect(r.ended).toBe(true)
    expect(r.view.show_force).toBe(false)
  })
  it('a dismissed banner stays hidden after the end but the end is still reported', () => {
    const ui = initial_ui_state()
    poll_step(running(), ui, 0)
    ui.banner_dismissed = true
    const r = poll_step(finished(), ui, 1)
    expect(r).toMatchObject({ ended: true, view: { visible: false } })
  })
})
