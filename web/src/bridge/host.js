// The window host's own calls (move, hide, minimize), which the real window
// injects as window.velmoHost; a plain browser has none, and then the page
// asks the core as before. Only the host's frame may define it, so a value
// without the three functions is not taken.
export function windowHost(win = globalThis.window) {
  const host = win?.velmoHost
  if (!host || typeof host !== 'object') return null
  return ['move', 'hide', 'minimize'].every((op) => typeof host[op] === 'function') ? host : null
}
