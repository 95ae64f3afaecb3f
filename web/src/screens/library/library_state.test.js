import { describe, expect, test } from 'vitest'
import {
  _strategy_options,
  build_plan,
  card_line,
  merge_source_label,
  new_count_line,
  pick_selection,
  retarget,
  short_strategy,
} from './library_state.js'

const lib = (id, extra = {}) => ({ id, name: `L${id}`, label: `PVL${id}_L${id}`, items: 1234, bytes: 2048, strategy: 'by_type', dedupe: true, ...extra })

describe('library screen logic', () => {
  test('a legacy strategy is offered as Smart (legacy) and shown short as Smart', () => {
    expect(_strategy_options('by_type').map((o) => o.value)).toEqual(['by_type', 'by_year_month', 'type_year_month', 'year_month_type', 'flat', 'preserve'])
    expect(_strategy_options('smart').at(-1)).toEqual({ value: 'smart', label: 'Smart (legacy)' })
    expect(short_strategy('smart')).toBe('Smart')
    expect(short_strategy('type_year_month')).toBe('type_year_month')
    expect(card_line(lib(1))).toBe('1,234 files · 2.0 KB · By type · deduped')
    expect(card_line(lib(1, { dedupe: false }))).toMatch(/keep-all$/)
  })

  test('the selection falls back to the first library, or none', () => {
    expect(pick_selection([lib(2), lib(5)], 5)).toBe(5)
    expect(pick_selection([lib(2), lib(5)], 3)).toBe(2)
    expect(pick_selection([], 3)).toBe(null)
  })

  test('the build dialog offers only Close when nothing would change', () => {
    expect(build_plan(lib(1), { to_copy: 0 }, 'by_type')).toMatchObject({ up_to_date: true, action: null })
    const update = build_plan(lib(1), { to_copy: 3, bytes_to_copy: 1024, already_present: 2 }, 'by_type')
    expect(update.action).toBe('Update')
    expect(update.lines[0]).toBe('•  Add 3 new file(s) from the inventory.')
    const relayout = build_plan(lib(1), { to_copy: 0 }, 'flat')
    expect(relayout.action).toBe('Reorganize & update')
    expect(relayout.lines).toEqual(["•  Reorganize 1,234 existing copies into 'Flat (single folder)'."])
  })

  test('changing the merge target drops it from the sources and follows its layout', () => {
    const libs = [lib(1), lib(2, { strategy: 'flat' }), lib(3)]
    expect(retarget(libs, 2, [2, 3])).toEqual({ sources: [3], strategy: 'flat' })
    expect(merge_source_label(lib(3))).toBe('PVL3_L3  (1,234 files · 2.0 KB)')
    expect(new_count_line(0)).toBe('This library is up to date with the inventory.')
    expect(new_count_line(1500)).toMatch(/^1,500 file\(s\) in the inventory aren't in this library yet/)
  })
})
