import { createApp } from 'vue'
import { Quasar, Notify } from 'quasar'
import iconSet from 'quasar/icon-set/material-symbols-rounded'
import 'quasar/src/css/index.sass'
import './theme/theme.scss'
import { icon_map_fn } from './theme/apply_theme.js'
import { BRAND_COLORS } from './theme/tokens.js'
import App from './App.vue'

const app = createApp(App)
app.use(Quasar, {
  plugins: { Notify },
  iconSet,
  config: { brand: { ...BRAND_COLORS } },
})
// Plain icon names resolve to Material Symbols Rounded.
app.config.globalProperties.$q.iconMapFn = icon_map_fn
app.mount('#q-app')
