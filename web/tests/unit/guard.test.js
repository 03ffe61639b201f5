import { flushPromises, mount } from '@vue/test-utils'
import { h } from 'vue'
import { describe, expect, it, vi } from 'vitest'
import { createMemoryHistory, createRouter, RouterView } from 'vue-router'
import { decide, titleFor } from '../../src/router/guard.js'
import { confirmSignOut, installGuard } from '../../src/router/index.js'
import { routes } from '../../src/router/routes.js'
import { session, signIn } from '../../src/stores/session.js'

describe('route guard', () => {
  it.each([
    // path, signed in, where it lands
    ['/login', false, '/login'],
    ['/', false, '/login'],
    ['/network/index', false, '/login'],
    ['/setting/index', false, '/login'],
    ['/404', false, '/login'],
    ['/no/such/page', false, '/login'],
    ['/login', true, '/network/index'],
    ['/', true, '/network/index'],
    ['/log/index', true, '/log/index'],
    ['/chpwd/repsd', true, '/chpwd/repsd'],
    ['/no/such/page', true, '/404'],
  ])('%s with token %s lands on %s', async (path, signedIn, landing) => {
    const router = createRouter({ history: createMemoryHistory(), routes })
    installGuard(router, { hasToken: () => signedIn, signOutFlow: vi.fn() })
    await router.push(path).catch(() => {})
    expect(router.currentRoute.value.path).toBe(landing)
  })

  it('asks before signing out and stays put when the answer is no', async () => {
    const signOutFlow = vi.fn(async () => false)
    const router = createRouter({ history: createMemoryHistory(), routes })
    installGuard(router, { hasToken: () => true, signOutFlow })
    await router.push('/log/index')
    await router.push('/loginout')
    expect(signOutFlow).toHaveBeenCalledTimes(1)
    expect(router.currentRoute.value.path).toBe('/log/index')
    expect(decide('/loginout', true)).toBe('loginout')
    expect(decide('/auth-redirect', false)).toBe('proceed')
  })

  it('re-enters a page through /redirect/', async () => {
    const router = createRouter({ history: createMemoryHistory(), routes: routes.filter((r) => r.path.startsWith('/redirect') || r.path === '/404') })
    router.addRoute({ path: '/log/index', component: { render: () => h('p', 'log page') } })
    installGuard(router, { hasToken: () => true })
    const wrapper = mount({ render: () => h(RouterView) }, { global: { plugins: [router] } })
    await router.push('/redirect/log/index?from=refresh')
    await flushPromises()
    await vi.dynamicImportSettled()
    await flushPromises()
    expect(router.currentRoute.value.fullPath).toBe('/log/index?from=refresh')
    expect(wrapper.text()).toBe('log page')
  })

  it('titles pages by their key, the rest by the product name', () => {
    const t = (key) => `<${key}>`
    expect(titleFor({ meta: { title: 'device_auth' } }, t)).toBe('<device_auth>')
    expect(titleFor({ meta: {} }, t)).toBe('Velmo移动办公')
  })
})

describe('sign-out', () => {
  it.each([
    ['confirmed, core disconnects', true, { code: 200, msg: 'ok' }, true, null],
    ['confirmed, core refuses', true, { code: 0, msg: 'disconnect failed' }, false, 'disconnect failed'],
    ['cancelled', false, null, false, null],
  ])('%s', async (_name, yes, reply, signedOut, shown) => {
    signIn({ token: 'tok', account: 'demo', name: 'demo', username: 'Demo' })
    session.connectinfo = { id: 3 }
    const call = vi.fn(async () => reply)
    const notify = vi.fn()
    const confirm = () => (yes ? Promise.resolve() : Promise.reject(new Error('cancel')))
    expect(await confirmSignOut({ confirm, call, notify })).toBe(signedOut)
    expect(call).toHaveBeenCalledTimes(yes ? 1 : 0)
    if (yes) expect(call).toHaveBeenCalledWith('disconnect')
    expect(session.token).toBe(signedOut ? '' : 'tok')
    expect(session.connectinfo).toEqual(signedOut ? {} : { id: 3 })
    expect(notify.mock.calls).toEqual(shown ? [[shown]] : [])
  })
})
