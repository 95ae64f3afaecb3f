import { describe, expect, it } from 'vitest'
import { detect_message } from './detect_dupes.js'

describe('Detect Dupes', () => {
  it.each([
    [false, 0, 'Rescanning + detecting duplicates across all folders\u2026'],
    [false, 2, 'Rescanning + detecting duplicates across 2 folder(s)\u2026'],
    [true, 0, 'Rescanning + analyzing images/duplicates in all folders\u2026'],
    [true, 1, 'Rescanning + analyzing images/duplicates in 1 folder(s)\u2026'],
  ])('media %s, %i folders', (media, n, text) => {
    expect(detect_message(media, n)).toBe(text)
  })
})
