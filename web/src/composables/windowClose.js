// The window's close button: ask once (unless told not to), remember the
// answer in the core's settings, then hide to the tray or quit.
import { reactive } from 'vue'
import { bridge } from '../bridge/index.js'
import { windowHost } from '../bridge/host.js'
import { clearConnectInfo } from '../stores/session.js'
import { KEYS, local } from '../utils/storage.js'

export const closeDialog = reactive({
  visible: false,
  remember: false,
  choice: 'hide',
})

async function setting(call, key) {
  const reply = await call('setting.get', { key })
  return reply?.code === 200 ? reply.data : null
}

// Hide and minimise are the window host's own when it offers them; exit and
// the remembered choice always go to the core.
export function useWindowClose({
  call = (...a) => bridge.call(...a),
  notify = () => {},
  delayMs = 200,
  host = () => windowHost(),
} = {}) {
  async function hide() {
    const h = host()
    if (h) h.hide()
    else await call('hide')
  }

  async function carryOut() {
    try {
      if ((await setting(call, 'closeType')) === 'close') {
        clearConnectInfo()
        await call('close')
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
      state = await setting(call, 'state')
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
      await call('setting.update', { key: 'state', value: remember ? '1' : '0' })
      await call('setting.update', { key: 'closeType', value: choice })
    } catch (err) {
      notify(err.message)
      return
    }
    closeDialog.visible = false
    await new Promise((resolve) => setTimeout(resolve, delayMs))
    await carryOut()
  }

  function minimise() {
    const h = host()
    if (h) {
      h.minimize()
      return
    }
    call('mini').catch((err) => notify(err.message))
  }

  return { requestClose, confirm, carryOut, minimise }
}
