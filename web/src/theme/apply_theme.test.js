import { describe, expect, it } from 'vitest'
import { apply_theme, icon_map_fn } from './apply_theme.js'

describe('icon_map_fn', () => {
  it.each([
    ['manage_search', { cls: 'material-symbols-rounded', content: 'manage_search' }],
    ['inventory_2', { cls: 'material-symbols-rounded', content: 'inventory_2' }],
    ['sym_r_arrow_drop_down', undefined],
    ['o_home', undefined],
    ['mdi-home', undefined],
    ['img:/x.svg', undefined],
  ])('%s', (name, mapped) => {
    expect(icon_map_fn(name)).toEqual(mapped)
  })
})

describe('apply_theme', () => {
  it('publishes the tokens and the brand colours and installs the icon font once', () => {
    apply_theme()
    apply_theme()
    const root = document.documentElement.style
    expect(root.getPropertyValue('--pv-accent')).toBe('#FFB020')
    expect(root.getPropertyValue('--pv-radius-card')).toBe('12px')
    expect(root.getPropertyValue('--q-primary')).toBe('#0B6E7E')
    expect(root.getPropertyValue('--q-negative')).toBe('#dc2626')
    expect(document.querySelectorAll('#pv-icon-font')).toHaveLength(1)
  })
})
