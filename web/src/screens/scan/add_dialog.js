// The Add folder dialog's open state, shared so the empty-inventory card and other screens
// can open it (the shell hook switches to Scan, which renders the dialog).
import { reactive } from 'vue'

export const add_dialog = reactive({ open: false, from_tab: 'scan' })

export function open_add_dialog(from_tab = 'scan') {
  add_dialog.from_tab = from_tab
  add_dialog.open = true
}
