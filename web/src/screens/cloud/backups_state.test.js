import { describe, expect, it } from 'vitest'
import {
  _backup_files_goto_page,
  _backup_files_set,
  _backup_files_set_per_page,
  all_protected_text,
  coverage_tiles,
  gaps_query,
  offsite_line,
  pair_line,
} from './backups_state.js'

const report = (over = {}) => ({
  master_files: 1234,
  backed_up: 1000,
  fully_protected: 900,
  not_backed_up: 234,
  percent: 81.04,
  protected_percent: 72.9,
  offsite_tracked: false,
  gap_count: 234,
  cancelled: false,
  ...over,
})

describe('coverage tiles', () => {
  it('shows the onsite leg only while offsite is not tracked', () => {
    expect(coverage_tiles(report())).toEqual([
      { label: 'Onsite backup', value: '81%', amber: false },
      { label: 'Not backed up', value: '234', amber: true },
      { label: 'Master files', value: '1,234', amber: false },
    ])
  })
  it('shows the 3-2-1 figures with a manifest', () => {
    const tiles = coverage_tiles(report({ offsite_tracked: true, not_backed_up: 0 }))
    expect(tiles.map((t) => [t.label, t.value, t.amber])).toEqual([
      ['Fully protected (3-2-1)', '73%', false],
      ['Needs offsite', '100', true],
      ['No onsite backup', '0', false],
      ['Master files', '1,234', false],
    ])
  })
})

describe('all-protected line', () => {
  it('appears only for a complete report without gaps', () => {
    expect(all_protected_text(report())).toBeNull()
    expect(all_protected_text(report({ gap_count: 0 }))).toBe('Every master file has an onsite backup.')
    expect(all_protected_text(report({ gap_count: 0, offsite_tracked: true }))).toBe(
      'Every master file is fully protected.',
    )
    expect(all_protected_text(report({ gap_count: 0, cancelled: true }))).toBeNull()
    expect(all_protected_text(report({ gap_count: 0, master_files: 0 }))).toBeNull()
  })
})

describe('gap list filters', () => {
  it('returns to the first page on every filter change and never goes below it', () => {
    const st = { category: null, search: '', page: 3, mode: 'list', per_page: 10 }
    _backup_files_set(st, { search: 'cat' })
    expect(st).toMatchObject({ search: 'cat', category: null, page: 0 })
    st.page = 2
    _backup_files_set(st, { category: 'image' })
    expect(st).toMatchObject({ search: 'cat', category: 'image', page: 0 })
    _backup_files_goto_page(st, -4)
    expect(st.page).toBe(0)
    st.page = 5
    _backup_files_set_per_page(st, 50)
    expect(st).toMatchObject({ per_page: 50, page: 0 })
    expect(gaps_query(st)).toEqual({ page: 0, page_size: 50, category: 'image', search: 'cat' })
  })
})

describe('sync dialog lines', () => {
  it('names the pair and the script', () => {
    expect(pair_line({ label: 'Photos', dest: '/b/Photos' })).toBe('Photos  \u2192  /b/Photos')
    expect(offsite_line({ offsite_script: '/x/scripts/backup_offsite.sh' })).toBe('Offsite: run backup_offsite.sh')
    expect(offsite_line({ offsite_script: null })).toBe('Offsite: not configured')
  })
})
