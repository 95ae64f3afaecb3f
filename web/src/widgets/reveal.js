// Opens a folder, or reveals a file, in the host's file manager.
import api from '../api.js'
import { notify } from './notify.js'

export async function _reveal(path) {
  let ok = false
  try {
    const result = await api.post('/api/reveal', { path }, { quiet: true })
    ok = !!result?.ok
  } catch (err) {
    if (err?.status === 401 || err?.status === 403) return false
    ok = false
  }
  if (ok) notify('positive', 'Revealed in Finder')
  else notify('warning', 'That path no longer exists on disk.')
  return ok
}
