// Colour, shape and type tokens of the Pilvar look. Screens refer to these by name; the
// global stylesheet reads the same values through the CSS variables that apply_theme publishes.

export const PRIMARY = '#0B6E7E'
export const PRIMARY_DARK = '#095A66'
export const SECONDARY = '#34B3C1'
export const NAVY = '#0B6E7E'
export const ACCENT = '#FFB020'
export const ACCENT_SOFT = '#FFCB5C'
export const ACCENT_BG = '#fff4e3'
export const CANVAS = '#F5F8F8'
export const SURFACE = CANVAS
export const CARD = '#ffffff'
export const BORDER = '#e7e9ee'
export const BORDER_STRONG = '#d6dae1'
export const INK = '#111827'
export const TEXT_MUTED = '#5b6573'
export const TEXT_FAINT = '#9aa2ae'
export const STAT_FIGURE = '#374151'
export const CRITICAL = '#dc2626'
export const WARNING = '#d97706'
export const SUCCESS = '#16a34a'
export const INFO = PRIMARY
export const RADIUS = '8px'
export const RADIUS_CARD = '12px'

// Fixed colours of particular widgets.
export const HEADING_INK = '#12302F'
export const EYEBROW = '#0B6E7E'
export const SUBTITLE = '#6C8486'
export const STAT_HINT = '#98a7a6'
export const DUPE_ROW_BG = '#fffdf7'
export const DUPE_ROW_HOVER = '#fff7e6'
export const AMBER_BORDER_HALF = '#ffb02080'
export const LIGHT_OUTLINE = '#DDE7E6'
export const AMBER_TEXT = '#8a5a00'

export const SEVERITY_COLORS = { critical: CRITICAL, warning: CRITICAL, info: INFO }

export const FILE_TYPE_COLORS = {
  image: '#2563EB',
  video: '#7A5AF8',
  audio: '#E64980',
  document: PRIMARY,
  archive: '#F08C00',
  other: '#868E96',
}

export function file_type_color(category) {
  return Object.hasOwn(FILE_TYPE_COLORS, category ?? '')
    ? FILE_TYPE_COLORS[category]
    : FILE_TYPE_COLORS.other
}

export const _CATEGORY_ICONS = {
  image: 'image',
  video: 'movie',
  audio: 'music_note',
  document: 'description',
  archive: 'folder_zip',
  other: 'insert_drive_file',
}

export function category_icon(category) {
  return Object.hasOwn(_CATEGORY_ICONS, category ?? '')
    ? _CATEGORY_ICONS[category]
    : 'insert_drive_file'
}

// Type drop-down of the file lists: [key, label] in display order.
export const _FILES_TYPE_OPTIONS = [
  ['', 'All files'],
  ['image', 'Images'],
  ['video', 'Videos'],
  ['audio', 'Audio'],
  ['document', 'Documents'],
  ['archive', 'Archives'],
  ['other', 'Other'],
]

export const _CHIP_TONES = {
  neutral: { color: TEXT_MUTED, bg: '#eef0f3' },
  accent: { color: AMBER_TEXT, bg: '#FFB0201f' },
  info: { color: PRIMARY_DARK, bg: '#0B6E7E14' },
  success: { color: '#137a38', bg: '#16a34a17' },
  danger: { color: '#a01f1f', bg: '#dc26261a' },
}

export const _PER_PAGE_OPTIONS = [5, 10, 20, 50, 100]

export const _FADE_DISABLED = 'pv-faded'

export const FONT_BODY = "'Inter Variable', 'Inter', system-ui, -apple-system, 'Segoe UI', Roboto, sans-serif"
export const FONT_HEADING =
  "'Bricolage Grotesque Variable', 'Bricolage Grotesque', system-ui, -apple-system, sans-serif"
export const FONT_MONO =
  "'IBM Plex Mono', ui-monospace, SFMono-Regular, Menlo, Consolas, monospace"

// Published as CSS variables on the document root (see apply_theme).
export const CSS_VARIABLES = {
  '--pv-navy': NAVY,
  '--pv-primary': PRIMARY,
  '--pv-primary-dark': PRIMARY_DARK,
  '--pv-secondary': SECONDARY,
  '--pv-accent': ACCENT,
  '--pv-accent-soft': ACCENT_SOFT,
  '--pv-accent-bg': ACCENT_BG,
  '--pv-canvas': CANVAS,
  '--pv-surface': SURFACE,
  '--pv-card': CARD,
  '--pv-border': BORDER,
  '--pv-border-strong': BORDER_STRONG,
  '--pv-ink': INK,
  '--pv-muted': TEXT_MUTED,
  '--pv-faint': TEXT_FAINT,
  '--pv-stat-figure': STAT_FIGURE,
  '--pv-critical': CRITICAL,
  '--pv-warning': WARNING,
  '--pv-success': SUCCESS,
  '--pv-heading-ink': HEADING_INK,
  '--pv-subtitle': SUBTITLE,
  '--pv-radius': RADIUS,
  '--pv-radius-card': RADIUS_CARD,
  '--pv-font-body': FONT_BODY,
  '--pv-font-heading': FONT_HEADING,
  '--pv-font-mono': FONT_MONO,
}

// Quasar's semantic colours.
export const BRAND_COLORS = {
  primary: PRIMARY,
  secondary: SECONDARY,
  accent: ACCENT,
  positive: SUCCESS,
  negative: CRITICAL,
  warning: WARNING,
  info: INFO,
}
