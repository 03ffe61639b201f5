#!/usr/bin/python3
"""Draws the front-end's pictures into this folder.

Wordmarks are outlined from Noto Sans CJK SC (Debian fonts-noto-cjk) with
fontTools (python3-fonttools), so a logo looks the same on a machine without
Chinese fonts. Run: /usr/bin/python3 draw.py
"""
import os

from fontTools.pens.svgPathPen import SVGPathPen
from fontTools.pens.transformPen import TransformPen
from fontTools.ttLib import TTCollection

HERE = os.path.dirname(os.path.abspath(__file__))
FONT_DIR = '/usr/share/fonts/opentype/noto'

BLUE = '#2f6bff'
BLUE_DARK = '#1d4fd8'
BLUE_LIGHT = '#5b8cff'
BLUE_PALE = '#e8efff'
BLUE_MIST = '#f3f6ff'
INK = '#1f2a44'
GREY = '#5b6478'
GREY_LIGHT = '#a3acbf'
LINE = '#d5dcea'
GREEN = '#07c160'
RED = '#f56c6c'


def num(v):
    text = f'{v:.2f}'.rstrip('0').rstrip('.')
    return '0' if text in ('-0', '') else text


class Face:
    def __init__(self, weight):
        coll = TTCollection(f'{FONT_DIR}/NotoSansCJK-{weight}.ttc')
        self.font = next(f for f in coll.fonts if f['name'].getDebugName(1) == 'Noto Sans CJK SC')
        self.glyphs = self.font.getGlyphSet()
        self.cmap = self.font.getBestCmap()
        self.upem = self.font['head'].unitsPerEm

    def width(self, text, size, spacing=0.0):
        adv = sum(self.font['hmtx'][self.cmap[ord(ch)]][0] for ch in text)
        return adv * size / self.upem + spacing * (len(text) - 1)

    def path(self, text, x, baseline, size, spacing=0.0):
        """Outline of text starting at x on baseline, as SVG path data."""
        scale = size / self.upem
        pen = SVGPathPen(self.glyphs, ntos=num)
        for ch in text:
            name = self.cmap[ord(ch)]
            self.glyphs[name].draw(TransformPen(pen, (scale, 0, 0, -scale, x, baseline)))
            x += self.font['hmtx'][name][0] * scale + spacing
        return pen.getCommands()


BOLD = Face('Bold')
REGULAR = Face('Regular')


def svg(name, w, h, body, defs=''):
    head = f'<svg xmlns="http://www.w3.org/2000/svg" width="{num(w)}" height="{num(h)}" viewBox="0 0 {num(w)} {num(h)}" fill="none">\n'
    if defs:
        head += f'<defs>{defs}</defs>\n'
    with open(os.path.join(HERE, name), 'w', encoding='utf-8') as out:
        out.write(head + body.strip() + '\n</svg>\n')


# The mark is the application icon's (tile, shield, keyhole), so window,
# tray and page carry one brand; drawn in the icon's 1024 grid.
def mark(x, y, size, gid, inverted=False):
    s = size / 944
    tile = 'white' if inverted else f'url(#{gid})'
    shield = f'url(#{gid})' if inverted else 'white'
    half = '#ffffff' if inverted else '#d4e0ff'
    hole = 'white' if inverted else BLUE
    return f'''<g transform="translate({num(x)} {num(y)}) scale({s:.6f}) translate(-40 -40)">
<rect x="40" y="40" width="944" height="944" rx="212" fill="{tile}"/>
<path d="M512 150 806 254v246c0 190-122 320-294 384-172-64-294-194-294-384V254z" fill="{shield}"/>
<path d="M512 150 806 254v246c0 190-122 320-294 384z" fill="{half}" opacity="{'.12' if inverted else '.55'}"/>
<circle cx="512" cy="440" r="104" fill="{hole}"/>
<path d="M468 500h88l36 204H432z" fill="{hole}"/>
</g>'''


def gradient(gid, a='#5a8dff', b='#1f4fd8', x2=1, y2=1):
    return f'<linearGradient id="{gid}" x1="0" y1="0" x2="{x2}" y2="{y2}"><stop offset="0" stop-color="{a}"/><stop offset="1" stop-color="{b}"/></linearGradient>'


