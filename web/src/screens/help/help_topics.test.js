import { describe, expect, it } from 'vitest'
import { LEFT, PRINCIPLES, RIGHT, is_web_link } from './help_topics.js'

describe('Help topics', () => {
  it('has the topic cards in their columns and the five principles in order', () => {
    expect(LEFT.map((t) => t.title)).toEqual(['Getting started', 'Scan', 'Dedupe', 'Compare (A ~ B)', 'Library', 'Backups (3-2-1)'])
    expect(RIGHT.map((t) => t.title)).toEqual(['Activity', 'Where things are saved', 'Good to know'])
    for (const t of [...LEFT, ...RIGHT]) expect(t.lines.length).toBeGreaterThan(0)
    expect(PRINCIPLES[0]).toBe('Inventory before action')
    expect(PRINCIPLES).toHaveLength(5)
  })
  it.each([
    ['https://example.org/a?b', true],
    ['http://x', true],
    ['file:///etc/passwd', false],
    ['javascript:alert(1)', false],
    ['https://a b', false],
    ['--help', false],
  ])('is_web_link(%j) = %s', (url, ok) => {
    expect(is_web_link(url)).toBe(ok)
  })
})
