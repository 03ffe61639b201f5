// The text inside the device-authorisation QR code: the one-time code and
// this machine's description, nothing else.
export const QR_SIZE = 233

export function qrPayload(code, deviceInfo) {
  const info = deviceInfo && typeof deviceInfo === 'object' ? deviceInfo : {}
  return JSON.stringify({
    code: code ?? '',
    device_version: info.version ?? '',
    phone_model: info.model ?? '',
    sn: info.sn ?? '',
  })
}
