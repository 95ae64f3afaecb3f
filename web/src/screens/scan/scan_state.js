// State and rules of the Scan & Sort screen that need no page: the folder scope (which
// folders are ticked), the order and text of the folder cards, the Add folder dialog's
// pending list, the Rescan all targets, and the paging of the largest lists. The scope and
// the paging live for the whole page and survive re-rendering.
import { reactive } from 'vue'
import { fmt_int, human_size } from '../../widgets/format.js'

// The Files browser's filter record; the folder list edits its scope part.
export const files_filter = reactive({
  category: null,
  drive_ids: [],
  known_ids: [],
  search: '',
  sort: 'size',
  page: 0,
  per_page: 10,
  mode: 'list',
  selected: [],
  only_ticked: false,
})

// Every drive not seen before is marked seen; a fixed one is also ticked, a removable one
// is not. A drive already seen keeps whatever the user chose. Returns true when anything
// changed.
export function seed_scope(filter, drives) {
  let changed = false
  for (const d of drives) {
    if (filter.known_ids.includes(d.id)) continue
    filter.known_ids.push(d.id)
    if (!d.is_removable) filter.drive_ids.push(d.id)
    changed = true
  }
  return changed
}

export function set_in_scope(filter, drive_id, on) {
  const at = filter.drive_ids.indexOf(drive_id)
  if (on && at < 0) filter.drive_ids.push(drive_id)
  if (!on && at >= 0) filter.drive_ids.splice(at, 1)
  filter.page = 0
}

// Cards newest scan first; never-scanned folders last; ties keep the server's order.
export function order_folders(folders) {
  const key = (f) => f.latest_scan?.started_at ?? ''
  return folders
    .map((f, i) => [f, i])
    .sort(([a, i], [b, j]) => {
      const ka = key(a)
      const kb = key(b)
      if (ka !== kb) {
        if (!ka) return 1
        if (!kb) return -1
        return ka < kb ? 1 : -1
      }
      return i - j
    })
    .map(([f]) => f)
}

export function scan_line(latest) {
  if (!latest) return 'never scanned'
  return `${fmt_int(latest.files_seen ?? 0)} files \u00b7 ${human_size(latest.bytes_seen ?? 0)}  \u00b7  last scan: ${latest.status}`
}

// The folders Rescan all works on: scanned before, online, ticked, and not the whole system
// or a home folder.
export function rescan_all_targets(folders, scope_ids) {
  return folders
    .filter(
      (f) =>
        f.latest_scan &&
        f.online &&
        scope_ids.includes(f.drive.id) &&
        !f.is_boot_volume &&
        !f.is_home_dir,
    )
    .map((f) => ({ drive_id: f.drive.id, label: f.drive.label, incremental: true }))
}

export function path_name(path) {
  const trimmed = String(path ?? '').replace(/\/+$/, '')
  const last = trimmed.split('/').pop()
  return last || String(path ?? '')
}

function within(inner, outer) {
  const a = inner.replace(/\/+$/, '') || '/'
  const b = outer.replace(/\/+$/, '') || '/'
  if (a === b) return true
  return a.startsWith(b === '/' ? '/' : `${b}/`)
}

// The first of `others` that equals, contains or lies inside `path`, or null.
export function _folder_cascade(path, others) {
  for (const o of others) {
    if (!o) continue
    if (within(path, o) || within(o, path)) return o
  }
  return null
}

export const MSG_BOOT = 'Please choose a specific folder, not the whole startup disk.'
export const MSG_HOME =
  "That's your whole home folder \u2014 it holds ~/Library (caches, app data, cloud files) and hundreds of thousands of files. Pick a specific folder inside it (Documents, Pictures, Desktop\u2026)."
export const MSG_MISSING = 'That path does not exist or is not a folder.'

// Decides what adding `text` to the pending list does. `check` is the folder browser's
// answer for the path (or null when it could not be listed). Returns { add, notice }:
// notice = [type, message] or null.
export function plan_add(text, check, pending, drive_paths) {
  const path = String(text ?? '').trim()
  if (!path) return { add: null, notice: null }
  if (!check) return { add: null, notice: ['negative', MSG_MISSING] }
  if (check.is_boot_volume) return { add: null, notice: ['warning', MSG_BOOT] }
  if (check.is_home_dir) return { add: null, notice: ['warning', MSG_HOME] }
  let notice = null
  const other = _folder_cascade(path, [...drive_paths, ...pending])
  if (other && other !== path) {
    notice = [
      'warning',
      `Heads-up: '${path_name(path)}' overlaps '${path_name(other)}' \u2014 one is inside the other. Scanning both counts the shared files twice. Scan just one of them.`,
    ]
  }
  return { add: pending.includes(path) ? null : path, notice }
}

// Paging of a largest list: at least one page; a stored page past the end shows the last.
export function page_of(rows, view) {
  const pages = Math.max(1, Math.ceil(rows.length / view.per_page))
  const page = Math.min(Math.max(0, view.page), pages - 1)
  const offset = page * view.per_page
  return { page, pages, offset, rows: rows.slice(offset, offset + view.per_page), total: rows.length }
}

export const largest_folders_view = reactive({ page: 0, per_page: 5 })
export const largest_files_view = reactive({ page: 0, per_page: 5 })
export const LARGEST_PER_PAGE = [5, 10, 15]

export const COLLECTIONS = {
  image: ['Photos', 'image'],
  video: ['Videos', 'movie'],
  audio: ['Music', 'music_note'],
  document: ['Documents', 'description'],
  archive: ['Archives', 'folder_zip'],
  other: ['Other', 'insert_drive_file'],
}

export function collection_of(category) {
  const key = category || 'other'
  if (COLLECTIONS[key]) return { name: COLLECTIONS[key][0], icon: COLLECTIONS[key][1], key }
  return { name: key.charAt(0).toUpperCase() + key.slice(1), icon: 'folder', key }
}

// Absolute path of a largest-list row (folder: "." is the mount path itself).
export function join_mount(mount, rel) {
  if (!mount) return rel
  if (!rel || rel === '.') return mount
  return `${mount.replace(/\/+$/, '')}/${rel}`
}

// The subfolder picker's include paths: the drive's folder joined with each ticked
// relative path, in the listing's order.
export function picked_include_paths(mount, subfolders, ticked) {
  return subfolders.filter((f) => ticked[f.rel]).map((f) => join_mount(mount, f.rel))
}

// Whether `path` is the drive's folder or lies inside it (textual, on resolved paths).
export function lies_inside(path, mount) {
  const base = String(mount || '').replace(/\/+$/, '')
  const p = String(path || '').replace(/\/+$/, '')
  if (!base) return String(path || '').startsWith('/') // the drive is the root folder
  return p === base || p.startsWith(`${base}/`)
}

// A subfolder's label: its name, and "  ›" when it holds folders of its own.
export function subfolder_label(f) {
  return f.has_children ? `${f.name}  \u203a` : f.name
}
