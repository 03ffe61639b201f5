// The page table. Signed-in pages sit in the layout; `menu` marks the
// sidebar's entries in their order, `icon` names their pictures.
const Layout = () => import('../layout/index.vue')

export const SIGNED_IN = [
  { path: '/network/index', name: 'network-index', component: () => import('../views/network/index.vue'), meta: { title: 'network', menu: true, icon: 'network' } },
  { path: '/network/info', name: 'network-info', component: () => import('../views/network/info.vue'), meta: { title: 'network', icon: 'network', active: '/network/index' } },
  { path: '/log/index', name: 'log-index', component: () => import('../views/log/index.vue'), meta: { title: 'log', menu: true, icon: 'log' } },
  { path: '/setting/index', name: 'setting-index', component: () => import('../views/setting/index.vue'), meta: { title: 'setting', menu: true, icon: 'setting' } },
  { path: '/device/index', name: 'device-index', component: () => import('../views/device/index.vue'), meta: { title: 'device_login_device', menu: true, icon: 'device' } },
  { path: '/auth/index', name: 'auth-index', component: () => import('../views/auth/index.vue'), meta: { title: 'device_auth', menu: true, icon: 'auth' } },
  { path: '/chpwd/index', name: 'chpwd-index', component: () => import('../views/chpwd/index.vue'), meta: { title: 'chpwd_pwd', menu: true, icon: 'chpwd', noRefresh: true } },
  { path: '/chpwd/repsd', name: 'chpwd-repsd', component: () => import('../views/chpwd/repsd.vue'), meta: { title: 'chpwd_repsd', icon: 'chpwd', noRefresh: true, active: '/chpwd/index' } },
  { path: '/feedback/index', name: 'feedback-index', component: () => import('../views/feedback/index.vue'), meta: { title: 'feedback', menu: true, icon: 'feedback', noRefresh: true } },
  // A menu entry only: the guard asks and signs out, the page never shows.
  { path: '/loginout', name: 'loginout', component: () => import('../views/redirect/index.vue'), meta: { title: 'exit', menu: true, icon: 'loginout' } },
]

export const routes = [
  { path: '/login', component: () => import('../views/login/index.vue') },
  { path: '/404', component: () => import('../views/error/404.vue') },
  { path: '/redirect/:path(.*)', component: () => import('../views/redirect/index.vue') },
  { path: '/', component: Layout, redirect: '/network/index', children: SIGNED_IN },
  { path: '/:pathMatch(.*)*', redirect: '/404' },
]

export const MENU = SIGNED_IN.filter((r) => r.meta.menu)
