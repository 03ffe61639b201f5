// Texts of our own, beside the two dictionaries (which stay as they are):
// the failure kinds the core and the HTTP client report, the notice of a
// tunnel that ended by itself, the details page's transport lines and the
// settings page's close behaviour. Where a dictionary text says the same,
// the dictionary key is used instead (KIND_KEYS). Data only, so the
// browser tests can read it too; the lookups are in ownLookup.js.

export const OWN_TEXTS = {
  'zh-CN': {
    kind_gateway_unreachable: '无法连接到网关，请检查网络后重试',
    kind_tunnel_refused: '网关拒绝建立隧道，请稍后重试或联系网络管理员',
    kind_cert_untrusted: '网关证书不受信任，请联系网络管理员',
    kind_mgmt_unreachable: '无法连接到管理服务器，请检查网络或服务器地址',
    kind_cancelled: '连接已取消',
    tunnel_ended_title: '连接已断开',
    tunnel_ended: '与“{gateway}”的连接已断开。原因：{why}',
    reconnect_gave_up: '与“{gateway}”的连接已断开，自动重连失败。原因：{why}',
    error_details: '详细信息',
    transport: '传输方式',
    cipher_suite: '加密套件',
    tunnel_address: '隧道地址',
    close_behaviour: '关闭主面板时',
    close_ask: '每次询问',
    close_behaviour_hint: '选择“每次询问”后，点击关闭按钮时会再次弹出关闭提醒',
  },
  'en-US': {
    kind_gateway_unreachable: 'The gateway cannot be reached, please check the network and try again',
    kind_tunnel_refused: 'The gateway refused to open the tunnel, please try again later or contact your network administrator',
    kind_cert_untrusted: "The gateway's certificate is not trusted, please contact your network administrator",
    kind_mgmt_unreachable: 'The management server cannot be reached, please check the network or the server address',
    kind_cancelled: 'The connection was cancelled',
    tunnel_ended_title: 'Connection lost',
    tunnel_ended: 'The connection to "{gateway}" was lost. Reason: {why}',
    reconnect_gave_up: 'The connection to "{gateway}" was lost and reconnecting failed. Reason: {why}',
    error_details: 'Details',
    transport: 'Transport',
    cipher_suite: 'Cipher suite',
    tunnel_address: 'Tunnel address',
    close_behaviour: 'When the window is closed',
    close_ask: 'Ask every time',
    close_behaviour_hint: 'With "Ask every time" the close button asks again',
  },
}

export const KINDS = Object.freeze([
  'gateway_unreachable',
  'login_refused',
  'tunnel_refused',
  'cert_untrusted',
  'timeout',
  'mgmt_unreachable',
  'cancelled',
  'other',
])

// Kinds a dictionary text already words.
export const KIND_KEYS = {
  login_refused: '401 Authentication failed',
  timeout: 'timeOut',
  other: 'serverErr',
}
