// Toast notifications in the four kinds the screens use: positive, negative, warning, info.
import { Notify } from 'quasar'

const DEFAULT_TIMEOUT_MS = 5000

// timeout: milliseconds, 0 for a notification that stays until closed; close: adds a close
// button (always added when the notification does not time out, or it could never go away).
export function notify(type, message, { timeout = DEFAULT_TIMEOUT_MS, close = false } = {}) {
  const withClose = close || timeout === 0
  return Notify.create({
    type,
    message,
    timeout,
    position: 'bottom',
    group: false,
    actions: withClose ? [{ icon: 'close', color: 'white', round: true, dense: true }] : [],
  })
}
