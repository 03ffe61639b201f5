// What the route guard does with a navigation, as data so it can be tested
// without a browser: 'proceed', 'loginout', or a path to go to instead.
export const OPEN_PATHS = ['/login', '/auth-redirect']
export const DEFAULT_TITLE = 'Velmo移动办公'

export function decide(path, hasToken) {
  if (hasToken) {
    if (path === '/login') return '/'
    if (path === '/loginout') return 'loginout'
    return 'proceed'
  }
  return OPEN_PATHS.includes(path) ? 'proceed' : '/login'
}

export function titleFor(route, t) {
  const key = route.meta?.title
  return key ? t(key) : DEFAULT_TITLE
}