WORDS = {'zh': ('Velmo', '移动办公'), 'en': ('Velmo', 'Mobile Office')}


def wordmark(lang, x, baseline, size, first, rest):
    head, tail = WORDS[lang]
    gap = size * (0.12 if lang == 'zh' else 0.28)
    spacing = size * 0.02
    w1 = BOLD.width(head, size, spacing)
    d1 = BOLD.path(head, x, baseline, size, spacing)
    d2 = BOLD.path(tail, x + w1 + gap, baseline, size, spacing if lang == 'zh' else 0)
    width = w1 + gap + BOLD.width(tail, size, spacing if lang == 'zh' else 0)
    return f'<path d="{d1}" fill="{first}"/>\n<path d="{d2}" fill="{rest}"/>', width


def horizontal_logos():
    for lang, suffix in (('zh', ''), ('en', '-en')):
        for name, inverted in (('logo2', False), ('mlogo', True)):
            size = 18
            text, width = wordmark(lang, 42, 26.5, size, 'white' if inverted else BLUE, 'white' if inverted else INK)
            w = 42 + width + 2
            svg(f'{name}{suffix}.svg', w, 36, mark(0, 2, 32, 'g', inverted) + '\n' + text, gradient('g'))
    svg('onlyLogo.svg', 64, 64, mark(0, 0, 64, 'g'), gradient('g'))


def big_logos():
    for lang, suffix in (('zh', ''), ('en', '-en')):
        size = 26 if lang == 'zh' else 24
        _, width = wordmark(lang, 0, 0, size, BLUE, INK)
        w = max(width, 160) + 16
        text, _ = wordmark(lang, (w - width) / 2, 122, size, BLUE, INK)
        body = f'''{mark(w / 2 - 40, 4, 80, 'g')}
{text}'''
        svg(f'blogo{suffix}.svg', w, 132, body, gradient('g'))


# A header banner (shown about 96 px high): the lock illustration and, beside
# it, a back chevron with the caption, large enough to read at that size.
def forget_password():
    captions = {'zh': '找回密码', 'en': 'Reset your password'}
    for lang, suffix in (('zh', ''), ('en', '-en')):
        cap = captions[lang]
        size = 26
        cap_w = BOLD.width(cap, size)
        w = 132 + 26 + cap_w + 8
        cap_d = BOLD.path(cap, 158, 69, size)
        body = f'''<circle cx="60" cy="60" r="58" fill="{BLUE_MIST}"/>
<circle cx="60" cy="60" r="44" fill="{BLUE_PALE}"/>
<path d="M42 54V43a18 18 0 0 1 36 0v11" stroke="{BLUE_DARK}" stroke-width="7.5" stroke-linecap="round"/>
<rect x="31" y="51" width="58" height="48" rx="10" fill="url(#g)"/>
<circle cx="60" cy="70" r="6.5" fill="white"/>
<path d="M60 74v11" stroke="white" stroke-width="5" stroke-linecap="round"/>
<circle cx="98" cy="28" r="14" fill="white" stroke="{BLUE}" stroke-width="2.6"/>
<path d="M93.2 24.3a4.9 4.9 0 1 1 6.9 4.5c-1.3.6-2 1.4-2 2.7v.8" stroke="{BLUE}" stroke-width="2.7" stroke-linecap="round"/>
<circle cx="98" cy="37" r="1.7" fill="{BLUE}"/>
<g transform="rotate(-35 24 84)">
<circle cx="24" cy="84" r="8" stroke="#ffb020" stroke-width="4.2"/>
<path d="M32 84h20M46 84v6.5M52 84v5" stroke="#ffb020" stroke-width="4.2" stroke-linecap="round"/>
</g>
<path d="M146 49l-10 11 10 11" stroke="{BLUE}" stroke-width="3.4" stroke-linecap="round" stroke-linejoin="round"/>
<path d="{cap_d}" fill="{INK}"/>'''
        svg(f'forgetPassword{suffix}.svg', w, 120, body, gradient('g'))


