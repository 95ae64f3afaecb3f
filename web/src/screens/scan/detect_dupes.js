// The start of duplicate detection behind the Dedupe screen's "Detect Dupes" button: an
// incremental rescan of the scoped folders (an empty scope means every folder), then
// detection, under the shell's banner.
import api from '../../api.js'
import { notify } from '../../widgets/notify.js'
import { _guard_busy, _arm_banner, _refresh_panel } from '../../shell/shell_state.js'

export function detect_message(include_media, scope_count) {
  const where = scope_count > 0 ? `${scope_count} folder(s)` : 'all folders'
  return include_media
    ? `Rescanning + analyzing images/duplicates in ${where}\u2026`
    : `Rescanning + detecting duplicates across ${where}\u2026`
}

// `on_clear` empties the Dedupe screen's ticked copies and its "detect" prompt first.
export async function _start_duplicates(drive_ids = [], { include_media = false, on_clear = null } = {}) {
  if (await _guard_busy()) return false
  if (on_clear) on_clear()
  _refresh_panel('dedupe')
  let started = false
  try {
    started = !!(await api.post('/api/dupes/detect', { drive_ids: [...drive_ids] }))?.started
  } catch {
    return false
  }
  if (started) _arm_banner()
  notify('info', detect_message(include_media, drive_ids.length))
  _refresh_panel('activity')
  return started
}
