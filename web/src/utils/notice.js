// Notices in the window's corner; failures stay 5 s.
import { ElMessage } from 'element-plus'
import 'element-plus/es/components/message/style/css'

export function showError(text) {
  if (!text) return
  ElMessage({ type: 'error', message: String(text), duration: 5000, showClose: true, grouping: true })
}

export function showSuccess(text) {
  ElMessage({ type: 'success', message: String(text), duration: 2500, grouping: true })
}
