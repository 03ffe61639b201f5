import { describe, expect, it } from 'vitest'
import { durationText } from '../../src/utils/duration.js'

describe('durationText', () => {
  it.each([
    [3725, 'zh-CN', '1小时2分5秒'],
    [65, 'zh-CN', '1分5秒'],
    [5, 'zh-CN', '0分5秒'],
    [3600, 'zh-CN', '1小时0分0秒'],
    [90061, 'zh-CN', '25小时1分1秒'],
    [-3, 'zh-CN', '0分0秒'],
    [Number.NaN, 'zh-CN', '0分0秒'],
    [3725, 'en-US', '1 h 2 min 5 s'],
    [65, 'en-US', '1 min 5 s'],
  ])('%s s in %s reads %s', (seconds, lang, text) => {
    expect(durationText(seconds, lang)).toBe(text)
  })

  it('takes the language from an i18n composer', () => {
    expect(durationText(65, { locale: { value: 'en-US' } })).toBe('1 min 5 s')
    expect(durationText(65, { locale: 'zh-CN' })).toBe('1分5秒')
  })
})
