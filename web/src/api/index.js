// One function per management-server call, named after its path.
import { post } from './http.js'

export { AnswerError, NetworkError, ServerCallError, TimeoutError, unreachable } from './errors.js'

const call = (path) => (body) => post(`/api/velmo/${path}/`, body)

export const login = call('login')
export const mailLogin = call('mail_login')
export const phoneLogin = call('phone_login')
export const mailCode = call('mail_code')
export const phoneCode = call('phone_code')
export const thirdLogin = call('third_login')
export const wxxLogin = call('wxx_login')
export const bindingCheck = call('binding_check')
export const wxBinding = call('wx_binding')
export const deviceInfo = call('device_info')
export const privacyPolicy = call('privacy_policy')
export const userAgreement = call('user_agreement')
export const resetPasswordCheck = call('reset_password_check')
export const resetPassword = call('reset_password')
export const setPassword = call('set_password')
export const deviceList = call('device')
export const linkVPN = call('link_VPN')
export const phoneList = call('phone_list')
export const deleteMounting = call('delete_mounting')
export const setAuthCode = call('set_auth_code')
export const feedback = call('feedback')
