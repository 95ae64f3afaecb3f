// Central restyling of the UI toolkit: publishes the tokens as CSS variables, sets Quasar's
// semantic colours and installs the bundled fonts. The global rules themselves live in
// theme.scss, imported once by main.js; they read the variables set here.
import { setCssVar } from 'quasar'
import '@fontsource-variable/inter/wght.css'
import '@fontsource-variable/bricolage-grotesque/opsz.css'
import '@fontsource/ibm-plex-mono/400.css'
import '@fontsource/ibm-plex-mono/500.css'
import symbolsRoundedUrl from '@material-symbols/font-400/material-symbols-rounded.woff2?url'
import { BRAND_COLORS, CSS_VARIABLES } from './tokens.js'

const FONT_STYLE_ID = 'pv-icon-font'

function install_icon_font(doc) {
  if (doc.getElementById(FONT_STYLE_ID)) return
  const style = doc.createElement('style')
  style.id = FONT_STYLE_ID
  style.textContent = `@font-face {
  font-family: 'Material Symbols Rounded';
  font-style: normal;
  font-weight: 400;
  font-display: swap;
  src: url("${symbolsRoundedUrl}") format("woff2");
}`
  doc.head.appendChild(style)
}

// Safe to call more than once: every step overwrites or checks before adding.
export function apply_theme(doc = document) {
  const root = doc.documentElement
  for (const [name, value] of Object.entries(CSS_VARIABLES)) root.style.setProperty(name, value)
  for (const [name, value] of Object.entries(BRAND_COLORS)) setCssVar(name, value, root)
  install_icon_font(doc)
}

// Quasar icon names without a library prefix resolve to Material Symbols Rounded, so the
// screens name icons plainly ("manage_search") and Quasar's own icon set (sym_r_…) still works.
// Names with a prefix (sym_r_…, o_…) are left to Quasar's own resolution.
export function icon_map_fn(name) {
  if (/^[a-z0-9_]+$/.test(name) && !/^(sym_[ors]_|[ors]_)/.test(name)) {
    return { cls: 'material-symbols-rounded', content: name }
  }
  return undefined
}
