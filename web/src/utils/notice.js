// The page's only notices: failures stay 5 s, a failure with details longer
// (the pointer on it holds it), a lost tunnel until it is closed. An empty
// text (a refusal without a message) shows nothing.
import { h } from 'vue'
import { ElMessage, ElNotification } from 'element-plus'
import 'element-plus/es/components/message/style/css'
import 'element-plus/es/components/notification/style/css'
import ErrorDetails from '../components/ErrorDetails.vue'

export function showError(text) {
  if (!text) return
  ElMessage({ type: 'error', message: String(text), duration: 5000, showClose: true, grouping: true })
}

export function showSuccess(text) {
  if (!text) return
  ElMessage({ type: 'success', message: String(text), duration: 3000, grouping: true })
}

export function showInfo(text) {
  if (!text) return
  ElMessage({ type: 'info', message: String(text), duration: 5000, grouping: true })
}

// text: the sentence in the user's language; raw: the core's own words.
export function showFailure(text, raw = '') {
  ElMessage({
    type: 'error',
    message: h(ErrorDetails, { text: String(text), raw: String(raw ?? '') }),
    duration: 10000,
    showClose: true,
    customClass: 'failure-notice',
  })
}

export function showLasting(title, text, raw = '') {
  ElNotification({
    type: 'warning',
    title: String(title),
    message: h(ErrorDetails, { text: String(text), raw: String(raw ?? '') }),
    duration: 0,
    // Not over the top bar: the window's own buttons stay reachable.
    position: 'bottom-right',
    customClass: 'tunnel-ended-notice',
  })
}
