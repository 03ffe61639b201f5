// v-bind helper for a field that drops Chinese characters as they are typed.
import { stripHan } from './rules.js'

export function hanFree(form, key) {
  return {
    modelValue: form[key],
    'onUpdate:modelValue': (value) => {
      form[key] = stripHan(value)
    },
  }
}