# 24-pixel line icons of the menu: grey at rest, brand blue with a pale fill
# when selected.
MENU = {
    'network': '''<circle cx="12" cy="12" r="9" {F}/>
<path d="M3 12h18M12 3c2.6 2.5 3.9 5.5 3.9 9s-1.3 6.5-3.9 9c-2.6-2.5-3.9-5.5-3.9-9S9.4 5.5 12 3z" {S}/>
<circle cx="12" cy="12" r="9" {S}/>''',
    'log': '''<path d="M6 3h8.5L19 7.5V20a1 1 0 0 1-1 1H6a1 1 0 0 1-1-1V4a1 1 0 0 1 1-1z" {F}/>
<path d="M6 3h8.5L19 7.5V20a1 1 0 0 1-1 1H6a1 1 0 0 1-1-1V4a1 1 0 0 1 1-1z" {S}/>
<path d="M14 3v5h5M8.5 12.5h7M8.5 16.5h5" {S}/>''',
    'setting': '''<path d="M10.3 3h3.4l.6 2.5 1.7 1 2.5-.8 1.7 3-1.9 1.8v2l1.9 1.8-1.7 3-2.5-.8-1.7 1-.6 2.5h-3.4l-.6-2.5-1.7-1-2.5.8-1.7-3 1.9-1.8v-2L3.8 8.7l1.7-3 2.5.8 1.7-1z" {F}/>
<path d="M10.3 3h3.4l.6 2.5 1.7 1 2.5-.8 1.7 3-1.9 1.8v2l1.9 1.8-1.7 3-2.5-.8-1.7 1-.6 2.5h-3.4l-.6-2.5-1.7-1-2.5.8-1.7-3 1.9-1.8v-2L3.8 8.7l1.7-3 2.5.8 1.7-1z" {S}/>
<circle cx="12" cy="12" r="3" {S}/>''',
    'device': '''<rect x="3" y="5" width="13" height="10" rx="1.5" {F}/>
<rect x="3" y="5" width="13" height="10" rx="1.5" {S}/>
<path d="M1.8 19h12.4M9.5 15v4" {S}/>
<rect x="16" y="9" width="6" height="11" rx="1.5" fill="white"/>
<rect x="16" y="9" width="6" height="11" rx="1.5" {S}/>
<path d="M18.5 17.5h1" {S}/>''',
    'auth': '''<rect x="3" y="3" width="7" height="7" rx="1.2" {F}/>
<rect x="3" y="3" width="7" height="7" rx="1.2" {S}/>
<rect x="14" y="3" width="7" height="7" rx="1.2" {S}/>
<rect x="3" y="14" width="7" height="7" rx="1.2" {S}/>
<path d="M14 14h3v3M21 14v.01M14 21h3M20 17.5V21h-.5" {S}/>
<path d="M6.5 6.5h.01M17.5 6.5h.01M6.5 17.5h.01" {D}/>''',
    'chpwd': '''<rect x="4" y="10" width="16" height="11" rx="2" {F}/>
<rect x="4" y="10" width="16" height="11" rx="2" {S}/>
<path d="M8 10V7a4 4 0 0 1 8 0v3M12 14.5v2.5" {S}/>''',
    'feedback': '''<path d="M4 5a2 2 0 0 1 2-2h12a2 2 0 0 1 2 2v10a2 2 0 0 1-2 2h-7l-4.5 3.8V17H6a2 2 0 0 1-2-2z" {F}/>
<path d="M4 5a2 2 0 0 1 2-2h12a2 2 0 0 1 2 2v10a2 2 0 0 1-2 2h-7l-4.5 3.8V17H6a2 2 0 0 1-2-2z" {S}/>
<path d="M8.5 8.5h7M8.5 12h4.5" {S}/>''',
    'loginout': '''<path d="M10 4H6a2 2 0 0 0-2 2v12a2 2 0 0 0 2 2h4" {F}/>
<path d="M10 4H6a2 2 0 0 0-2 2v12a2 2 0 0 0 2 2h4" {S}/>
<path d="M15 8l4 4-4 4M19 12H9.5" {S}/>''',
}


