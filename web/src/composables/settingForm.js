// The settings page's form: the encryption switch (shown on the details page
// only; the tunnel is encrypted either way), the local interface list and the
// display language, loaded from and saved to the core.
import { reactive, ref } from 'vue'
import { bridge } from '../bridge/index.js'
import { app, setLanguage } from '../stores/app.js'
import { local } from '../utils/storage.js'

export const LANGUAGES = [
  { value: 'zh-CN', label: '简体中文' },
  { value: 'en-US', label: 'English' },
]

export function interfaceLabel(entry) {
  return `${entry.addr} (${entry.name})`
}

// `confirmOff` resolves when the user agrees to turn encryption off and rejects otherwise.
export function useSettingForm({ confirmOff, showError, showSuccess }) {
  const form = reactive({
    encryption: true,
    tun: '',
    lang: app.lang || local.get('lang', 'zh-CN'),
  })
  const interfaces = ref([])
  const saving = ref(false)

  async function ask(name, payload) {
    try {
      const reply = await bridge.call(name, payload)
      if (reply?.code !== 200) showError(reply?.msg)
      return reply?.code === 200 ? reply : null
    } catch (err) {
      showError(err?.message)
      return null
    }
  }

  async function load() {
    const [enc, tun] = await Promise.all([ask('setting.get', { key: 'encryption' }), ask('tunlist', {})])
    if (enc) form.encryption = enc.data !== '0'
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
      local.set('encryption', Number(encryption))
      local.setRaw('isreload', 'true')
      const langOk = await ask('setting.update', { key: 'lang', value: form.lang })
      const encOk = await ask('setting.update', { key: 'encryption', value: encryption })
      if (langOk && encOk) showSuccess()
    } finally {
      saving.value = false
    }
  }

  return { form, interfaces, saving, load, onEncryptionChange, save }
}
