"""The gradient polygon, the banded gradient and the brushed-metal gradient against python float32
references (every single-precision variable rounded with struct.pack('f'), Round halves to even,
shifts on unsigned 32-bit values)."""
import math
import os
import random
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'support'))
from gfx_common import args, bits, f32, from_bits, report


def rnd_even(x):
    return int(round(x))  # python rounds halves to even


def to_bytes(c):
    """ColorToColorBytes of an RGB TColor: (b, g, r, a)."""
    return ((c >> 16) & 255, (c >> 8) & 255, c & 255, 255)


def blend_bytes(c1, c2, t):
    k = rnd_even(t * 1024)
    return tuple(((a * (1024 - k) + b * k) & 0xFFFFFFFF) >> 10 & 255 for a, b in zip(c1, c2))


def swap_red_blue(c):
    b, g, r, _ = c
    return r | (g << 8) | (b << 16)


def curve_weight(curve, i, step):
    o = f32(1.0 - f32(f32(2 * i) * step))
    if curve == 1:
        return f32(0.5 - f32(f32(o * o) / 2)) if o >= 0 else f32(0.5 + f32(f32(o * o) / 2))
    if curve == 2:
        return f32(0.5 - f32(f32(math.sqrt(o)) / 2)) if o >= 0 else f32(0.5 + f32(f32(math.sqrt(-o)) / 2))
    return f32(i * step)


def grad_poly(curve, c1, c2, clip_top, clip_bottom, border, pts):
    out = []
    if len(pts) < 3:
        return out
    if c1 == c2:
        pen = 0 if border else 5
        out.append('polygon ' + ' '.join('%d,%d' % p for p in pts) + ' pen%d brush0' % pen)
        return out
    top, bottom = min(p[1] for p in pts), max(p[1] for p in pts)
    rows = bottom - top + 1
    mn, mx = [0x7F7F7F7F] * rows, [0] * rows

    def take(y, lo, hi):
        mn[y] = min(mn[y], lo)
        mx[y] = max(mx[y], hi)

    for i in range(len(pts)):
        a = (pts[i][0], pts[i][1] - top)
        b = (pts[(i + 1) % len(pts)][0], pts[(i + 1) % len(pts)][1] - top)
        if a[1] > b[1]:
            a, b = b, a
        if a[1] == b[1]:
            take(a[1], min(a[0], b[0]), max(a[0], b[0]))
        elif a[0] == b[0]:
            for y in range(a[1], b[1] + 1):
                take(y, a[0], a[0])
        else:
            slope = f32((b[0] - a[0]) / (b[1] - a[1]))
            for y in range(a[1], b[1] + 1):
                x = f32(a[0] + (y - a[1]) * slope)
                take(y, rnd_even(x), rnd_even(x + 0.5))
    b1, b2 = to_bytes(c1), to_bytes(c2)
    n = bottom - top - 1
    if n >= 0:
        step = f32(1.0) if n == 0 else f32(1.0 / n)
        pend, pend_colour = [1, 0, -1, 0], 0

        def paint():
            if pend[0] < pend[2]:
                out.append('fill %d,%d,%d,%d %d' % (pend[0], pend[1], pend[2], pend[3], pend_colour))

        for pos in range(n + 1):
            y = top + pos
            if y < clip_top:
                continue
            if y > clip_bottom:
                break
            colour = swap_red_blue(blend_bytes(b1, b2, curve_weight(curve, pos, step)))
            if mn[pos] == pend[0] and mx[pos] == pend[2] and colour == pend_colour:
                pend[3] += 1
                continue
            paint()
            pend, pend_colour = [mn[pos], y, mx[pos], y + 1], colour
        paint()
    if n >= 0 and border:
        out.append('polygon ' + ' '.join('%d,%d' % p for p in pts) + ' pen0 brush1')
    return out


def grad_rect(orient, curve, l, t, r, b, c1, c2):
    out = []
    e = (b - t if orient == 1 else r - l) - 1
    if e <= 0:
        return out
    step = f32(1.0 / e)
    b1, b2 = to_bytes(c1), to_bytes(c2)
    for f in range(e + 1):
        colour = swap_red_blue(blend_bytes(b1, b2, curve_weight(curve, f, step)))
        band = (l, t + f, r, t + f + 1) if orient == 1 else (l + f, t, l + f + 1, b)
        out.append('fill %d,%d,%d,%d %d' % (band + (colour,)))
    return out


def metal_seeds():
    x, seeds = 0, []
    for _ in range(50):
        x = (x * 134775813 + 1) & 0xFFFFFFFF
    for _ in range(512):
        x = (x * 134775813 + 1) & 0xFFFFFFFF
        seeds.append(x >> 16)
    return seeds


def metal_sin(brush):
    table = []
    for i in range(512):
        s = f32(math.sin(i * 2 * math.pi / 512 * brush))
        table.append(f32(math.sqrt(s)) if s >= 0 else f32(-math.sqrt(-s)))
    return table


