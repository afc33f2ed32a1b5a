"""Area-average resampling against a python float32 reference (the same precision rules: every
single-precision variable rounded with struct.pack('f'), Round halves to even)."""
import math
import random
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'support'))
from gfx_common import args, f32, report, run_probe


def span(d, scale, size):
    lo = f32(d * scale)
    hi = f32((d + f32(0.9999)) * scale)
    i0, i1 = math.trunc(lo), math.trunc(hi)
    f0, f1 = f32(lo - i0), f32(hi - i1)
    if i1 >= size:
        i1, f1 = size - 1, 1.0
    if i0 > i1:
        i0 = i1
    return lo, hi, i0, i1, f0, f1


def resample(px, bpp, sw, sh, dw, dh):
    n = bpp // 8

    def get(x, y):
        o = (y * sw + x) * n
        return px[o:o + n] if n == 4 else px[o:o + 3] + bytes([255])

    sx, sy = f32(sw / dw), f32(sh / dh)
    e = f32(1 / (sx * sy))
    out = bytearray()
    for dy in range(dh):
        ylo, yhi, iy0, iy1, fy0, fy1 = span(dy, sy, sh)
        for dx in range(dw):
            xlo, xhi, ix0, ix1, fx0, fx1 = span(dx, sx, sw)
            if iy0 == iy1 and ix0 == ix1:
                out += get(ix0, iy0)[:n]
                continue
            sums = [0.0, 0.0, 0.0, 0.0]  # b, g, r, a

            def add(x, y, w):
                for i, c in enumerate(get(x, y)):
                    sums[i] = f32(sums[i] + c * w)

            sy_, sx_ = yhi - ylo, xhi - xlo
            if iy0 == iy1:
                add(ix0, iy0, (1 - fx0) * sy_)
                for x in range(ix0 + 1, ix1):
                    add(x, iy0, sy_)
                add(ix1, iy0, fx1 * sy_)
            elif ix0 == ix1:
                add(ix0, iy0, sx_ * (1 - fy0))
                for y in range(iy0 + 1, iy1):
                    add(ix0, y, sx_)
                add(ix0, iy1, sx_ * fy1)
            else:
                for y in range(iy0, iy1 + 1):
                    wy = 1 - fy0 if y == iy0 else (fy1 if y == iy1 else 1.0)
                    for x in range(ix0, ix1 + 1):
                        wx = 1 - fx0 if x == ix0 else (fx1 if x == ix1 else 1.0)
                        add(x, y, wy * wx)
            out += bytes(round(s * e) & 0xFF for s in sums)[:n]
    return bytes(out)


def main():
    build, _ = args()
    rnd = random.Random(2102)
    sizes = [(4, 4, 2, 2), (3, 3, 2, 2), (2, 2, 5, 3), (5, 5, 5, 5), (7, 3, 3, 7), (1, 1, 4, 4), (16, 9, 5, 4),
             (10, 1, 3, 1), (1, 10, 1, 4), (9, 9, 4, 3), (33, 17, 8, 8), (6, 4, 4, 6)]
    cases = []
    for bpp in (24, 32):
        for sw, sh, dw, dh in sizes:
            px = bytes(rnd.randrange(256) for _ in range(sw * sh * bpp // 8))
            cases.append(('resample %d %d %d %d %d %s' % (bpp, sw, sh, dw, dh, px.hex()), resample(px, bpp, sw, sh, dw, dh).hex()))
    got = run_probe(build, [c[0] for c in cases])
    failures = []
    for (req, want), g in zip(cases, got):
        if want != g:
            failures.append('%s: want %s got %s' % (' '.join(req.split()[:6]), want, g))
    return report('resample', failures, len(cases))


if __name__ == '__main__':
    sys.exit(main())
