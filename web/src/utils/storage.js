// JSON values in localStorage / sessionStorage. A missing, unreadable or
// unparsable entry reads as the fallback, so a hand-edited or foreign value
// never breaks a page.
function store(kind) {
  const area = () => {
    try {
      return globalThis[kind] ?? null
    } catch {
      return null // storage can be disabled by the browser
    }
  }
  return {
    get(key, fallback = null) {
      const raw = area()?.getItem(key)
      if (raw == null) return fallback
      try {
        return JSON.parse(raw)
      } catch {
        return fallback
      }
    },
    set(key, value) {
      area()?.setItem(key, JSON.stringify(value))
    },
    remove(key) {
      area()?.removeItem(key)
    },
    getRaw(key, fallback = null) {
      return area()?.getItem(key) ?? fallback
    },
    setRaw(key, text) {
      area()?.setItem(key, String(text))
    },
  }
}

export const local = store('localStorage')
export const session = store('sessionStorage')

// Every key the page stores, and the only place their names are written.
// They are the names the stored record has always had (a window that ran an
// earlier build finds its values again), so none is renamed here.
export const KEYS = Object.freeze({
  // session storage
  token: 'korvane.token',
  // where the bridge is, for a reload of the headless page (bridge/index.js)
  bridge: 'velmo.bridge',
  // local storage
  account: 'korvane.account',
  name: 'korvane.name',
  username: 'korvane.username',
  lang: 'lang',
  deviceInfo: 'deviceInfo',
  serverurl: 'serverurl',
  lastid: 'lastid',
  encryption: 'encryption',
  remember: 'remember',
  closeType: 'closeType',
  sidebarStatus: 'sidebarStatus',
  isreload: 'isreload',
})