def metal_process(seeds, table, ratio, row, src):
    a = seeds[row & 511]
    amp = f32(((((a * a) & 0xFFFFFFFF) >> 2) & 255) * ratio)
    out = []
    for i, v in enumerate(src):
        d = f32(v + f32(table[(a + i) & 511] * amp))
        if math.copysign(1.0, d) < 0:
            d = 0.0
        elif d > 1:
            d = 1.0
        out.append(d)
    return out


def make_curve(n, curve):
    if n == 1:
        return [0.0]
    step = f32(1.0 / (n - 1))
    return [curve_weight(curve, i, step) for i in range(n)]


def grad_fx(orient, curve, w, h, c1, c2, maxdev, brush):
    seeds, table, ratio = metal_seeds(), metal_sin(brush), f32(maxdev / 256)
    vertical = orient == 1
    n, g = (w, h) if vertical else (h, w)
    px = [[None] * w for _ in range(h)]
    weights = make_curve(g, curve)
    b1, b2 = to_bytes(c1), to_bytes(c2)
    for i in range(n):
        out = metal_process(seeds, table, ratio, i, weights)
        for j in range(g):
            c = blend_bytes(b1, b2, out[j])
            if vertical:
                px[j][i] = c
            else:
                px[i][j] = c
    return ['draw ' + ''.join('%02x%02x%02x%02x' % c for row in px for c in row)]


def main():
    build, _ = args()
    rnd = random.Random(2101)
    cases = []
    shapes = [
        [(0, 0), (4, 4), (0, 8)],                      # triangle, left side vertical
        [(5, 0), (12, 9), (0, 6)],                     # general triangle
        [(2, 1), (9, 1), (11, 7), (0, 7)],             # trapezoid
        [(0, 0), (6, 0), (6, 6), (0, 6)],              # square (FillGradient)
        [(3, 0), (7, 3), (3, 6), (-1, 3)],             # diamond, negative x
        [(0, 0), (5, 0), (5, 1)],                      # two rows: one painted row
        [(0, 0), (4, 0), (8, 0)],                      # one row: nothing
        [(0, 0), (9, 2)],                              # two points: nothing
    ]
    for _ in range(12):
        shapes.append([(rnd.randrange(-20, 40), rnd.randrange(-10, 40)) for _ in range(rnd.randrange(3, 7))])
    colours = [(0x000000, 0xFFFFFF), (0x123456, 0xFEDCBA), (0x0000FF, 0xFF0000), (0x336699, 0x336699)]
    for pts in shapes:
        for curve in (0, 1, 2):
            for c1, c2 in colours:
                for clip in ((-100, 100), (2, 5)):
                    border = rnd.randrange(2)
                    req = 'gradpoly %d %d %d %d %d %d %s' % (curve, c1, c2, clip[0], clip[1], border,
                                                              ' '.join('%d,%d' % p for p in pts))
                    cases.append((req, ';'.join(grad_poly(curve, c1, c2, clip[0], clip[1], border, pts))))
    for orient in (0, 1):
        for curve in (0, 1, 2):
            for (l, t, r, b) in ((0, 0, 10, 1), (0, 0, 1, 10), (3, 4, 10, 6), (0, 0, 17, 23)):
                cases.append(('gradrect %d %d %d %d %d %d %d %d' % (orient, curve, l, t, r, b, 0x102030, 0xF0E0D0),
                              ';'.join(grad_rect(orient, curve, l, t, r, b, 0x102030, 0xF0E0D0))))
    seeds = metal_seeds()
    cases.append(('metalseeds', ' '.join(str(s) for s in seeds)))
    for brush in (1, 2, 7):
        cases.append(('metalsin %d' % brush, ' '.join(bits(v) for v in metal_sin(brush))))
    for row in (0, 1, 511, 512, 1000):
        src = [f32(rnd.random()) for _ in range(40)] + [0.0, 1.0]
        maxdev = f32(0.2)
        want = metal_process(seeds, metal_sin(2), f32(maxdev / 256), row, src)
        cases.append(('metalfx %s 2 %d %s' % (bits(maxdev), row, ' '.join(bits(v) for v in src)),
                      ' '.join(bits(v) for v in want)))
    for orient in (0, 1):
        for curve in (0, 1, 2):
            cases.append(('gradfx %d %d 7 5 %d %d %s 2' % (orient, curve, 0x000000, 0xFFFFFF, bits(f32(0.2))),
                          ';'.join(grad_fx(orient, curve, 7, 5, 0x000000, 0xFFFFFF, f32(0.2), 2))))
    probe = os.path.join(build, 'tools', 'draw_probe')
    got = subprocess.run([probe], input='\n'.join(c[0] for c in cases) + '\n', capture_output=True, text=True,
                         check=True).stdout.splitlines()
    failures = []
    for (req, want), g in zip(cases, got):
        if want != g:
            failures.append('%s:\n  want %s\n  got  %s' % (req[:90], want[:400], g[:400]))
    if len(got) != len(cases):
        failures.append('%d answers for %d requests' % (len(got), len(cases)))
    return report('gradients', failures, len(cases))


if __name__ == '__main__':
    sys.exit(main())
