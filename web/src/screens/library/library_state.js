// State and pure logic of the Library screen: the strategy choices and their labels, card
// lines, the selection rule, and what the build and merge dialogs offer.
import { reactive } from 'vue'
import { fmt_int, human_size } from '../../widgets/format.js'

export const _LIBRARY_STRATEGIES = [
  ['by_type', 'Asset type (Images, Videos…)'],
  ['by_year_month', 'Year / month'],
  ['type_year_month', 'Asset type → year / month'],
  ['year_month_type', 'Year / month → asset type'],
  ['flat', 'Flat (single folder)'],
  ['preserve', 'Preserve folder structure'],
]
export const _DEFAULT_STRATEGY = 'type_year_month'

export const _LIB_STRATEGY_SHORT = {
  smart: 'Smart',
  by_year_month: 'By date',
  by_type: 'By type',
  flat: 'Flat',
  preserve: 'Preserve',
}

// Process-wide screen state: the selected library and the contents browser's view.
export const lib_state = reactive({
  active: null,
  view: { category: null, search: '', page: 0, per_page: 10 },
})

// The six choices, plus the library's own code as "Smart (legacy)" when it is not one of them.
export function _strategy_options(current) {
  const options = _LIBRARY_STRATEGIES.map(([value, label]) => ({ value, label }))
  if (current && !options.some((o) => o.value === current)) options.push({ value: current, label: 'Smart (legacy)' })
  return options
}

export function strategy_label(code) {
  return _strategy_options(code).find((o) => o.value === code)?.label ?? code
}

export function short_strategy(code) {
  return _LIB_STRATEGY_SHORT[code] ?? code
}

export function lib_label(lib) {
  return lib?.label ?? `PVL${lib?.id}_${lib?.name}`
}

export function card_line(lib) {
  return `${fmt_int(lib.items)} files · ${human_size(lib.bytes)} · ${short_strategy(lib.strategy)} · ${lib.dedupe ? 'deduped' : 'keep-all'}`
}

// The selected id after a reload: kept when still listed, else the first library, else null.
export function pick_selection(libraries, active) {
  if (libraries.some((l) => l.id === active)) return active
  return libraries.length ? libraries[0].id : null
}

export function new_count_line(n) {
  if (n > 0) return `${fmt_int(n)} file(s) in the inventory aren't in this library yet — use the build icon on the library to add them.`
  return 'This library is up to date with the inventory.'
}

// What the build dialog shows for the chosen strategy: its plan lines and its action button
// (null: only "Close").
export function build_plan(lib, estimate, chosen) {
  const relayout = chosen !== lib.strategy
  const n = estimate?.to_copy ?? 0
  if (!relayout && n === 0) {
    return { up_to_date: true, lines: ["Already up to date — change 'Organize by' to reorganize, or close."], action: null }
  }
  const lines = []
  if (relayout) lines.push(`•  Reorganize ${fmt_int(lib.items)} existing copies into '${strategy_label(chosen)}'.`)
  if (n > 0) {
    lines.push(`•  Add ${fmt_int(n)} new file(s) from the inventory.`)
    lines.push(`   About ${human_size(estimate.bytes_to_copy)} to copy; ${fmt_int(estimate.already_present)} already in the library.`)
  }
  return { up_to_date: false, lines, action: relayout ? 'Reorganize & update' : 'Update' }
}

export function merge_source_label(lib) {
  return `${lib_label(lib)}  (${fmt_int(lib.items)} files · ${human_size(lib.bytes)})`
}

// The merge dialog after the target changes: the target leaves the sources, and the layout
// choice follows the new target.
export function retarget(libraries, target_id, sources) {
  const target = libraries.find((l) => l.id === target_id)
  return { sources: sources.filter((id) => id !== target_id), strategy: target?.strategy ?? _DEFAULT_STRATEGY }
}
