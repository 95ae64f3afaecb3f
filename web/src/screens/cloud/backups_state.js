// State and texts of the Backups screen: the role choices, the gap list's filters (kept for
// the whole page life), and the figures a coverage report turns into.
import { reactive } from 'vue'
import { fmt_int } from '../../widgets/format.js'

export const _COVERAGE_ROLES = [
  { value: 'master', label: 'Master' },
  { value: 'onsite_backup', label: 'Onsite backup' },
  { value: 'offsite', label: 'Offsite' },
]

export const BACKUP_PER_PAGE = [5, 10, 20, 50, 100]
export const MSG_NO_FOLDERS = 'No folders scanned yet \u2014 add folders on the Scan tab first.'
export const MSG_NO_REPORT = "Run 'Check backup coverage' to list files that still need a backup."
export const MSG_NO_MATCH = 'No files match this filter.'
export const MSG_NOT_TRACKED =
  'Offsite not tracked yet \u2014 run scripts/backup_offsite.sh to record the offsite copy, then re-check.'

export const _backup_files = reactive({ category: null, search: '', page: 0, mode: 'list', per_page: 10 })

// Either value may be left undefined (unchanged); the page returns to 0.
export function _backup_files_set(state, { category, search } = {}) {
  if (category !== undefined) state.category = category
  if (search !== undefined) state.search = search ?? ''
  state.page = 0
}

export function _backup_files_goto_page(state, page) {
  state.page = Math.max(0, Number(page) || 0)
}

export function _backup_files_set_per_page(state, n) {
  state.per_page = n
  state.page = 0
}

export function gaps_query(state) {
  const q = { page: state.page, page_size: state.per_page }
  if (state.category) q.category = state.category
  if (state.search) q.search = state.search
  return q
}

// The stat tiles of a report: [{ label, value, amber }].
export function coverage_tiles(r) {
  const tiles = []
  if (r.offsite_tracked) {
    const needs_offsite = r.backed_up - r.fully_protected
    tiles.push({ label: 'Fully protected (3-2-1)', value: `${Math.round(r.protected_percent)}%`, amber: false })
    tiles.push({ label: 'Needs offsite', value: fmt_int(needs_offsite), amber: needs_offsite > 0 })
    tiles.push({ label: 'No onsite backup', value: fmt_int(r.not_backed_up), amber: r.not_backed_up > 0 })
  } else {
    tiles.push({ label: 'Onsite backup', value: `${Math.round(r.percent)}%`, amber: false })
    tiles.push({ label: 'Not backed up', value: fmt_int(r.not_backed_up), amber: r.not_backed_up > 0 })
  }
  tiles.push({ label: 'Master files', value: fmt_int(r.master_files), amber: false })
  return tiles
}

// The green line of a report without gaps (null when there are gaps, no master files, or the
// run was stopped before the end).
export function all_protected_text(r) {
  if (!r || r.master_files === 0 || r.gap_count > 0 || r.cancelled) return null
  return r.offsite_tracked ? 'Every master file is fully protected.' : 'Every master file has an onsite backup.'
}

export function need_backup_text(total) {
  return `${fmt_int(total)} need a backup`
}

export function pair_line(pair) {
  return `${pair.label}  \u2192  ${pair.dest}`
}

export function offsite_line(plan) {
  if (!plan.offsite_script) return 'Offsite: not configured'
  const name = plan.offsite_script.split('/').pop()
  return `Offsite: run ${name}`
}
