import { describe, expect, it } from 'vitest'
import {
  _RETENTION_OPTIONS,
  _report_type,
  actions_summary_line,
  batch_origin,
  compare_reports,
  job_signature,
  purge_scope,
  purge_text,
  retention_notice,
  retention_options,
  scan_drive_name,
  sort_recommendations,
  stamp19,
  stats_fresh,
  stats_lines,
} from './activity_state.js'

describe('retention choices', () => {
  it('adds a stored limit that is none of the choices, in order, and names the notices', () => {
    expect(retention_options(50)).toBe(_RETENTION_OPTIONS)
    const labels = retention_options(30).map((o) => o.label)
    expect(labels).toEqual(['Everything', 'Last 10', 'Last 20', 'Last 30', 'Last 50', 'Last 100'])
    expect(retention_options(500).at(-1)).toEqual({ value: 500, label: 'Last 500' })
    expect(retention_options(undefined)).toBe(_RETENTION_OPTIONS)
    expect(retention_notice(0)).toBe('Keeping everything')
    expect(retention_notice(20)).toBe('Auto-keeping newest 20')
  })
})

describe('report types', () => {
  it.each([
    ['clutter-20240501-101010.html', 'Clutter'],
    ['Whatever.HTML', 'Clutter'],
    ['clutter-notes.csv', 'Clutter'],
    ['compare-reconcile-20240501.csv', 'Compare/reconcile'],
    ['duplicate-cleanup-20240501.csv', 'Duplicates clean-up'],
    ['temp-cleanup-20240501.csv', 'Scan clean-up'],
    ['other.csv', 'CSV'],
  ])('%s is %s', (name, type) => {
    expect(_report_type(name)).toBe(type)
  })

  it('keeps only the reconciliation reports for Recent Compare', () => {
    const reports = [{ name: 'clutter-1.html' }, { name: 'Compare-Reconcile-2.csv' }, { name: 'compare-3.csv' }]
    expect(compare_reports(reports).map((r) => r.name)).toEqual(['Compare-Reconcile-2.csv'])
  })
})

describe('cards', () => {
  it('orders recommendations newest first with undated ones last', () => {
    const recs = [
      { id: 1, created_at: '2024-01-01T00:00:00Z' },
      { id: 2, created_at: null },
      { id: 3, created_at: '2024-03-01T00:00:00Z' },
      { id: 4 },
      { id: 5, created_at: '2024-02-01T00:00:00Z' },
    ]
    expect(sort_recommendations(recs).map((r) => r.id)).toEqual([3, 5, 1, 2, 4])
  })

  it('marks scan clean-up batches T and everything else D', () => {
    expect(batch_origin({ source: 'T' })).toEqual({ letter: 'T', tone: 'info', tooltip: 'From Scan cleanup' })
    expect(batch_origin({ source: 'D' }).letter).toBe('D')
    expect(batch_origin({}).letter).toBe('D')
  })

  it('sums the purge scope of one batch or all, and finds nothing in a batch already gone', () => {
    const batches = [
      { batch: 'a', files: 2, bytes: 1024 },
      { batch: 'b', files: 3, bytes: 2048 },
    ]
    expect(purge_scope(batches, null)).toEqual({ n: 5, bytes: 3072, size: '3.0 KB', scope: 'all batches' })
    expect(purge_scope(batches, 'b')).toMatchObject({ n: 3, size: '2.0 KB', scope: 'batch b' })
    expect(purge_scope(batches, 'gone').n).toBe(0)
    expect(purge_text(purge_scope(batches, 'a'))).toBe(
      'This permanently deletes 2 quarantined file(s) (1.0 KB) from batch a. This cannot be undone ' +
        '\u2014 the originals were already removed, so you won\u2019t be able to restore them.',
    )
  })

  it('writes the statistics, the audit summary, scan times and removed drives', () => {
    expect(
      stats_lines({ size_bytes: 1536, files: 1234567, folders: 1000, drives: 1200, scans: 3, duplicate_groups: 5000, file_actions: 12 }),
    ).toEqual([
      'Database size on disk: 1.5 KB',
      '1,234,567 files \u00b7 1,000 folders \u00b7 1200 drives \u00b7 3 scans \u00b7 5,000 duplicate groups \u00b7 12 logged actions',
    ])
    expect(stats_lines(null)).toBeNull()
    expect(actions_summary_line({ done: 2, skipped: null, bytes_reclaimed: 2048 })).toBe(
      '2 done \u00b7 0 skipped \u00b7 0 failed \u00b7 2.0 KB reclaimed',
    )
    expect(stamp19('2024-05-01T10:11:12.123456+00:00')).toBe('2024-05-01 10:11:12')
    const drives = new Map([[1, { id: 1, label: 'Photos' }]])
    expect(scan_drive_name({ drive_id: 1 }, drives)).toBe('Photos')
    expect(scan_drive_name({ drive_id: 7 }, drives)).toBe('7')
  })
})

describe('statistics cache', () => {
  it('is kept while the same job runs and measured again when idle or for another job', () => {
    const running = { kind: 'scan', started_at: 10, running: true }
    const cache = { figures: { files: 1 }, signature: job_signature(running) }
    expect(stats_fresh(cache, { ...running })).toBe(true)
    expect(stats_fresh(cache, { ...running, running: false })).toBe(false)
    expect(stats_fresh(cache, { kind: 'wipe', started_at: 20, running: true })).toBe(false)
    expect(stats_fresh(cache, null)).toBe(false)
    expect(stats_fresh({ figures: null, signature: job_signature(running) }, running)).toBe(false)
    const idle = { kind: 'idle', running: false }
    expect(stats_fresh({ figures: { files: 1 }, signature: job_signature(idle) }, idle)).toBe(false)
  })
})
