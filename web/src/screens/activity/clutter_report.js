// The on-demand Clutter Report, shared by the Activity screen and the Dedupe screen's
// "Clutter Report" button: write it, then open it on this machine (window form) or hand it
// to the browser as a download (server form), and re-render the Activity screen.
import api from '../../api.js'
import { notify } from '../../widgets/notify.js'
import { _refresh_panel } from '../../shell/shell_state.js'

let form = null // a promise of the session's form, asked once per page

export function session_form() {
  if (!form) {
    form = api
      .get('/api/session', { quiet: true })
      .then((s) => (s?.form === 'server' ? 'server' : 'desktop'))
      .catch(() => 'desktop')
  }
  return form
}

// For tests: forget the session's answer.
export function _reset_session_form() {
  form = null
}

export function report_download_url(name) {
  return `/api/reports/download?name=${encodeURIComponent(name)}`
}

// Hands a saved report to the browser as a file download.
export function download_report(name) {
  const link = document.createElement('a')
  link.href = report_download_url(name)
  link.download = name
  link.rel = 'noopener'
  document.body.appendChild(link)
  link.click()
  link.remove()
}

// Opens a saved report: in its default application on the host (window form), or as a
// download in the browser (server form).
export async function open_saved_report(name) {
  if ((await session_form()) === 'server') {
    download_report(name)
    return true
  }
  try {
    const answer = await api.post('/api/reports/open', { name }, { quiet: true })
    if (answer?.ok) return true
  } catch {
    // reported below
  }
  notify('warning', 'That report could not be opened.')
  return false
}

export async function _generate_clutter_report() {
  notify('info', 'Generating Clutter Report\u2026')
  let answer
  try {
    answer = await api.post('/api/reports/clutter', {}, { quiet: true })
  } catch (err) {
    notify('negative', `Could not generate report: ${err?.message ?? err}`)
    return null
  }
  notify('positive', 'Clutter Report saved to Reports')
  if (answer?.name) await open_saved_report(answer.name)
  _refresh_panel('activity')
  return answer?.name ?? null
}
