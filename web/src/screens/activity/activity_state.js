// The Activity screen's logic apart from its markup: the retention choices, report types,
// the texts of its cards and confirmations, and the cache of the database statistics (they
// count rows of a possibly large database, so they are measured once and kept until a job
// ends or the user asks again).
import { reactive } from 'vue'
import { fmt_int, human_size } from '../../widgets/format.js'

export const _RETENTION_OPTIONS = [
  { value: 0, label: 'Everything' },
  { value: 10, label: 'Last 10' },
  { value: 20, label: 'Last 20' },
  { value: 50, label: 'Last 50' },
  { value: 100, label: 'Last 100' },
]

// The choices offered for the current limit: a limit that is none of them is added as
// "Last {n}", in order.
export function retention_options(current) {
  const n = Math.trunc(Number(current))
  if (!Number.isFinite(n) || n < 0 || _RETENTION_OPTIONS.some((o) => o.value === n)) return _RETENTION_OPTIONS
  return [..._RETENTION_OPTIONS, { value: n, label: `Last ${n}` }].sort((a, b) => a.value - b.value)
}

export function retention_notice(limit) {
  return Number(limit) === 0 ? 'Keeping everything' : `Auto-keeping newest ${limit}`
}

// Asked before a new limit deletes saved reports.
export function retention_confirm_text(limit, to_delete, total) {
  return (
    `Keeping only the newest ${limit} deletes ${to_delete} of your ${total} saved report(s) now, ` +
    'and trims Recent scans and File actions to the newest ' +
    `${limit}. Your own files are not touched. This cannot be undone.`
  )
}

export function _report_type(name) {
  const n = String(name ?? '').toLowerCase()
  if (n.endsWith('.html') || n.startsWith('clutter')) return 'Clutter'
  if (n.startsWith('compare-reconcile')) return 'Compare/reconcile'
  if (n.startsWith('duplicate-cleanup')) return 'Duplicates clean-up'
  if (n.startsWith('temp-cleanup')) return 'Scan clean-up'
  return 'CSV'
}

export function compare_reports(reports) {
  return (reports ?? []).filter((r) => String(r.name ?? '').toLowerCase().startsWith('compare-reconcile'))
}

// Open recommendations, newest created_at first; those without a date last.
export function sort_recommendations(recs) {
  return [...(recs ?? [])].sort((a, b) => {
    const x = a.created_at || ''
    const y = b.created_at || ''
    if (!x !== !y) return x ? -1 : 1
    return x < y ? 1 : x > y ? -1 : 0
  })
}

export function batch_origin(batch) {
  return batch?.source === 'T'
    ? { letter: 'T', tone: 'info', tooltip: 'From Scan cleanup' }
    : { letter: 'D', tone: 'accent', tooltip: 'From Dedupe' }
}

// The purge confirmation's figures: one named batch, or all when `batch` is null.
export function purge_scope(batches, batch) {
  const chosen = batch == null ? batches ?? [] : (batches ?? []).filter((b) => b.batch === batch)
  const n = chosen.reduce((sum, b) => sum + (Number(b.files) || 0), 0)
  const bytes = chosen.reduce((sum, b) => sum + (Number(b.bytes) || 0), 0)
  return { n, bytes, size: human_size(bytes), scope: batch == null ? 'all batches' : `batch ${batch}` }
}

export function purge_text({ n, size, scope }) {
  return (
    `This permanently deletes ${n} quarantined file(s) (${size}) from ${scope}. This cannot be undone ` +
    '\u2014 the originals were already removed, so you won\u2019t be able to restore them.'
  )
}

export function purge_second_text({ n, size }) {
  return `Last check: ${n} file(s) (${size}) will be gone for good. Delete them now?`
}

export function stats_lines(stats) {
  if (!stats) return null
  return [
    `Database size on disk: ${human_size(stats.size_bytes)}`,
    `${fmt_int(stats.files)} files \u00b7 ${fmt_int(stats.folders)} folders \u00b7 ${Number(stats.drives) || 0} drives \u00b7 ` +
      `${Number(stats.scans) || 0} scans \u00b7 ${fmt_int(stats.duplicate_groups)} duplicate groups \u00b7 ` +
      `${fmt_int(stats.file_actions)} logged actions`,
  ]
}

export function actions_summary_line(summary) {
  const s = summary ?? {}
  return (
    `${Number(s.done) || 0} done \u00b7 ${Number(s.skipped) || 0} skipped \u00b7 ${Number(s.failed) || 0} failed \u00b7 ` +
    `${human_size(s.bytes_reclaimed)} reclaimed`
  )
}

// The first 19 characters of a stored UTC timestamp with the "T" as a space.
export function stamp19(ts) {
  return String(ts ?? '').slice(0, 19).replace('T', ' ')
}

export function scan_drive_name(scan, drives_by_id) {
  const drive = drives_by_id?.get?.(scan.drive_id)
  return drive?.label ?? String(scan.drive_id)
}

// The statistics cache. While a job runs the screen follows it on every poll without being
// built again, so the figures are never measured per poll; a screen built again while the same
// job still runs (a start's own re-render, a tab switch) shows the figures measured for it.
// Otherwise (idle, a job ended, a new job) the figures are measured afresh.
export const stats_cache = { figures: null, signature: null }

export function job_signature(job) {
  if (!job) return 'none'
  return `${job.kind ?? ''}|${job.started_at ?? ''}|${job.running ? 'running' : 'idle'}`
}

// Whether cached figures may be shown for `job` (no need to measure again).
export function stats_fresh(cache, job) {
  return cache.figures !== null && !!job?.running && cache.signature === job_signature(job)
}

// The Activity screen's open confirmations, kept outside the screen: the shell rebuilds the
// screen when a job ends, and a confirmation the user has just opened must stay open.
export const activity_dialogs = reactive({ confirm: '', purge: null, retention: null })

export function _reset_activity_dialogs() {
  Object.assign(activity_dialogs, { confirm: '', purge: null, retention: null })
}
