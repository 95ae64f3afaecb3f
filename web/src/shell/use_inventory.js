// Whether anything is inventoried, fetched when a screen mounts while its tab is active
// (an inactive screen shows only its placeholder, so it asks nothing): { loading, has }.
import { onMounted, reactive } from 'vue'
import { _has_inventory } from './shell_state.js'

export function use_inventory(is_active = () => true) {
  const inventory = reactive({ loading: true, has: false })
  onMounted(async () => {
    if (!is_active()) return
    try {
      inventory.has = await _has_inventory()
    } catch {
      inventory.has = false
    } finally {
      inventory.loading = false
    }
  })
  return inventory
}
