// @vitest-environment jsdom
// The only markup ever rendered from a dictionary or a server: line breaks
// survive, nothing else does.
import { describe, expect, it } from 'vitest'
import { tipsMarkup } from '../../src/locales/safeMarkup.js'
import zhCN from '../../src/locales/zh-CN.js'
import enUS from '../../src/locales/en-US.js'

describe('tipsMarkup', () => {
  it.each([
    ['plain text', 'plain text'],
    ['line<br>break', 'line<br>break'],
    ['self<br/>closed', 'self<br>closed'],
    ['spaced<BR />upper', 'spaced<br>upper'],
    ['new\nline', 'new<br>line'],
    ['crlf\r\nline', 'crlf<br>line'],
    ['<script>alert(1)</script>', '&lt;script&gt;alert(1)&lt;/script&gt;'],
    ['<br onload=alert(1)>', '&lt;br onload=alert(1)&gt;'],
    ['<br/onload=alert(1)>', '&lt;br/onload=alert(1)&gt;'],
    ['<img src=x onerror="alert(1)">', '&lt;img src=x onerror=&quot;alert(1)&quot;&gt;'],
    ["<a href='javascript:x'>go</a>", '&lt;a href=&#39;javascript:x&#39;&gt;go&lt;/a&gt;'],
    ['&lt;br&gt; &amp; &#60;', '&amp;lt;br&amp;gt; &amp;amp; &amp;#60;'],
    ['<br<br>>', '&lt;br<br>&gt;'],
    ['<<br>script>', '&lt;<br>script&gt;'],
    ['', ''],
    [null, ''],
    [undefined, ''],
    [42, '42'],
  ])('%j becomes %j', (input, expected) => {
    expect(tipsMarkup(input)).toBe(expected)
  })

  it.each([
    ['zh-CN', zhCN.qrcode_scan_tips],
    ['en-US', enUS.qrcode_scan_tips],
  ])('the %s scan tip renders as two lines of text', (_, text) => {
    const box = document.createElement('div')
    box.innerHTML = tipsMarkup(text)
    expect([...box.childNodes].map((n) => n.nodeName)).toEqual(['#text', 'BR', '#text'])
  })

  it.each([
    '<script>document.title="x"</script><br>after',
    '<br onload=alert(1)><br><svg onload=alert(1)>',
    '<iframe src="https://example.com/"></iframe>\n<style>*{display:none}</style>',
    '"><img src=x onerror=alert(1)>&lt;b&gt;',
  ])('hostile %j yields only text and bare line breaks', (hostile) => {
    const box = document.createElement('div')
    box.innerHTML = tipsMarkup(hostile)
    const elements = [...box.querySelectorAll('*')]
    expect(elements.every((el) => el.tagName === 'BR' && el.attributes.length === 0)).toBe(true)
    // what the user reads is the input itself, minus the line breaks
    expect(box.textContent).toBe(hostile.replace(/<br>|\n/g, ''))
  })
})
