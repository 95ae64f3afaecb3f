import { describe, expect, it } from 'vitest'
import {
  _files_set,
  blocked_message,
  files_query,
  hidden_text,
  page_all_selected,
  select_page,
  selection_text,
  toggle_selected,
  view_of,
  MSG_NO_FOLDERS,
  MSG_NO_TICKED,
} from './files_state.js'

const filter = (extra = {}) => ({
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
  ...extra,
})

describe('Files browser', () => {
  it('shows a hint instead of rows when nothing can match', () => {
    expect(blocked_message(filter())).toBeNull()
    expect(blocked_message(filter({ known_ids: [1] }))).toBe(MSG_NO_FOLDERS)
    expect(blocked_message(filter({ known_ids: [1], drive_ids: [1], only_ticked: true }))).toBe(MSG_NO_TICKED)
  })
  it('asks for the ticked files whatever the scope when "show only ticked" is on', () => {
    expect(files_query(filter({ drive_ids: [2], search: ' a ', category: 'image', page: -3 }))).toEqual({
      sort: 'size',
      page: 0,
      page_size: 10,
      category: 'image',
      search: 'a',
      drive_ids: [2],
    })
    expect(files_query(filter({ drive_ids: [2], only_ticked: true, selected: [7, 9] }))).toMatchObject({
      file_ids: [7, 9],
    })
    expect(files_query(filter({ drive_ids: [2], only_ticked: true, selected: [7] })).drive_ids).toBeUndefined()
  })
  it('keeps the selection across pages and filter changes; select all acts on the page', () => {
    const f = filter({ page: 4 })
    toggle_selected(f, 1, true)
    _files_set(f, { category: 'video' })
    expect(f.page).toBe(0)
    select_page(f, [2, 3], true)
    expect(f.selected).toEqual([1, 2, 3])
    expect(page_all_selected(f, [2, 3])).toBe(true)
    expect(page_all_selected(f, [])).toBe(false)
    select_page(f, [2, 3], false)
    expect(f.selected).toEqual([1])
    toggle_selected(f, 1, true)
    expect(f.selected).toEqual([1])
  })
  it('words the selection count and the hidden count', () => {
    expect(selection_text(1)).toBe('- 1 file selected')
    expect(selection_text(2)).toBe('- 2 files selected')
    expect(selection_text(1234)).toBe('- 1,234 files selected')
    expect(hidden_text(0)).toBe('')
    expect(hidden_text(1)).toContain('1 of the ticked files is not shown')
  })
  it('sends the view filters to the clean-up summary', () => {
    expect(view_of(filter({ known_ids: [1, 2], drive_ids: [2], search: ' x ' }))).toEqual({
      category: null,
      drive_ids: [2],
      search: 'x',
    })
  })
})
