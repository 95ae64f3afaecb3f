// Text forms shared by every screen: sizes, counts, times and folder names.

const SIZE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB', 'PB']

// One decimal, ties to even on the exact value (as printf does), so that the browser and the
// C++ side print the same text for the same byte count.
function fixed1(value) {
  const twenty = value * 20
  if (Number.isInteger(twenty) && Math.abs(twenty) % 2 === 1) {
    const lower = Math.floor(value * 10)
    const tenths = lower % 2 === 0 ? lower : lower + 1
    return (tenths / 10).toFixed(1)
  }
  return value.toFixed(1)
}

// Byte count for people: B, KB, MB, GB, TB, PB in steps of 1024 (1.5 KB, 953.7 MB).
export function human_size(bytes) {
  let value = Number(bytes) || 0
  if (value < 0) return `${Math.trunc(value)} B`
  let unit = 0
  while (value >= 1024 && unit < SIZE_UNITS.length - 1) {
    value /= 1024
    unit += 1
  }
  return unit === 0 ? `${Math.trunc(value)} B` : `${fixed1(value)} ${SIZE_UNITS[unit]}`
}

// Whole number with comma thousands separators: 1234567 -> "1,234,567".
export function fmt_int(n) {
  const v = Math.trunc(Number(n) || 0)
  const sign = v < 0 ? '-' : ''
  return sign + String(Math.abs(v)).replace(/\B(?=(\d{3})+(?!\d))/g, ',')
}

const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec']
const pad2 = (n) => String(n).padStart(2, '0')

// "%b %d, %Y · %I:%M %p" in the local time zone.
function fmt_local(date) {
  const h24 = date.getHours()
  const h12 = h24 % 12 === 0 ? 12 : h24 % 12
  return (
    `${MONTHS[date.getMonth()]} ${pad2(date.getDate())}, ${date.getFullYear()} \u00b7 ` +
    `${pad2(h12)}:${pad2(date.getMinutes())} ${h24 < 12 ? 'AM' : 'PM'}`
  )
}

const ISO_RE =
  /^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,9}))?)?)?\s*(Z|[+-]\d{2}(?::?\d{2})?)?$/i

// Parses the stored ISO-8601 form; a value without an offset is taken as UTC, because the
// application stores every timestamp in UTC. Returns null for anything else.
export function parse_iso(ts) {
  if (typeof ts !== 'string') return null
  const m = ISO_RE.exec(ts.trim())
  if (!m) return null
  const [, y, mo, d, h = '0', mi = '0', s = '0', frac = '', off] = m
  const ms = Number((frac + '000').slice(0, 3))
  let t = Date.UTC(Number(y), Number(mo) - 1, Number(d), Number(h), Number(mi), Number(s), ms)
  const check = new Date(t)
  if (check.getUTCMonth() !== Number(mo) - 1 || check.getUTCDate() !== Number(d)) return null
  if (Number(h) > 23 || Number(mi) > 59 || Number(s) > 59) return null
  if (off && off.toUpperCase() !== 'Z') {
    const sign = off[0] === '-' ? -1 : 1
    const digits = off.slice(1).replace(':', '')
    const minutes = Number(digits.slice(0, 2)) * 60 + Number(digits.slice(2) || 0)
    t -= sign * minutes * 60000
  }
  return new Date(t)
}

export function _fmt_scan_time(ts) {
  const date = parse_iso(ts)
  return date ? fmt_local(date) : '\u2014'
}

export function _fmt_epoch(ts) {
  const secs = Number(ts)
  if (!ts || !Number.isFinite(secs) || secs === 0) return '\u2014'
  return fmt_local(new Date(secs * 1000))
}

// Parent folder of a file item's relative path, "(root)" at the top of its drive.
export function _item_folder(item) {
  const rel = String(item?.relative_path ?? '').replace(/\\/g, '/')
  const cut = rel.lastIndexOf('/')
  if (cut <= 0) return '(root)'
  const parent = rel.slice(0, cut)
  return parent === '.' || parent === '' ? '(root)' : parent
}

export function escape_html(text) {
  return String(text ?? '')
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#x27;')
}