def stroke(color, width=1.7):
    return f'stroke="{color}" stroke-width="{width}" stroke-linecap="round" stroke-linejoin="round"'


def menu_icons():
    for name, body in MENU.items():
        svg(f'{name}.svg', 24, 24, body.format(F='fill="none"', S=stroke(GREY), D=stroke(GREY, 2.6)))
        svg(f'{name}-selected.svg', 24, 24, body.format(F=f'fill="{BLUE_PALE}"', S=stroke(BLUE), D=stroke(BLUE, 2.6)))


def small_icons():
    s = stroke(GREY, 1.6)
    svg('min.svg', 16, 16, f'<path d="M3.5 8h9" {s}/>')
    svg('close.svg', 16, 16, f'<path d="M4 4l8 8M12 4l-8 8" {s}/>')
    svg('menu.svg', 20, 20, f'<path d="M3 5h14M3 10h9M3 15h14" {stroke(GREY, 1.7)}/><path d="M15 8l2.5 2-2.5 2" {stroke(GREY, 1.5)}/>')
    cal = '''<rect x="3" y="5" width="18" height="16" rx="2" {F}/>
<rect x="3" y="5" width="18" height="16" rx="2" {S}/>
<path d="M3 10h18M8 3v4M16 3v4" {S}/>
<path d="M7.5 14h.01M12 14h.01M16.5 14h.01M7.5 17.5h.01M12 17.5h.01" {D}/>'''
    svg('date.svg', 24, 24, cal.format(F='fill="none"', S=stroke(GREY), D=stroke(GREY, 2.4)))
    svg('date-selected.svg', 24, 24, cal.format(F=f'fill="{BLUE_PALE}"', S=stroke(BLUE), D=stroke(BLUE, 2.4)))
    svg('delete.svg', 24, 24, f'''<path d="M4 6.5h16M9.5 6.5V4.5h5v2" {stroke(GREY)}/>
<path d="M6 6.5l1 13a1.6 1.6 0 0 0 1.6 1.5h6.8a1.6 1.6 0 0 0 1.6-1.5l1-13" {stroke(GREY)}/>
<path d="M10 10.5v6.5M14 10.5v6.5" {stroke(GREY)}/>''')
    svg('lock.svg', 20, 20, f'''<rect x="3.5" y="8.5" width="13" height="9" rx="1.8" {stroke('#8a93a6', 1.5)}/>
<path d="M6.5 8.5V6a3.5 3.5 0 0 1 7 0v2.5M10 12v2" {stroke('#8a93a6', 1.5)}/>''')
    svg('code.svg', 20, 20, f'''<path d="M10 2.5 16 4.8v4.7c0 3.7-2.5 6.6-6 7.9-3.5-1.3-6-4.2-6-7.9V4.8z" {stroke('#8a93a6', 1.5)}/>
<path d="M7.2 10l2 2 3.8-4" {stroke('#8a93a6', 1.5)}/>''')
    b = stroke(BLUE, 1.7)
    svg('user-icon.svg', 24, 24, f'<circle cx="12" cy="8.5" r="4" {b}/><path d="M4.5 20.5c.8-3.9 3.8-6 7.5-6s6.7 2.1 7.5 6" {b}/>')
    svg('mail-icon.svg', 24, 24, f'<rect x="3" y="5" width="18" height="14" rx="2" {b}/><path d="M3.8 6.5 12 13l8.2-6.5" {b}/>')
    svg('phone-icon.svg', 24, 24, f'<rect x="6.5" y="2.5" width="11" height="19" rx="2.2" {b}/><path d="M10.5 18.5h3M10.5 5h3" {b}/>')
    svg('wechat-icon.svg', 24, 24, f'''<path d="M9.3 3.5C5 3.5 1.6 6.4 1.6 10c0 2 1.1 3.8 2.8 5l-.7 2.3 2.7-1.4c.9.3 1.9.4 2.9.4h.5a5.6 5.6 0 0 1-.2-1.6c0-3.5 3.3-6.3 7.5-6.3h.5c-.7-2.8-3.8-4.9-7.3-4.9z" fill="{GREEN}"/>
<path d="M22.4 14.7c0-2.9-2.9-5.3-6.4-5.3s-6.4 2.4-6.4 5.3 2.9 5.3 6.4 5.3c.7 0 1.5-.1 2.2-.3l2.1 1.2-.6-1.9c1.6-1.1 2.7-2.6 2.7-4.3z" fill="{GREEN}"/>
<circle cx="6.8" cy="8.6" r="1.05" fill="white"/><circle cx="11.8" cy="8.6" r="1.05" fill="white"/>
<circle cx="13.9" cy="13.7" r=".9" fill="white"/><circle cx="18.1" cy="13.7" r=".9" fill="white"/>''')
    svg('loading.svg', 48, 48, f'''<circle cx="24" cy="24" r="19" stroke="{BLUE_PALE}" stroke-width="5"/>
<path d="M24 5a19 19 0 0 1 19 19" stroke="{BLUE}" stroke-width="5" stroke-linecap="round">
<animateTransform attributeName="transform" type="rotate" from="0 24 24" to="360 24 24" dur="0.9s" repeatCount="indefinite"/>
</path>''')


