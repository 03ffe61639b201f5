// The picture keys name a file under assets/img per language; this turns
// such a key into the URL the bundler gave that file.
import { dictionaries, i18n } from './index.js'

const files = import.meta.glob('../assets/img/*.{svg,png}', { eager: true, import: 'default' })

const urlByName = Object.fromEntries(
  Object.entries(files).map(([path, url]) => [path.slice(path.lastIndexOf('/') + 1), url]),
)

export const PICTURE_KEYS = ['logo', 'mlogo', 'onlylogo', 'blogo', 'forgetPassword']

// A page picture by file name ("avatar.svg"); '' when there is no such file.
export function image(name) {
  return urlByName[name] ?? ''
}

// lang defaults to the current language; '' for a key without a picture.
export function picture(key, lang = i18n.global.locale.value) {
  const name = dictionaries[lang]?.[key]
  return typeof name === 'string' ? image(name) : ''
}
