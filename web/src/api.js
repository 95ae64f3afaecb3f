// Client of the pilvar program's JSON API (see API.md). Every request carries the page's
// cookies (same origin), asks for JSON, and sends state changes as POST with a JSON body.
// Failures raise ApiError; unless the call is quiet, the error text is shown as a negative
// notification. Login and per-launch token failures are always shown, once until a call
// succeeds again.
import { notify } from './widgets/notify.js'

export const MSG_UNREACHABLE = 'Pilvar is not responding. Is it still running?'
export const MSG_NOT_LOGGED_IN = 'You are not logged in (or your login has expired). Please log in again.'
export const MSG_FORBIDDEN =
  'Pilvar refused this request: this page is not the window Pilvar opened. Close it and reopen Pilvar.'

export class ApiError extends Error {
  constructor(message, status = 0, body = null) {
    super(message)
    this.name = 'ApiError'
    this.status = status
    this.body = body
  }
}

let authNoticeShown = false

function build_url(path, query) {
  if (!query) return path
  const params = new URLSearchParams()
  for (const [key, value] of Object.entries(query)) {
    if (value === undefined || value === null) continue
    if (Array.isArray(value)) value.forEach((v) => params.append(key, String(v)))
    else params.append(key, String(value))
  }
  const qs = params.toString()
  return qs ? `${path}?${qs}` : path
}

function error_text(status, body) {
  if (status === 401) return MSG_NOT_LOGGED_IN
  if (status === 403) return body?.error ? `${MSG_FORBIDDEN} (${body.error})` : MSG_FORBIDDEN
  if (body && typeof body.error === 'string' && body.error) return body.error
  return `Pilvar could not complete the request (HTTP ${status}).`
}

function report(err, quiet) {
  const isAuth = err.status === 401 || err.status === 403
  if (isAuth) {
    if (authNoticeShown) return
    authNoticeShown = true
    notify('negative', err.message, { timeout: 0 })
    if (err.status === 401 && typeof window !== 'undefined' && window.location) {
      // The server form's login page brings the browser back here after logging in.
      window.location.assign('/login')
    }
    return
  }
  if (!quiet) notify('negative', err.message)
}

// timeout_ms: give up after that long (0: wait as long as the browser does).
export async function request(method, path, { body, query, quiet = false, timeout_ms = 0 } = {}) {
  const init = {
    method,
    credentials: 'same-origin',
    headers: { Accept: 'application/json' },
  }
  let timer = null
  if (timeout_ms > 0 && typeof AbortController !== 'undefined') {
    const controller = new AbortController()
    init.signal = controller.signal
    timer = setTimeout(() => controller.abort(), timeout_ms)
  }
  if (method !== 'GET') {
    init.headers['Content-Type'] = 'application/json'
    init.body = JSON.stringify(body ?? {})
  }
  let response
  let text
  try {
    response = await fetch(build_url(path, query), init)
    text = await response.text()
  } catch (cause) {
    const err = new ApiError(MSG_UNREACHABLE, 0)
    err.cause = cause
    report(err, quiet)
    throw err
  } finally {
    if (timer !== null) clearTimeout(timer)
  }
  let data = null
  if (text) {
    try {
      data = JSON.parse(text)
    } catch {
      data = null
    }
  }
  if (!response.ok) {
    const err = new ApiError(error_text(response.status, data), response.status, data)
    report(err, quiet)
    throw err
  }
  authNoticeShown = false
  return data
}

export const api = {
  get: (path, options = {}) => request('GET', path, options),
  post: (path, body = {}, options = {}) => request('POST', path, { ...options, body }),
}

export default api
