// A tunnel that ended without the user asking ("tunnel.ended" from the core,
// just before "connect.error" or "server_err"): a notice that stays until
// closed, naming the gateway and why, and an entry in the event log.
import { translate } from '../locales/index.js'
import { kindText, ownText } from '../locales/ownLookup.js'
import { writeLog } from '../logbook.js'
import { showError, showLasting } from '../utils/notice.js'

// Pure: what the notice says. The gateway's name and the core's reason are
// shown as text, never as markup.
export function describeEnded(payload, t = translate) {
  const gateway = String(payload?.gateway ?? '')
  const reconnect = payload?.reconnect === true
  const why = kindText(payload?.kind, t)
  return {
    title: ownText('tunnel_ended_title'),
    text: ownText(reconnect ? 'reconnect_gave_up' : 'tunnel_ended', { gateway, why }),
    raw: String(payload?.reason ?? ''),
  }
}

// The core follows a reconnect that gave up with "server_err"; the notice
// already said so, so that one is told only when no notice came just before.
const REPEAT_MS = 5000

export function useTunnelEnded({ notify = showLasting, log = writeLog, fallback = showError, now = () => Date.now(), t = translate } = {}) {
  let lastEnded = -Infinity

  function onEnded(payload) {
    lastEnded = now()
    const said = describeEnded(payload, t)
    notify(said.title, said.text, said.raw)
    log('tunnelEnded', said.raw ? `${said.text} (${said.raw})` : said.text)
  }

  function onServerErr() {
    if (now() - lastEnded > REPEAT_MS) fallback(t('connectErr'))
  }

  return { onEnded, onServerErr }
}
