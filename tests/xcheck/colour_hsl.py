"""Colour arithmetic and HSL conversion against an independent python reference.

The reference follows the same precision rules: Round halves to even (python's round), values
kept in single-precision variables are rounded with struct.pack('f'), expressions between are
double precision. The system colours come from the classic table.
"""
import random
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'support'))
from gfx_common import args, bits, f32, from_bits, report, run_probe

SYS = [(212, 208, 200), (58, 110, 165), (10, 36, 106), (128, 128, 128), (212, 208, 200), (255, 255, 255),
       (0, 0, 0), (0, 0, 0), (0, 0, 0), (255, 255, 255), (212, 208, 200), (212, 208, 200), (128, 128, 128),
       (10, 36, 106), (255, 255, 255), (212, 208, 200), (128, 128, 128), (128, 128, 128), (0, 0, 0),
       (212, 208, 200), (255, 255, 255), (64, 64, 64), (212, 208, 200), (0, 0, 0), (255, 255, 225), (0, 0, 0),
       (0, 0, 128), (166, 202, 240), (192, 192, 192), (49, 106, 197), (236, 233, 216)]
CL_NONE = 0x1FFFFFFF


def sys_color(i):
    if i >= len(SYS):
        return 0
    r, g, b = SYS[i]
    return r | (g << 8) | (b << 16)


def to_rgb(c):
    return sys_color(c & 0xFF) if c < 0 else c


