// The native folder chooser of the desktop window. Only the window has one (the session
// says so); in a browser, or when the user cancels or the chooser fails, the answer is null
// and the caller falls back to its own folder browser.
import api from '../api.js'

let available = null // a promise of the session's answer, asked once per page

export function native_chooser_available() {
  if (!available) {
    available = api
      .get('/api/session', { quiet: true })
      .then((s) => !!s?.native_folder_chooser)
      .catch(() => false)
  }
  return available
}

// An absolute path, or null.
export async function _pick_folder_native(start_dir) {
  if (!(await native_chooser_available())) return null
  try {
    const answer = await api.post('/api/ui/pick_folder', start_dir ? { start_dir } : {}, { quiet: true })
    return typeof answer?.path === 'string' && answer.path ? answer.path : null
  } catch {
    return null
  }
}

// For tests: forget the session's answer.
export function _reset_native_chooser() {
  available = null
}
