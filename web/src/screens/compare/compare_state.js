// The Compare screen's state, process-wide so that it survives the screen being re-rendered
// after every job: the two picked folders, the server's held comparison as last seen, and the
// view (Show filter, type, search, page size, and per pane its page and ticked files).
// The comparison itself lives on the server; every copy names the generation it saw, and the
// server refuses a copy from a comparison that is stale.
import { reactive } from 'vue'

export const RECONCILE_MODES = [
  { mode: 'both', title: 'Make A = B', description: 'Copy missing files both ways, so A and B end up with the union.' },
  { mode: 'fill_a', title: 'Fill A  (A \u2287 B)', description: 'Copy into A everything B has that A is missing.' },
  { mode: 'fill_b', title: 'Fill B  (B \u2287 A)', description: 'Copy into B everything A has that B is missing.' },
]

export const SHOW_OPTIONS = [
  { value: 'all', label: 'All' },
  { value: 'unmatched', label: 'Unmatched' },
  { value: 'conflicts', label: 'Conflicts' },
  { value: 'matched', label: 'Matched' },
]

export const ADD_FOLDER = '__add__'
export const ADD_FOLDER_LABEL = '\uff0b  Add folder\u2026'

export const ab = reactive({
  a_id: null,
  b_id: null,
  generation: 0,
  result: null, // the server's summary of the held comparison
  running: false,
  message: '',
  dirty: false,
})

function fresh_pane() {
  return { page: 0, selected: {} }
}

export const view = reactive({
  show: 'all',
  category: '',
  search: '',
  per_page: 10,
  a: fresh_pane(),
  b: fresh_pane(),
})

export function reset_view({ keep_filters = false } = {}) {
  if (!keep_filters) Object.assign(view, { show: 'all', category: '', search: '' })
  view.a = fresh_pane()
  view.b = fresh_pane()
}

// Default pickers: A keeps an existing choice, else the first folder by label; B keeps an
// existing choice other than A, else the first other folder (null when there is none).
export function pick_defaults(drives, a_id, b_id) {
  const ids = [...drives].sort((x, y) => String(x.label).localeCompare(String(y.label))).map((d) => d.id)
  const a = ids.includes(a_id) ? a_id : (ids[0] ?? null)
  const b = ids.includes(b_id) && b_id !== a ? b_id : (ids.find((id) => id !== a) ?? null)
  return { a_id: a, b_id: b }
}

// Takes the server's state. A comparison of other folders than those picked is not shown.
export function apply_state(snap) {
  ab.running = !!snap.running
  ab.message = snap.message || ''
  ab.generation = snap.generation ?? 0
  ab.dirty = !!snap.dirty
  const same_sides = snap.a_id === ab.a_id && snap.b_id === ab.b_id
  ab.result = snap.result && same_sides ? snap.result : null
}

// A side was picked: the old result no longer describes the pickers. Returns whether it did
// change (the caller then clears the server's result too).
export function pick_side(side, id) {
  const key = side === 'a' ? 'a_id' : 'b_id'
  if (ab[key] === id) return false
  ab[key] = id
  ab.result = null
  ab.dirty = false
  reset_view({ keep_filters: true })
  return true
}

// Copies may start only from a fresh, shown result.
export function copy_allowed() {
  return !!ab.result && !ab.running && !ab.dirty
}

export function mode_has_work(mode) {
  return !!ab.result?.has_work?.[mode]
}

export function copyable(row) {
  return row.bucket === 'a_only' || row.bucket === 'b_only' || row.bucket === 'conflict'
}

export function page_copyable(rows) {
  return rows.filter(copyable)
}

// "Select all" is ticked when the page has copyable rows and all of them are ticked.
export function all_ticked(rows, selected) {
  const c = page_copyable(rows)
  return c.length > 0 && c.every((r) => !!selected[r.file_id])
}

export function toggle_all(rows, selected, value) {
  for (const r of page_copyable(rows)) {
    if (value) selected[r.file_id] = true
    else delete selected[r.file_id]
  }
}

export function ticked_ids(selected) {
  return Object.keys(selected)
    .filter((k) => selected[k])
    .map(Number)
}

export function side_title(side, result) {
  if (!result) return side === 'a' ? 'A' : 'B'
  return side === 'a' ? `A \u00b7 ${result.a_label}` : `B \u00b7 ${result.b_label}`
}

// Where a pane's copies go, and the arrow that points there.
export function copy_target(side, result) {
  return side === 'a'
    ? { arrow: '\u2192', destination: side_title('b', result) }
    : { arrow: '\u2190', destination: side_title('a', result) }
}

export function will_copy_line(plan, human_size, fmt_int) {
  let line = `Will copy ${fmt_int(plan.total)} file(s) \u00b7 ${human_size(plan.total_bytes)}`
  if (plan.conflict_ops > 0) line += ` \u00b7 ${plan.conflict_ops} kept-both (~from suffix)`
  return line
}