def to_bytes(c):
    v = c & 0xFFFFFFFF
    if v > 0x00FFFFFF:
        if c == CL_NONE:
            return (0, 0, 0, 0)
        v = sys_color(v & 0xFF)
    return ((v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF, 255)


def blend_bytes(c1, c2, t):
    k = round(f32(t) * 1024)
    return tuple((((x * (1024 - k) + y * k) & 0xFFFFFFFF) >> 10) & 0xFF for x, y in zip(c1, c2))


def blend_colors(c1, c2, t):
    a, b = to_rgb(c1), to_rgb(c2)
    f = round(f32(t) * 1048576)
    out = 0
    for s in (0, 8, 16):
        x, y = (a >> s) & 0xFF, (b >> s) & 0xFF
        out |= ((((x * 1048576 + (y - x) * f) & 0xFFFFFFFF) >> 20) & 0xFF) << s
    return out


def add_bytes(d, s):
    f = s[3]
    if f == 0:
        return d
    if f == 255:
        if d[3] == 0:
            return s
        return tuple(min(x + y, 255) for x, y in zip(d[:3], s[:3])) + (255,)
    return tuple(min(x + ((y * f) >> 8), 255) for x, y in zip(d[:3], s[:3])) + (min(d[3] + f, 255),)


def make(r, g, b, alpha):
    return (b, g, r, round(f32(alpha) * 255) & 0xFF)


def rgb2hsl(r, g, b):
    mx, mn = max(r, g, b), min(r, g, b)
    if mx == mn:
        return 0.0, 0.0, f32(mx * f32(1 / 255))
    s_ = mx + mn
    L = f32(s_ * f32(1 / 510))
    d = mx - mn
    S = f32(d / (510 - s_)) if s_ > 254 else f32(d / s_)
    k = f32(f32(1 / 6) / d)
    if r == mx:
        H = f32((g - b) * k)
    elif g == mx:
        H = f32(f32(1 / 3) + (b - r) * k)
    else:
        H = f32(f32(2 / 3) + (r - g) * k)
    if H < 0:
        H = f32(H + 1)
    return H, S, L


def hue(m1, m2, h):
    if h < 0:
        h += 1
    if h > 1:
        h -= 1
    if h < 1 / 6:
        v = m1 + (m2 - m1) * 6 * h
    elif h < 0.5:
        v = m2
    elif h < 2 / 3:
        v = m1 + (m2 - m1) * (4 - 6 * h)
    else:
        v = m1
    return round(255 * v) & 0xFF


def hsl2rgb(h, s, l):
    h, s, l = f32(h), f32(s), f32(l)
    if s <= 0:
        if l <= 0:
            return (0, 0, 0, 255)
        if l >= 1:
            return (255, 255, 255, 255)
        v = round(l * 255) & 0xFF
        return (v, v, v, 255)
    if s >= 1:
        m2 = 1.0 if l > 0.5 else (f32(2 * l) if l > 0 else 0.0)
    elif l <= 0.5:
        m2 = f32(l * (s + 1)) if l > 0 else 0.0
    else:
        m2 = f32(l + s - l * s) if l < 1 else 1.0
    m1 = m2 if l <= 0 else f32((2.0 if l >= 1 else 2 * l) - m2)
    return (hue(m1, m2, h - 1 / 3), hue(m1, m2, h), hue(m1, m2, h + 1 / 3), 0)


def hsl_to_color(h, s, l):
    b, g, r, _ = hsl2rgb(h, s, l)
    return r | (g << 8) | (b << 16)


def shift(c, delta):
    b, g, r, _ = to_bytes(to_rgb(c))
    H, S, L = rgb2hsl(r, g, b)
    L = f32(L + f32(delta))
    L = 1.0 if L > 1 else (0.0 if L < 0 else L)
    return hsl_to_color(H, S, L)


def main():
    build, _ = args()
    rnd = random.Random(2101)
    cases = []  # (request line, expected line)

    def byte4():
        return tuple(rnd.choice([0, 1, 127, 128, 254, 255, rnd.randrange(256)]) for _ in range(4))

    ts = [0.0, 0.5, 1.0, 0.25, 1 / 3, 0.999, 0.0009765625, 0.00048828125, 0.00146484375, 1.5, -0.25]
    colours = [0, 0xFFFFFF, 0x123456, 0x0000FF, CL_NONE, -16777201, -16777196, -16777195, 0x00808080]
    for _ in range(400):
        c1, c2 = byte4(), byte4()
        t = rnd.choice(ts + [rnd.random()])
        cases.append(('blendbytes %d %d %d %d %d %d %d %d %s' % (c1 + c2 + (bits(t),)), '%d %d %d %d' % blend_bytes(c1, c2, t)))
        cases.append(('add %d %d %d %d %d %d %d %d' % (c1 + c2), '%d %d %d %d' % add_bytes(c1, c2)))
        a, b = rnd.choice(colours + [rnd.randrange(1 << 24)]), rnd.choice(colours + [rnd.randrange(1 << 24)])
        if a == CL_NONE or b == CL_NONE:
            continue
        cases.append(('colors %d %d %s' % (a, b, bits(t)), '%d' % blend_colors(a, b, t)))
        al = rnd.choice([0.0, 0.5, 1.0, 0.501960813999176, 0.2, rnd.random()])
        cases.append(('make %d %d %d %s' % (c1[0], c1[1], c1[2], bits(al)), '%d %d %d %d' % make(c1[0], c1[1], c1[2], al)))
    for c in colours + [rnd.randrange(1 << 24) for _ in range(20)] + [-16777216 + i for i in range(31)]:
        cases.append(('tobytes %d' % c, '%d %d %d %d' % to_bytes(c)))
    # Every grey, the pure hues, then random colours.
    rgbs = [(v, v, v) for v in range(256)] + [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 0), (128, 0, 255)]
    rgbs += [tuple(rnd.randrange(256) for _ in range(3)) for _ in range(3000)]
    for r, g, b in rgbs:
        H, S, L = rgb2hsl(r, g, b)
        cases.append(('rgb2hsl %d %d %d' % (r, g, b), '%s %s %s' % (bits(H), bits(S), bits(L))))
        cases.append(('hsl2rgb %s %s %s' % (bits(H), bits(S), bits(L)), '%d %d %d %d' % hsl2rgb(H, S, L)))
    grid = [0.0, 0.0625, 0.25, 0.5, 0.75, 1.0, -0.1, 1.1]
    for h in grid + [1 / 6, 2 / 3]:
        for s in grid:
            for l in grid:
                cases.append(('hsl2rgb %s %s %s' % (bits(h), bits(s), bits(l)), '%d %d %d %d' % hsl2rgb(h, s, l)))
    for c in [0xFFFFFF, 0, 0x0000FF, 0x808080, -16777201, 0x20B0E0] + [rnd.randrange(1 << 24) for _ in range(300)]:
        d = rnd.choice([0.2, -0.1, 0.05, -0.3, 1.0, -1.0, rnd.uniform(-0.5, 0.5)])
        cases.append(('shift %d %s' % (c, bits(d)), '%d' % shift(c, d)))

    got = run_probe(build, [c[0] for c in cases])
    failures = ['%s: want %s got %s' % (req, want, g) for (req, want), g in zip(cases, got) if want != g]
    if len(got) != len(cases):
        failures.append('probe answered %d of %d lines' % (len(got), len(cases)))
    return report('colour_hsl', failures, len(cases))


if __name__ == '__main__':
    sys.exit(main())
