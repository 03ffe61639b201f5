// The settings page's form: the encryption switch (stored only; the tunnel
// is encrypted either way), the local interface list, the display language
// and what the close button does, loaded from and saved to the core.
import { reactive, ref } from 'vue'
import { core } from '../api/core.js'
import { translate } from '../locales/index.js'
import { app, setLanguage } from '../stores/app.js'
import { showError as showErrorNotice, showSuccess as showSuccessNotice } from '../utils/notice.js'
import { KEYS, local } from '../utils/storage.js'

export const CLOSE_CHOICES = ['ask', 'hide', 'close']

// The close button asks while "state" is "0"; otherwise "closeType" decides
// ("close" quits, anything else hides to the tray).
export function closeChoice(state, closeType) {
  if (String(state ?? '') === '0') return 'ask'
  return closeType === 'close' ? 'close' : 'hide'
}

// The two settings a choice is stored as; "ask" keeps the last close type.
export function closeSettings(choice, closeType) {
  if (choice === 'ask') return { state: '0', closeType: closeType === 'close' ? 'close' : 'hide' }
  return { state: '1', closeType: choice === 'close' ? 'close' : 'hide' }
}

export function interfaceLabel(entry) {
  return `${entry.addr} (${entry.name})`
}

// `confirmOff` resolves when the user agrees to turn encryption off and rejects otherwise.
export function useSettingForm({
  confirmOff,
  showError = showErrorNotice,
  showSuccess = () => showSuccessNotice(translate('changeSuccess')),
}) {
  const form = reactive({
    encryption: true,
    tun: '',
    lang: app.lang || local.get(KEYS.lang, 'zh-CN'),
    close: 'ask',
  })
  // The stored close type, kept when "ask" is saved.
  let closeType = 'hide'
  let closeLoaded = false
  const interfaces = ref([])
  const saving = ref(false)

  // command: a call of the core; its refusal or failure is told here.
  async function ask(command) {
    try {
      const reply = await command()
      if (reply?.code !== 200) showError(reply?.msg)
      return reply?.code === 200 ? reply : null
    } catch (err) {
      showError(err?.message)
      return null
    }
  }

  async function load() {
    const [enc, tun, state, type] = await Promise.all([
      ask(() => core.settingGet('encryption')),
      ask(() => core.tunList()),
      ask(() => core.settingGet('state')),
      ask(() => core.settingGet('closeType')),
    ])
    if (enc) form.encryption = enc.data !== '0'
    if (state && type) {
      closeType = type.data === 'close' ? 'close' : 'hide'
      form.close = closeChoice(state.data, type.data)
      closeLoaded = true
    }
    if (tun) {
      const list = Array.isArray(tun.data?.list) ? tun.data.list : []
      interfaces.value = list.map((e) => ({ ...e, label: interfaceLabel(e) }))
      const current = interfaces.value.find((e) => e.name === tun.data?.tun)
      form.tun = current ? current.label : ''
    }
  }

  async function onEncryptionChange(checked) {
    if (checked) return
    try {
      await confirmOff()
    } catch {
      form.encryption = true
    }
  }

  async function save() {
    if (saving.value) return
    saving.value = true
    try {
      const encryption = form.encryption ? '1' : '0'
      setLanguage(form.lang)
      local.set(KEYS.encryption, Number(encryption))
      // Kept as the stored record has it; the texts follow the language at
      // once, so no page reloads on it any more.
      local.setRaw(KEYS.isreload, 'true')
      const langOk = await ask(() => core.settingUpdate('lang', form.lang))
      const encOk = await ask(() => core.settingUpdate('encryption', encryption))
      let closeOk = true
      // Unread settings are not overwritten with the form's default.
      if (closeLoaded) {
        const next = closeSettings(form.close, closeType)
        closeOk =
          Boolean(await ask(() => core.settingUpdate('state', next.state))) &&
          Boolean(await ask(() => core.settingUpdate('closeType', next.closeType)))
        if (closeOk) {
          closeType = next.closeType
          // The reminder's own memory follows, so it opens on the same answer.
          local.set(KEYS.remember, next.state === '1')
          local.set(KEYS.closeType, next.closeType)
        }
      }
      if (langOk && encOk && closeOk) showSuccess()
    } finally {
      saving.value = false
    }
  }

  return { form, interfaces, saving, load, onEncryptionChange, save }
}
