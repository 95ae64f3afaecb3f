// State and rules of the Dedupe screen that live as long as the page: the folder scope, the
// view (tier, type, search, mode, paging) and the ticked copies per group. Ticks are seeded
// once per group (every copy but the keeper) and then belong to the user until a clean-up
// or a new detection starts, which gives the groups new ids.
import { reactive } from 'vue'
import { _folder_cascade, path_name } from '../scan/scan_state.js'

export const DUP_PER_PAGE = [5, 10, 20, 50, 100]
export const SEARCH_DELAY_MS = 300

export const MSG_NONE =
  'No duplicates found. Pick folders on the left and Detect Dupes, or change the Exact/Similar or File types filter.'
export const MSG_NONE_TICKED_HERE = "No groups on this page match \u2014 clear 'Show only ticked' or change the page."
export const MSG_NOTHING_TICKED =
  'Nothing ticked to clean up. Tick the copies you want cleaned up in the results, then try again.'

export const _dup_scope = reactive({ drive_ids: [], known_ids: [] })
export const _dup_view = reactive({
  tier: 'exact',
  category: '',
  search: '',
  mode: 'list',
  only_ticked: false,
  page: 0,
  per_page: 10,
})
// ticks: group id -> ticked file ids; touched: the groups whose ticks the user changed;
// seen: every group the user had on screen.
export const _dup_selection = reactive({ ticks: {}, touched: {}, seen: {} })

// Which copy of a group is marked keep (and left unticked): the oldest, the newest or the
// one with the shortest path, dated by modification or capture time. Visually similar
// photos always keep the largest picture.
export const _dup_keeper = reactive({ strategy: 'oldest', basis: 'modified' })
export const KEEPER_STRATEGIES = [
  { value: 'oldest', label: 'Oldest copy' },
  { value: 'newest', label: 'Newest copy' },
  { value: 'shortest_path', label: 'Shortest path' },
]
export const DATE_BASES = [
  { value: 'modified', label: 'Modified date' },
  { value: 'capture', label: 'Capture date' },
]

// New folders join the scope once: fixed ones ticked, removable ones not. Returns whether
// the scope changed (then it is saved).
export function seed_scope(scope, drives) {
  let changed = false
  for (const d of drives) {
    if (scope.known_ids.includes(d.id)) continue
    scope.known_ids.push(d.id)
    if (!d.is_removable) scope.drive_ids.push(d.id)
    changed = true
  }
  return changed
}

export function toggle_scope(scope, drive_id, on) {
  const has = scope.drive_ids.includes(drive_id)
  if (on && !has) scope.drive_ids.push(drive_id)
  if (!on && has) scope.drive_ids.splice(scope.drive_ids.indexOf(drive_id), 1)
}

// A group seen for the first time (or again after the keeper rule changed and the user had
// not touched it): every member ticked but the keeper.
export function seed_ticks(selection, groups) {
  for (const g of groups) {
    selection.seen[g.id] = true
    if (Object.hasOwn(selection.ticks, g.id)) continue
    selection.ticks[g.id] = g.members.filter((m) => !m.keep).map((m) => m.file_id)
  }
}

// A new keeper rule: the groups the user left as seeded follow it (their ticks are seeded
// again from the next page, and the server gives the others the rule's defaults); a group
// the user changed keeps the user's ticks. Returns how many groups keep the user's ticks.
export function follow_keeper(selection) {
  let kept = 0
  for (const id of Object.keys(selection.ticks)) {
    if (selection.touched[id]) kept++
    else delete selection.ticks[id]
  }
  return kept
}

export function set_keeper(keeper, selection, changes) {
  const before = `${keeper.strategy}/${keeper.basis}`
  Object.assign(keeper, changes)
  return before === `${keeper.strategy}/${keeper.basis}` ? null : follow_keeper(selection)
}

