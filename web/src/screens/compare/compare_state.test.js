import { beforeEach, describe, expect, it } from 'vitest'
import {
  ab,
  all_ticked,
  apply_state,
  copy_allowed,
  pick_defaults,
  pick_side,
  reset_view,
  ticked_ids,
  toggle_all,
  view,
  will_copy_line,
} from './compare_state.js'

const drives = [
  { id: 7, label: 'Work' },
  { id: 3, label: 'Photos' },
  { id: 5, label: 'Backup' },
]

describe('compare state', () => {
  beforeEach(() => {
    Object.assign(ab, { a_id: null, b_id: null, generation: 0, result: null, running: false, dirty: false })
    reset_view()
  })

  it('picks defaults by label, never the same folder twice', () => {
    const cases = [
      [[null, null], { a_id: 5, b_id: 3 }],
      [[7, null], { a_id: 7, b_id: 5 }],
      [[7, 7], { a_id: 7, b_id: 5 }],
      [[99, 3], { a_id: 5, b_id: 3 }],
    ]
    for (const [[a, b], want] of cases) expect(pick_defaults(drives, a, b)).toEqual(want)
    expect(pick_defaults([{ id: 1, label: 'Only' }], null, null)).toEqual({ a_id: 1, b_id: null })
  })

  it('changing a side drops the result, so nothing can be copied from it', () => {
    Object.assign(ab, { a_id: 3, b_id: 5 })
    apply_state({ running: false, generation: 4, dirty: false, a_id: 3, b_id: 5, result: { has_work: {} } })
    view.a.selected[11] = true
    expect(copy_allowed()).toBe(true)
    expect(pick_side('a', 3)).toBe(false)
    expect(ab.result).not.toBeNull()
    expect(pick_side('b', 7)).toBe(true)
    expect(ab.result).toBeNull()
    expect(ticked_ids(view.a.selected)).toEqual([])
    expect(copy_allowed()).toBe(false)
  })

  it('a stale, running or foreign result allows no copy', () => {
    Object.assign(ab, { a_id: 3, b_id: 5 })
    const snap = { generation: 2, a_id: 3, b_id: 5, result: { has_work: { both: true } } }
    apply_state({ ...snap, dirty: true })
    expect(copy_allowed()).toBe(false)
    apply_state({ ...snap, running: true })
    expect(copy_allowed()).toBe(false)
    apply_state({ ...snap, a_id: 7 })
    expect(ab.result).toBeNull()
    apply_state(snap)
    expect(copy_allowed()).toBe(true)
  })

  it('select all ticks only the copyable rows of the page', () => {
    const rows = [
      { file_id: 1, bucket: 'a_only' },
      { file_id: 2, bucket: 'matched' },
      { file_id: 3, bucket: 'conflict' },
      { file_id: 4, bucket: 'unreadable' },
    ]
    const selected = { 9: true } // from another page
    expect(all_ticked(rows, selected)).toBe(false)
    toggle_all(rows, selected, true)
    expect(ticked_ids(selected).sort()).toEqual([1, 3, 9])
    expect(all_ticked(rows, selected)).toBe(true)
    toggle_all(rows, selected, false)
    expect(ticked_ids(selected)).toEqual([9])
    expect(all_ticked([{ file_id: 2, bucket: 'matched' }], {})).toBe(false)
  })

  it('describes the plan', () => {
    const size = (n) => `${n} B`
    const int = (n) => n.toLocaleString('en-US')
    expect(will_copy_line({ total: 1200, total_bytes: 5, conflict_ops: 0 }, size, int)).toBe(
      'Will copy 1,200 file(s) \u00b7 5 B',
    )
    expect(will_copy_line({ total: 3, total_bytes: 9, conflict_ops: 2 }, size, int)).toBe(
      'Will copy 3 file(s) \u00b7 9 B \u00b7 2 kept-both (~from suffix)',
    )
  })
})