def avatar():
    svg('avatar.svg', 64, 64, f'''<circle cx="32" cy="32" r="32" fill="url(#g)"/>
<circle cx="32" cy="25" r="11" fill="white"/>
<path d="M12.5 53.5C15.6 44.4 23 39.5 32 39.5s16.4 4.9 19.5 14A31.9 31.9 0 0 1 32 64c-7.3 0-14-2.5-19.5-10.5z" fill="white"/>''',
        gradient('g', '#8fb0ff', BLUE))


def login_left():
    # Text-free, so one picture serves both languages: the page sets the
    # product texts over its upper part.
    w, h = 490, 680
    nodes = [(92, 472), (398, 430), (118, 608), (382, 590), (250, 636)]
    links = ''.join(f'<path d="M245 505 {x} {y}" stroke="white" stroke-opacity=".35" stroke-width="1.4" stroke-dasharray="4 5"/>' for x, y in nodes)
    dots = ''.join(f'<circle cx="{x}" cy="{y}" r="9" fill="white" fill-opacity=".18"/><circle cx="{x}" cy="{y}" r="4.5" fill="white"/>' for x, y in nodes)
    body = f'''<rect width="{w}" height="{h}" fill="url(#bg)"/>
<circle cx="440" cy="60" r="190" fill="white" fill-opacity=".06"/>
<circle cx="40" cy="700" r="230" fill="white" fill-opacity=".05"/>
<path d="M0 330c80-30 150-18 230 8s170 30 260-4v346H0z" fill="white" fill-opacity=".04"/>
<g stroke="white" stroke-opacity=".12" stroke-width="1.2">
<ellipse cx="245" cy="505" rx="196" ry="84"/>
<ellipse cx="245" cy="505" rx="140" ry="58"/>
</g>
{links}
{dots}
<ellipse cx="245" cy="585" rx="120" ry="12" fill="#0b2a8a" fill-opacity=".35"/>
<rect x="160" y="438" width="170" height="112" rx="10" fill="#eaf0ff"/>
<rect x="170" y="448" width="150" height="92" rx="4" fill="url(#screen)"/>
<path d="M140 552h210l-14 20H154z" fill="#c9d6fb"/>
<path d="M140 552h210v4H140z" fill="#dfe7fd"/>
<path d="M245 458 270 467v21c0 16-10.4 27-25 32.5-14.6-5.5-25-16.5-25-32.5v-21z" fill="white"/>
<circle cx="245" cy="482" r="7.5" fill="{BLUE}"/>
<path d="M241.8 486.5h6.4l2.6 15h-11.6z" fill="{BLUE}"/>
<g transform="translate(350 372)">
<path d="M14 40h52a16 16 0 0 0 1.5-31.9A22 22 0 0 0 25.3 13 14 14 0 0 0 14 40z" fill="white" fill-opacity=".92"/>
<path d="M30 29l7 6 12-13" stroke="{BLUE}" stroke-width="3.4" stroke-linecap="round" stroke-linejoin="round"/>
</g>
<g transform="translate(56 380)" fill="white">
<rect width="56" height="40" rx="8" fill-opacity=".92"/>
<rect x="10" y="11" width="24" height="4" rx="2" fill="{BLUE}" fill-opacity=".55"/>
<rect x="10" y="21" width="36" height="4" rx="2" fill="{BLUE}" fill-opacity=".3"/>
<rect x="10" y="29" width="18" height="4" rx="2" fill="{BLUE}" fill-opacity=".3"/>
</g>'''
    defs = (gradient('bg', '#4a82ff', '#1846d1', 0.4, 1)
            + gradient('screen', '#3d78ff', BLUE_DARK, 0, 1))
    svg('login_left.svg', w, h, body, defs)


