import { createApp } from 'vue'
import 'element-plus/theme-chalk/base.css'
import './styles/index.css'
import App from './App.vue'
import { i18n } from './locales/index.js'
import { router } from './router/index.js'
import { startup } from './startup.js'

startup()
createApp(App).use(i18n).use(router).mount('#app')
