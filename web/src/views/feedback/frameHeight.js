// The feedback frame shows a page of the management server. Only web
// addresses may be loaded (a "javascript:" address would run in this page),
// and only that frame may tell us its height.
export const MIN_FRAME_HEIGHT = 360
export const MAX_FRAME_HEIGHT = 20000

export function frameUrl(value) {
  if (typeof value !== 'string' || !value) return ''
  try {
    const url = new URL(value)
    return url.protocol === 'https:' || url.protocol === 'http:' ? url.href : ''
  } catch {
    return ''
  }
}

// A height message is a number, or an object with `height`, from the frame's own window and origin.
export function heightFromMessage(event, frameWindow, url) {
  if (!frameWindow || event.source !== frameWindow) return null
  let origin
  try {
    origin = new URL(url).origin
  } catch {
    return null
  }
  if (event.origin !== origin) return null
  const raw = typeof event.data === 'object' && event.data !== null ? event.data.height : event.data
  const height = Number(raw)
  if (!Number.isFinite(height) || height <= 0) return null
  return Math.min(MAX_FRAME_HEIGHT, Math.max(MIN_FRAME_HEIGHT, Math.ceil(height)))
}
