// The window's close button: ask once (unless told not to), remember the
// answer in the core's settings, then hide to the tray or quit.
import { reactive } from 'vue'
import { coreCommands } from '../api/core.js'
import { clearConnectInfo } from '../stores/session.js'
import { showError } from '../utils/notice.js'
import { KEYS, local } from '../utils/storage.js'

export const closeDialog = reactive({
  visible: false,
  remember: false,
  choice: 'hide',
})

// Hide, minimise, exit and the remembered choice all go to the core, which
// has the window host carry them out. call: the bridge's call (a test's fake).
export function useWindowClose({ call, notify = showError, delayMs = 200 } = {}) {
  const core = coreCommands(call)

  async function setting(key) {
    const reply = await core.settingGet(key)
    return reply?.code === 200 ? reply.data : null
  }

  async function hide() {
    await core.hide()
  }

  async function carryOut() {
    try {
      if ((await setting('closeType')) === 'close') {
        clearConnectInfo()
        await core.close()
      } else {
        await hide()
      }
    } catch (err) {
      notify(err.message)
    }
  }

  async function requestClose() {
    let state
    try {
      state = await setting('state')
    } catch (err) {
      notify(err.message)
      return
    }
    if (String(state) === '0') {
      closeDialog.remember = local.get(KEYS.remember, false) === true
      closeDialog.choice = local.get(KEYS.closeType, 'hide') === 'close' ? 'close' : 'hide'
      closeDialog.visible = true
      return
    }
    await carryOut()
  }

  async function confirm() {
    const { remember, choice } = closeDialog
    local.set(KEYS.remember, remember)
    local.set(KEYS.closeType, choice)
    try {
      await core.settingUpdate('state', remember ? '1' : '0')
      await core.settingUpdate('closeType', choice)
    } catch (err) {
      notify(err.message)
      return
    }
    closeDialog.visible = false
    await new Promise((resolve) => setTimeout(resolve, delayMs))
    await carryOut()
  }

  function minimise() {
    core.minimise().catch((err) => notify(err.message))
  }

  return { requestClose, confirm, carryOut, minimise }
}
