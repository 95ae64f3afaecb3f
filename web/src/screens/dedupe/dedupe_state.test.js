import { describe, expect, it } from 'vitest'
import {
  basis_applies,
  clear_ticks,
  filter_line,
  order_by_latest_scan,
  overlap_pairs,
  overlap_text,
  seed_scope,
  seed_ticks,
  set_keeper,
  shown_groups,
  ticks_payload,
  toggle_member,
  toggle_scope,
} from './dedupe_state.js'

const group = (id, ids, keep) => ({
  id,
  file_count: ids.length,
  members: ids.map((f) => ({ file_id: f, keep: f === keep })),
})

describe('ticks', () => {
  it('seed every copy but the keeper once, then keep the user choice across pages and re-renders', () => {
    const sel = { ticks: {}, touched: {}, seen: {} }
    seed_ticks(sel, [group(1, [10, 11, 12], 10), group(2, [20, 21], 21)])
    expect(sel.ticks).toEqual({ 1: [11, 12], 2: [20] })
    toggle_member(sel, 1, 11, false)
    toggle_member(sel, 1, 10, true)
    seed_ticks(sel, [group(1, [10, 11, 12], 10)]) // paging back: no re-seed
    expect(sel.ticks[1]).toEqual([12, 10])
    toggle_member(sel, 2, 20, false)
    seed_ticks(sel, [group(2, [20, 21], 21)])
    expect(sel.ticks[2]).toEqual([]) // unticked stays unticked
    clear_ticks(sel)
    expect(sel).toEqual({ ticks: {}, touched: {}, seen: {} })
  })

  it('a new keeper rule re-seeds the untouched groups and keeps the ones the user changed', () => {
    const sel = { ticks: {}, touched: {}, seen: {} }
    const keeper = { strategy: 'oldest', basis: 'modified' }
    seed_ticks(sel, [group(1, [10, 11, 12], 10), group(2, [20, 21], 21), group(3, [30, 31], 30)])
    toggle_member(sel, 2, 20, false) // the user's own choice: keep both copies of group 2
    expect(set_keeper(keeper, sel, { strategy: 'oldest' })).toBe(null) // no change, nothing reset
    expect(set_keeper(keeper, sel, { strategy: 'newest' })).toBe(1)
    expect(sel.ticks).toEqual({ 2: [] })
    // The page comes back with the new keepers: the untouched groups follow them.
    seed_ticks(sel, [group(1, [10, 11, 12], 12), group(2, [20, 21], 20)])
    expect(sel.ticks).toEqual({ 1: [10, 11], 2: [] })
    // Group 3 is on another page: the server gives it the rule's defaults.
    expect(ticks_payload(sel)).toEqual({ ticks: { 2: [] }, seen: [1, 3] })
    expect(basis_applies(keeper)).toBe(true)
    expect(basis_applies({ strategy: 'shortest_path' })).toBe(false)
  })

  it('"show only ticked" keeps ticked members, counts them and drops empty groups', () => {
    const sel = { ticks: { 1: [11], 2: [] }, touched: {}, seen: {} }
    const groups = [group(1, [10, 11, 12], 10), group(2, [20, 21], 21)]
    const shown = shown_groups(groups, sel, true)
    expect(shown.map((g) => [g.id, g.copies, g.members.map((m) => m.file_id)])).toEqual([[1, 1, [11]]])
    expect(shown_groups(groups, sel, false).map((g) => g.copies)).toEqual([3, 2])
  })
})

describe('scope', () => {
  it('ticks new fixed folders, leaves new removable ones unticked and never re-seeds', () => {
    const scope = { drive_ids: [], known_ids: [] }
    expect(seed_scope(scope, [{ id: 1 }, { id: 2, is_removable: true }])).toBe(true)
    expect(scope.drive_ids).toEqual([1])
    toggle_scope(scope, 1, false)
    toggle_scope(scope, 2, true)
    expect(seed_scope(scope, [{ id: 1 }, { id: 2, is_removable: true }])).toBe(false)
    expect(scope.drive_ids).toEqual([2])
  })

  it('orders folders by their latest scan, newest first, never scanned last', () => {
    const f = (id, at) => ({ id, latest_scan: at ? { started_at: at } : null })
    expect(order_by_latest_scan([f(1, '2026-01-01'), f(2, null), f(3, '2026-05-01')]).map((x) => x.id)).toEqual([3, 1, 2])
  })
})

describe('overlap warning', () => {
  it.each([
    [['/a/b', '/a'], [{ nested: '/a/b', parent: '/a' }]],
    [['/a', '/a/b'], [{ nested: '/a/b', parent: '/a' }]],
    [['/a', '/ab'], []],
    [['/x', '/y', null], []],
  ])('%j', (paths, pairs) => {
    expect(overlap_pairs(paths)).toEqual(pairs)
  })
  it('names the pairs by their last component', () => {
    expect(overlap_text([{ nested: '/m/Photos/2024', parent: '/m/Photos' }])).toMatch(
      /^\u201c2024\u201d is inside \u201cPhotos\u201d\. Files under the nested folder/,
    )
  })
  it('describes the filter of the clean-up', () => {
    expect(filter_line({ tier: 'similar', search: 'cat' }, 'Images')).toBe('Filter: Similar \u00b7 Images \u00b7 \u201ccat\u201d')
    expect(filter_line({ tier: 'exact', search: '' }, '')).toBe('Filter: Exact \u00b7 All files')
  })
})