// Capture times only order copies for the date rules; the shortest path ignores dates.
export function basis_applies(keeper) {
  return keeper.strategy !== 'shortest_path'
}

export function is_ticked(selection, group_id, file_id) {
  return (selection.ticks[group_id] ?? []).includes(file_id)
}

export function toggle_member(selection, group_id, file_id, on) {
  selection.touched[group_id] = true
  selection.seen[group_id] = true
  const list = selection.ticks[group_id] ?? (selection.ticks[group_id] = [])
  const at = list.indexOf(file_id)
  if (on && at < 0) list.push(file_id)
  if (!on && at >= 0) list.splice(at, 1)
}

export function clear_ticks(selection) {
  for (const map of [selection.ticks, selection.touched, selection.seen]) {
    for (const k of Object.keys(map)) delete map[k]
  }
}

// The groups as shown: with "Show only ticked", each keeps its ticked members only (their
// number is the copy count) and empty groups go.
export function shown_groups(groups, selection, only_ticked) {
  const out = []
  for (const g of groups) {
    const members = only_ticked ? g.members.filter((m) => is_ticked(selection, g.id, m.file_id)) : g.members
    if (!members.length) continue
    out.push({ ...g, members, copies: only_ticked ? members.length : g.file_count })
  }
  return out
}

// What the clean-up sends: `ticks`, the groups the user changed, with their ticks; `seen`,
// the other groups the user had on screen, which take the keeper rule's defaults on the
// server (groups never seen take them too, for exact copies only).
export function ticks_payload(selection) {
  const ticks = {}
  const seen = []
  for (const id of Object.keys(selection.seen)) {
    if (selection.touched[id]) ticks[id] = [...(selection.ticks[id] ?? [])]
    else seen.push(Number(id))
  }
  return { ticks, seen }
}

export function page_query(view, thumbs, keeper = _dup_keeper) {
  const q = {
    tier: view.tier,
    page: view.page,
    per_page: view.per_page,
    thumbs: thumbs ? 1 : 0,
    strategy: keeper.strategy,
    basis: keeper.basis,
  }
  if (view.category) q.category = view.category
  if (view.search) q.search = view.search
  return q
}

// Folders by the start of their latest scan, newest first; never scanned ones last.
export function order_by_latest_scan(folders) {
  const when = (f) => f.latest_scan?.started_at ?? ''
  return [...folders].sort((a, b) => (when(a) === when(b) ? 0 : when(a) < when(b) ? 1 : -1))
}

function inside(inner, outer) {
  const a = inner.replace(/\/+$/, '') || '/'
  const b = outer.replace(/\/+$/, '') || '/'
  return a === b || a.startsWith(b === '/' ? '/' : `${b}/`)
}

// Pairs of registered folders where one lies inside the other: [{ nested, parent }].
export function overlap_pairs(paths) {
  const list = paths.filter(Boolean)
  const pairs = []
  for (let i = 0; i < list.length; i++) {
    for (let j = i + 1; j < list.length; j++) {
      const [a, b] = [list[i], list[j]]
      if (!_folder_cascade(a, [b])) continue
      pairs.push(inside(a, b) ? { nested: a, parent: b } : { nested: b, parent: a })
    }
  }
  return pairs
}

export function overlap_text(pairs) {
  const detail = pairs
    .slice(0, 3)
    .map((p) => `\u201c${path_name(p.nested)}\u201d is inside \u201c${path_name(p.parent)}\u201d`)
    .join('; ')
  return `${detail}. Files under the nested folder are scanned twice, so duplicate counts look higher than the real number of copies. Remove the nested folder from Scan (keep the parent) and re-detect.`
}

export function filter_line(view, type_label) {
  const tier = view.tier === 'exact' ? 'Exact' : 'Similar'
  const search = view.search ? ` \u00b7 \u201c${view.search}\u201d` : ''
  return `Filter: ${tier} \u00b7 ${type_label || 'All files'}${search}`
}
