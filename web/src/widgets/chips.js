// Chip tones as inline styles, and the chip as escaped HTML for places that build markup.
import { _CHIP_TONES } from '../theme/tokens.js'
import { escape_html } from './format.js'

export function chip_tone(tone) {
  return Object.hasOwn(_CHIP_TONES, tone ?? '') ? _CHIP_TONES[tone] : _CHIP_TONES.neutral
}

export function chip_style(tone) {
  const { color, bg } = chip_tone(tone)
  return {
    display: 'inline-block',
    fontSize: '11px',
    fontWeight: 600,
    padding: '2px 8px',
    borderRadius: '6px',
    lineHeight: 1.4,
    color,
    background: bg,
    whiteSpace: 'nowrap',
  }
}

export function chip(text, tone = 'neutral') {
  const { color, bg } = chip_tone(tone)
  return (
    `<span class="pv-chip" style="display:inline-block;font-size:11px;font-weight:600;` +
    `padding:2px 8px;border-radius:6px;line-height:1.4;color:${color};background:${bg};` +
    `white-space:nowrap">${escape_html(text)}</span>`
  )
}

export function severity_tone(severity) {
  return severity === 'critical' || severity === 'warning' ? 'danger' : 'info'
}
