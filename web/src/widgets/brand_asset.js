// Artwork served by the pilvar program under /assets/<name>. Each name is probed once per page
// (a hidden image load); callers show their fallback when the file is missing or unreadable.
import { reactive } from 'vue'

const cache = new Map()

export function asset_url(name) {
  return `/assets/${encodeURIComponent(name)}`
}

// Returns a reactive record { status: 'loading' | 'ok' | 'missing', url }.
export function _brand_asset(name) {
  if (cache.has(name)) return cache.get(name)
  const entry = reactive({ status: 'loading', url: asset_url(name) })
  cache.set(name, entry)
  if (typeof Image === 'undefined') {
    entry.status = 'missing'
    return entry
  }
  const probe = new Image()
  probe.onload = () => {
    entry.status = probe.naturalWidth > 0 || probe.width > 0 || name.endsWith('.svg') ? 'ok' : 'missing'
  }
  probe.onerror = () => {
    entry.status = 'missing'
  }
  probe.src = entry.url
  return entry
}

export function _reset_brand_assets() {
  cache.clear()
}
