import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { _fmt_epoch, _fmt_scan_time, _item_folder, fmt_int, human_size } from './format.js'
import { chip } from './chips.js'
import { file_type_color, category_icon } from '../theme/tokens.js'

describe('human_size', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1280, '1.2 KB'], // exact tie goes to the even tenth
    [1536, '1.5 KB'],
    [1048575, '1024.0 KB'],
    [1048576, '1.0 MB'],
    [1000000000, '953.7 MB'],
    [2 ** 40, '1.0 TB'],
    [1024 * 2 ** 50, '1024.0 PB'],
    [-5, '-5 B'],
    [-5000, '-5000 B'],
    [null, '0 B'],
  ])('%s -> %s', (bytes, text) => {
    expect(human_size(bytes)).toBe(text)
  })
})

describe('fmt_int', () => {
  it.each([
    [0, '0'],
    [999, '999'],
    [1000, '1,000'],
    [1234567, '1,234,567'],
    [-1234, '-1,234'],
  ])('%s -> %s', (n, text) => expect(fmt_int(n)).toBe(text))
})

describe('times in the local zone', () => {
  let savedTz
  beforeAll(() => {
    savedTz = process.env.TZ
    process.env.TZ = 'America/New_York'
  })
  afterAll(() => {
    process.env.TZ = savedTz
  })

  it.each([
    ['2024-05-01T18:05:00+00:00', 'May 01, 2024 \u00b7 02:05 PM'],
    ['2024-05-01T18:05:00.123456+00:00', 'May 01, 2024 \u00b7 02:05 PM'],
    ['2024-01-01T04:30:00Z', 'Dec 31, 2023 \u00b7 11:30 PM'],
    ['2024-07-04T16:00:00', 'Jul 04, 2024 \u00b7 12:00 PM'],
    ['2024-07-04T06:00:00+02:00', 'Jul 04, 2024 \u00b7 12:00 AM'],
    ['', '\u2014'],
    [null, '\u2014'],
    ['yesterday', '\u2014'],
    ['2024-02-30T00:00:00Z', '\u2014'],
  ])('_fmt_scan_time(%s)', (ts, text) => {
    expect(_fmt_scan_time(ts)).toBe(text)
  })

  it('_fmt_epoch', () => {
    expect(_fmt_epoch(1714586700)).toBe('May 01, 2024 \u00b7 02:05 PM')
    expect(_fmt_epoch(0)).toBe('\u2014')
    expect(_fmt_epoch(null)).toBe('\u2014')
  })
})

describe('file items', () => {
  it.each([
    ['a.jpg', '(root)'],
    ['Photos/2024/a.jpg', 'Photos/2024'],
    ['Photos/a.jpg', 'Photos'],
    ['./a.jpg', '(root)'],
  ])('_item_folder(%s) -> %s', (rel, folder) => {
    expect(_item_folder({ relative_path: rel })).toBe(folder)
  })

  it('file_type_color and category_icon fall back for missing or unknown categories', () => {
    expect(file_type_color('image')).toBe('#2563EB')
    expect(file_type_color(undefined)).toBe('#868E96')
    expect(file_type_color('spreadsheet')).toBe('#868E96')
    expect(file_type_color('toString')).toBe('#868E96')
    expect(category_icon('archive')).toBe('folder_zip')
    expect(category_icon('spreadsheet')).toBe('insert_drive_file')
  })

  it('chip shows markup characters literally and uses the neutral tone for unknown tones', () => {
    const html = chip('<b>Tom & Jerry</b>', 'bogus')
    expect(html).toContain('&lt;b&gt;Tom &amp; Jerry&lt;/b&gt;')
    expect(html).not.toContain('<b>')
    expect(html).toContain('color:#5b6573')
  })
})
