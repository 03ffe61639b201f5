// @vitest-environment jsdom
// The picture keys resolve to drawn files in each language, and every file
// under assets/img is a well-formed, self-contained SVG.
import { readdirSync, readFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { describe, expect, it } from 'vitest'
import { picture, image, PICTURE_KEYS } from '../../src/locales/pictures.js'
import { setI18nLanguage } from '../../src/locales/index.js'
import zhCN from '../../src/locales/zh-CN.js'
import enUS from '../../src/locales/en-US.js'

const IMG_DIR = join(dirname(fileURLToPath(import.meta.url)), '../../src/assets/img/')
const svgFiles = readdirSync(IMG_DIR).filter((f) => f.endsWith('.svg'))

describe('picture keys', () => {
  const cases = PICTURE_KEYS.flatMap((key) => [
    ['zh-CN', key, zhCN[key]],
    ['en-US', key, enUS[key]],
  ])

  it.each(cases)('%s %s names the file %s', (lang, key, file) => {
    expect(svgFiles).toContain(file)
    expect(picture(key, lang)).toBe(image(file))
    expect(picture(key, lang)).toMatch(new RegExp(`${file.replace('.', '\\.')}$`))
  })

  it('follows the current language', () => {
    setI18nLanguage('en-US')
    expect(picture('logo')).toBe(image(enUS.logo))
    setI18nLanguage('zh-CN')
    expect(picture('logo')).toBe(image(zhCN.logo))
  })

  it.each([['connect'], ['no_such_key']])('%s is no picture', (key) => {
    expect(picture(key)).toBe('')
  })
})

describe('image files', () => {
  it('are listed in the folder README, and the README names no missing file', () => {
    const readme = readFileSync(`${IMG_DIR}README.md`, 'utf8')
    const listed = [...readme.matchAll(/`([\w.-]+\.svg)`/g)].map((m) => m[1])
    expect([...new Set(listed)].sort()).toEqual([...svgFiles].sort())
  })

  it('are well-formed SVGs with no script, handler or outside reference', () => {
    const faults = []
    for (const file of svgFiles) {
      const text = readFileSync(IMG_DIR + file, 'utf8')
      const doc = new DOMParser().parseFromString(text, 'image/svg+xml')
      const root = doc.documentElement
      if (doc.getElementsByTagName('parsererror').length) faults.push(`${file}: not well-formed`)
      else if (root.nodeName !== 'svg') faults.push(`${file}: root ${root.nodeName}`)
      else if (!/^0 0 \d+(\.\d+)? \d+(\.\d+)?$/.test(root.getAttribute('viewBox') ?? ''))
        faults.push(`${file}: no viewBox`)
      if (doc.getElementsByTagName('script').length) faults.push(`${file}: script`)
      if (/(?:href|src)="(?!#)/.test(text)) faults.push(`${file}: outside reference`)
      if (/\son\w+=/.test(text)) faults.push(`${file}: event handler`)
    }
    expect(svgFiles.length).toBeGreaterThan(40)
    expect(faults).toEqual([])
  })
})
