import { createRouter, createWebHashHistory } from 'vue-router'
import { ElMessageBox } from 'element-plus'
import 'element-plus/es/components/message-box/style/css'
import { coreCommands } from '../api/core.js'
import { translate } from '../locales/index.js'
import { onSignedOut, session, signOut } from '../stores/session.js'
import { showError } from '../utils/notice.js'
import { decide, titleFor } from './guard.js'
import { routes } from './routes.js'

// Asks, then undoes the tunnel before the token it was opened with is gone.
// call: the bridge's call (a test's fake).
export async function confirmSignOut({ confirm = defaultConfirm, call, notify = showError } = {}) {
  try {
    await confirm()
  } catch {
    return false
  }
  try {
    const reply = await coreCommands(call).disconnect()
    if (reply?.code === 200) {
      signOut()
      return true
    }
    notify(reply?.msg || translate('quitCheckTitleResCancel'))
  } catch (err) {
    notify(err.message)
  }
  return false
}

function defaultConfirm() {
  return ElMessageBox.confirm(translate('quitCheck'), translate('quitCheckTitle'), {
    confirmButtonText: translate('quitCheckTitleConfirm'),
    cancelButtonText: translate('quitCheckTitleCancel'),
    type: 'warning',
  })
}

export function installGuard(router, { hasToken = () => Boolean(session.token), signOutFlow = confirmSignOut } = {}) {
  router.beforeEach(async (to) => {
    if (typeof document !== 'undefined') document.title = titleFor(to, translate)
    const action = decide(to.path, hasToken())
    if (action === 'proceed') return true
    if (action === 'loginout') {
      await signOutFlow()
      return false // signOut itself goes to "/login"
    }
    return action
  })
  router.afterEach((to) => {
    if (typeof document !== 'undefined') document.title = titleFor(to, translate)
  })
}

export function makeRouter(history = createWebHashHistory()) {
  const router = createRouter({ history, routes })
  installGuard(router)
  return router
}

export const router = makeRouter()

onSignedOut(() => {
  if (router.currentRoute.value.path !== '/login') router.replace('/login')
})