def background():
    svg('bg.svg', 980, 680, f'''<rect width="980" height="680" fill="white"/>
<path d="M0 560c160-50 300-40 470 0s330 50 510-10v130H0z" fill="{BLUE_MIST}"/>
<path d="M0 610c190-40 340-20 500 10s320 30 480-20v80H0z" fill="{BLUE_PALE}" fill-opacity=".7"/>
<circle cx="920" cy="40" r="150" fill="{BLUE_MIST}"/>''')


def illustrations():
    svg('null.svg', 200, 150, f'''<ellipse cx="100" cy="132" rx="70" ry="8" fill="{BLUE_MIST}"/>
<path d="M48 62 70 36h60l22 26z" fill="#dfe7fb"/>
<path d="M48 62h34l6 12h24l6-12h34v54a6 6 0 0 1-6 6H54a6 6 0 0 1-6-6z" fill="{BLUE_PALE}"/>
<path d="M48 62h34l6 12h24l6-12h34" stroke="#b8c8f3" stroke-width="2" stroke-linejoin="round"/>
<path d="M80 98h40" stroke="#b8c8f3" stroke-width="3" stroke-linecap="round"/>
<path d="M100 14v10M76 20l5 8M124 20l-5 8" stroke="{LINE}" stroke-width="3" stroke-linecap="round"/>''')
    svg('err.svg', 240, 180, f'''<ellipse cx="120" cy="160" rx="86" ry="9" fill="{BLUE_MIST}"/>
<path d="M66 128h106a30 30 0 0 0 4-59.7 44 44 0 0 0-84.6-8.6A34 34 0 0 0 66 128z" fill="{BLUE_PALE}"/>
<path d="M96 96a34 34 0 0 1 48 0M106 106a20 20 0 0 1 28 0" stroke="#9fb6ee" stroke-width="6" stroke-linecap="round"/>
<circle cx="120" cy="118" r="5" fill="#9fb6ee"/>
<circle cx="168" cy="120" r="18" fill="white"/>
<circle cx="168" cy="120" r="15" fill="{RED}"/>
<path d="M162 114l12 12M174 114l-12 12" stroke="white" stroke-width="3.2" stroke-linecap="round"/>''')
    svg('BindingSucc.svg', 200, 160, f'''<circle cx="100" cy="76" r="64" fill="{BLUE_MIST}"/>
<circle cx="100" cy="76" r="46" fill="url(#g)"/>
<path d="M80 77l14 14 27-29" stroke="white" stroke-width="8" stroke-linecap="round" stroke-linejoin="round"/>
<circle cx="154" cy="30" r="5" fill="#ffc94d"/>
<circle cx="40" cy="46" r="4" fill="{BLUE_LIGHT}" fill-opacity=".6"/>
<circle cx="160" cy="118" r="3" fill="{BLUE_LIGHT}" fill-opacity=".6"/>
<path d="M42 100c.8 5 2 6.2 7 7-5 .8-6.2 2-7 7-.8-5-2-6.2-7-7 5-.8 6.2-2 7-7z" fill="#ffc94d"/>''',
        gradient('g', '#4d86ff', BLUE_DARK))


if __name__ == '__main__':
    horizontal_logos()
    big_logos()
    forget_password()
    menu_icons()
    small_icons()
    avatar()
    login_left()
    background()
    illustrations()
