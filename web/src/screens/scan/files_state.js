// Rules of the Files browser (the Scan screen's right-hand column) that need no page: the
// query a filter record asks for, what the results area shows instead of rows, the
// selection (kept across pages and filter changes) and the selection bar's text.
import { fmt_int } from '../../widgets/format.js'

export const FILES_SORT_OPTIONS = [
  { value: 'size', label: 'Size' },
  { value: 'modified', label: 'Last updated' },
]
export const FILES_PER_PAGE = [5, 10, 20, 50, 100]
export const SEARCH_DELAY_MS = 300

export const MSG_NO_FOLDERS = 'No folders selected. Tick a folder on the left to see its files.'
export const MSG_NO_TICKED =
  "No files ticked yet \u2014 tick files to build a selection, or turn off 'Show only ticked'."
export const MSG_NO_MATCH = 'No matching files. Try a different filter, or scan a drive first.'

// What to show instead of asking the server, or null to ask.
export function blocked_message(filter) {
  if (filter.known_ids.length > 0 && filter.drive_ids.length === 0) return MSG_NO_FOLDERS
  if (filter.only_ticked && filter.selected.length === 0) return MSG_NO_TICKED
  return null
}

// Query of GET /api/files for the filter record. "Show only ticked" lists the selection
// whatever the folder scope.
export function files_query(filter) {
  const q = {
    sort: filter.sort,
    page: Math.max(0, filter.page),
    page_size: filter.per_page,
  }
  if (filter.category) q.category = filter.category
  if (filter.search.trim()) q.search = filter.search.trim()
  if (filter.only_ticked) q.file_ids = [...filter.selected]
  else if (filter.drive_ids.length) q.drive_ids = [...filter.drive_ids]
  return q
}

// The filters of the current view, as the clean-up summary counts hidden files with them.
export function view_of(filter) {
  return {
    category: filter.category || null,
    drive_ids: filter.known_ids.length ? [...filter.drive_ids] : [],
    search: filter.search.trim() || null,
  }
}

export function _files_set(filter, changes) {
  Object.assign(filter, changes)
  filter.page = 0
}

export function toggle_selected(filter, file_id, on) {
  const at = filter.selected.indexOf(file_id)
  if (on && at < 0) filter.selected.push(file_id)
  if (!on && at >= 0) filter.selected.splice(at, 1)
}

export function select_page(filter, ids, on) {
  for (const id of ids) toggle_selected(filter, id, on)
}

export function page_all_selected(filter, ids) {
  return ids.length > 0 && ids.every((id) => filter.selected.includes(id))
}

export function selection_text(n) {
  return `- ${fmt_int(n)} ${n === 1 ? 'file' : 'files'} selected`
}

// The clean-up dialog's count line, with the ticked files the view hides named first.
export function hidden_text(hidden) {
  if (!hidden) return ''
  return `${fmt_int(hidden)} of the ticked files ${hidden === 1 ? 'is' : 'are'} not shown by the current filter or folder scope \u2014 they will be cleaned up too.`
}
