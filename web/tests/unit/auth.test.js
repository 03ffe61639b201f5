import { describe, expect, it } from 'vitest'
import { qrPayload } from '../../src/views/auth/qrPayload.js'

const device = {
  device_name: '1.0.0',
  version: 'macOS 13.4',
  osversion: '13.4',
  model: 'office-mac',
  sn: 'C02XK1ZZJG5H',
  user_ip: '198.18.0.10',
  resolution: '0X0',
  login_location: 'Beijing Beijing',
}

describe('authorisation QR payload', () => {
  it.each([
    ['full device info', 'A1B2', device, { code: 'A1B2', device_version: 'macOS 13.4', phone_model: 'office-mac', sn: 'C02XK1ZZJG5H' }],
    ['no device info stored', 'A1B2', null, { code: 'A1B2', device_version: '', phone_model: '', sn: '' }],
    ['no code in the answer', undefined, device, { code: '', device_version: 'macOS 13.4', phone_model: 'office-mac', sn: 'C02XK1ZZJG5H' }],
  ])('%s: exactly the four members', (_name, code, info, expected) => {
    const parsed = JSON.parse(qrPayload(code, info))
    expect(Object.keys(parsed)).toEqual(['code', 'device_version', 'phone_model', 'sn'])
    expect(parsed).toEqual(expected)
  })
})
