import { describe, expect, it } from 'vitest'
import {
  _folder_cascade,
  collection_of,
  join_mount,
  lies_inside,
  order_folders,
  picked_include_paths,
  page_of,
  plan_add,
  rescan_all_targets,
  scan_line,
  seed_scope,
  set_in_scope,
  subfolder_label,
  MSG_BOOT,
  MSG_HOME,
  MSG_MISSING,
} from './scan_state.js'

const fresh = () => ({ drive_ids: [], known_ids: [], page: 3 })

describe('folder scope', () => {
  it('ticks new fixed folders, leaves new removable drives unticked, and never re-seeds', () => {
    const f = fresh()
    seed_scope(f, [
      { id: 1, is_removable: false },
      { id: 2, is_removable: true },
    ])
    expect(f.drive_ids).toEqual([1])
    expect(f.known_ids).toEqual([1, 2])
    set_in_scope(f, 1, false)
    set_in_scope(f, 2, true)
    expect(f.page).toBe(0)
    seed_scope(f, [
      { id: 1, is_removable: false },
      { id: 2, is_removable: true },
      { id: 3, is_removable: false },
    ])
    expect(f.drive_ids).toEqual([2, 3])
    set_in_scope(f, 2, false)
    set_in_scope(f, 3, false)
    expect(seed_scope(f, [{ id: 3, is_removable: false }])).toBe(false)
    expect(f.drive_ids).toEqual([])
  })
})

describe('folder cards', () => {
  it('orders newest scan first, never-scanned last, ties in server order', () => {
    const mk = (id, at) => ({ drive: { id }, latest_scan: at ? { started_at: at } : null })
    const out = order_folders([mk(1, null), mk(2, '2024-01-01'), mk(3, '2024-05-01'), mk(4, null), mk(5, '2024-01-01')])
    expect(out.map((f) => f.drive.id)).toEqual([3, 2, 5, 1, 4])
  })
  it('writes the scan line with its exact separators', () => {
    expect(scan_line(null)).toBe('never scanned')
    expect(scan_line({ files_seen: 1234, bytes_seen: 0, status: 'completed' })).toMatch(
      /^1,234 files · .+ {2}· {2}last scan: completed$/,
    )
  })
  it('rescans only scanned, online, ticked folders that are not the whole disk or a home', () => {
    const f = (id, extra) => ({ drive: { id, label: `L${id}` }, latest_scan: {}, online: true, ...extra })
    const folders = [
      f(1),
      f(2, { latest_scan: null }),
      f(3, { online: false }),
      f(4),
      f(5, { is_boot_volume: true }),
      f(6, { is_home_dir: true }),
    ]
    expect(rescan_all_targets(folders, [1, 2, 3, 5, 6]).map((t) => t.drive_id)).toEqual([1])
    expect(rescan_all_targets(folders, [])).toEqual([])
  })
})

describe('Add folder dialog', () => {
  const ok = { is_boot_volume: false, is_home_dir: false }
  it.each([
    ['', ok, null, null],
    ['/x', null, null, ['negative', MSG_MISSING]],
    ['/', { ...ok, is_boot_volume: true }, null, ['warning', MSG_BOOT]],
    ['/home/alex', { ...ok, is_home_dir: true }, null, ['warning', MSG_HOME]],
    ['  /data/a  ', ok, '/data/a', null],
  ])('adding %j', (text, check, add, notice) => {
    expect(plan_add(text, check, [], [])).toEqual({ add, notice })
  })
  it('adds an overlapping folder with a warning, and the same text only once', () => {
    const r = plan_add('/data/a/b', ok, [], ['/data/a'])
    expect(r.add).toBe('/data/a/b')
    expect(r.notice[1]).toContain("'b' overlaps 'a'")
    expect(plan_add('/data/a/b', ok, ['/data/a/b'], []).add).toBeNull()
  })
  it('finds overlaps by whole path components only', () => {
    expect(_folder_cascade('/a/bc', ['/a/b'])).toBeNull()
    expect(_folder_cascade('/a', ['/x', '/a/b/c'])).toBe('/a/b/c')
    expect(_folder_cascade('/a/b/', ['/a/b'])).toBe('/a/b')
  })
})

describe('overview', () => {
  it('pages the largest lists and clamps a stored page', () => {
    const rows = Array.from({ length: 15 }, (_, i) => i)
    expect(page_of(rows, { page: 0, per_page: 5 }).pages).toBe(3)
    expect(page_of(rows, { page: 9, per_page: 15 })).toMatchObject({ page: 0, pages: 1 })
    expect(page_of([], { page: 2, per_page: 5 })).toMatchObject({ page: 0, pages: 1, rows: [] })
  })
  it('names collections, with unknown categories capitalised', () => {
    expect(collection_of('image')).toMatchObject({ name: 'Photos', icon: 'image' })
    expect(collection_of(null)).toMatchObject({ name: 'Other' })
    expect(collection_of('fonts')).toMatchObject({ name: 'Fonts', icon: 'folder' })
  })
  it('joins a mount path and a relative path', () => {
    expect(join_mount('/m', '.')).toBe('/m')
    expect(join_mount('/m', 'a/b')).toBe('/m/a/b')
    expect(join_mount(null, 'a')).toBe('a')
  })
})

describe('subfolder picker', () => {
  const subs = [
    { name: 'Music', rel: 'Music', has_children: false },
    { name: 'Photos', rel: 'Photos', has_children: true },
    { name: 'Work', rel: 'Work', has_children: false },
  ]
  it('joins the ticked folders to the drive, in listing order, on any mount form', () => {
    expect(picked_include_paths('/mnt/d', subs, { Work: true, Music: true, Photos: false })).toEqual([
      '/mnt/d/Music',
      '/mnt/d/Work',
    ])
    expect(picked_include_paths('/mnt/d/', subs, { Photos: true })).toEqual(['/mnt/d/Photos'])
    expect(picked_include_paths('/', subs, { Music: true })).toEqual(['/Music'])
    expect(picked_include_paths('/mnt/d', subs, {})).toEqual([])
  })
  it.each([
    ['/mnt/d', '/mnt/d', true],
    ['/mnt/d/x/y', '/mnt/d', true],
    ['/mnt/d/', '/mnt/d', true],
    ['/mnt/dx', '/mnt/d', false],
    ['/mnt', '/mnt/d', false],
    ['/etc', '/', true],
  ])('%s inside %s: %s', (path, mount, inside) => {
    expect(lies_inside(path, mount)).toBe(inside)
  })
  it('marks folders that hold folders', () => {
    expect(subs.map(subfolder_label)).toEqual(['Music', 'Photos  \u203a', 'Work'])
  })
})
