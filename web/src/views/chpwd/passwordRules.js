// Form rules shared by the change- and reset-password pages: every field is
// required, a new password has 6 to 20 characters, both copies are equal.
export const MIN_PASSWORD = 6
export const MAX_PASSWORD = 20

export const passwordLengthOk = (value) => typeof value === 'string' && value.length >= MIN_PASSWORD && value.length <= MAX_PASSWORD

export function requiredRule(message) {
  return { required: true, message, trigger: 'blur' }
}

export function lengthRule(message) {
  return {
    trigger: 'blur',
    validator: (_rule, value, done) => (passwordLengthOk(value ?? '') ? done() : done(new Error(message))),
  }
}

export function sameAsRule(other, message) {
  return {
    trigger: 'blur',
    validator: (_rule, value, done) => (value === other() ? done() : done(new Error(message))),
  }
}
