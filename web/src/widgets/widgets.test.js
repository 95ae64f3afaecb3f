import { describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import { Quasar } from 'quasar'
import PagerBar from './PagerBar.vue'
import FileRow from './FileRow.vue'
import PvChip from './PvChip.vue'

const global = { plugins: [Quasar] }

function pager(props) {
  return mount(PagerBar, {
    props: { total: 250, offset: 0, shown: 100, per_page: 100, pages: 3, page: 0, ...props },
    global,
  })
}

describe('PagerBar', () => {
  it.each([
    [{ page: 0, pages: 3 }, true, false],
    [{ page: 1, pages: 3 }, false, false],
    [{ page: 2, pages: 3, offset: 200, shown: 50 }, false, true],
    [{ page: 0, pages: 1, total: 7, shown: 7 }, true, true],
  ])('%o disables prev=%s next=%s', (props, prevOff, nextOff) => {
    const w = pager(props)
    expect(w.find('.pv-pager-prev').attributes('disabled') !== undefined).toBe(prevOff)
    expect(w.find('.pv-pager-next').attributes('disabled') !== undefined).toBe(nextOff)
  })

  it('shows the range with thousands separators and asks for the neighbouring pages', async () => {
    const w = pager({ page: 1, pages: 30, total: 2999, offset: 1000, shown: 100 })
    expect(w.find('.pv-pager-range').text()).toBe('1,001\u20131,100 of 2,999')
    await w.find('.pv-pager-prev').trigger('click')
    await w.find('.pv-pager-next').trigger('click')
    expect(w.emitted('page')).toEqual([[0], [2]])
  })
})

describe('FileRow', () => {
  const item = {
    name: 'IMG_0001.HEIC',
    category: 'image',
    size_bytes: 1536,
    drive_label: 'Photos',
    relative_path: 'IMG_0001.HEIC',
    abs_path: '/Volumes/Photos/IMG_0001.HEIC',
  }

  it('shows the keep chip before the duplicate chip, the root folder and the size', () => {
    const w = mount(FileRow, { props: { item, keep: true, dupe: true }, global })
    const chips = w.findAll('.pv-chip').map((c) => c.text())
    expect(chips).toEqual(['keep'])
    expect(w.find('.pv-file-where').text()).toBe('Photos · (root)')
    expect(w.find('.pv-file-size').text()).toBe('1.5 KB')
    expect(w.classes()).toContain('pv-file-row--dupe')
  })

  it('escapes chip text', () => {
    const w = mount(PvChip, { props: { text: '<i>x</i>', tone: 'danger' }, global })
    expect(w.html()).toContain('&lt;i&gt;x&lt;/i&gt;')
  })
})
