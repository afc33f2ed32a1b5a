"""The custom control's plus/minus boxes, the scroll bar's track, arrow face and thumb (3D button
faces) against a python reference.

tools/icc_probe renders a plus box (9 x 9 at (0, 0)), a pressed minus box (at (10, 0)) and a
vertical scroll bar 17 x 100 (at (20, 0); range 0..100, page 10, position 0) and prints the
pixels. The reference rebuilds the boxes pixel by pixel (gradient rows, frame, softened corners,
bars) and the bar's lower track (columns from the lightness-shifted button face to the window
colour), with the colour arithmetic of colour_hsl.py.
"""
import os
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, 'support'))
sys.path.insert(0, here)
from gfx_common import args, report
from colour_hsl import blend_colors, shift, to_rgb

CL_WINDOW, CL_BTNFACE, CL_WINDOWTEXT = -16777211, -16777201, -16777208
CL_GRADIENT_INACTIVE = -16777188
CL_BTNSHADOW, CL_BTNHIGHLIGHT = -16777200, -16777196


def argb(c):
    c = to_rgb(c)
    return 0xFF000000 | ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF)


def box(left, down, plus):
    """Expected pixels {(x, y): argb} of a 9 x 9 box at (left, 0)."""
    px = {}
    top_c, bottom_c = (CL_BTNFACE, CL_WINDOW) if down else (CL_WINDOW, CL_BTNFACE)
    for i in range(9):
        c = argb(blend_colors(top_c, bottom_c, i / 9))
        for x in range(9):
            px[(left + x, i)] = c
    frame = argb(CL_GRADIENT_INACTIVE)
    for k in range(9):
        for p in ((left + k, 0), (left + k, 8), (left, k), (left + 8, k)):
            px[p] = frame
    corner = argb(blend_colors(CL_GRADIENT_INACTIVE, CL_WINDOW, 0.4))
    for p in ((left, 0), (left + 8, 0), (left + 8, 8), (left, 8)):
        px[p] = corner
    for x in range(left + 2, left + 7):
        px[(x, 4)] = argb(CL_WINDOWTEXT)
    if plus:
        for y in range(2, 7):
            px[(left + 4, y)] = argb(CL_WINDOWTEXT)
    return px


def track():
    """Lower track of the bar: rows 34 .. 82 (thumb ends at 17 + 17, arrow B starts at 83)."""
    px = {}
    face = shift(CL_BTNFACE, 0.0)
    for i in range(17):
        c = argb(blend_colors(face, CL_WINDOW, i / 17))
        for y in range(34, 83):
            px[(20 + i, y)] = c
    return px


def face3d(left, top, size, skip=()):
    """A raised 3D button face, not pressed, not hot, size x size at (left, top): rows blended
    from the button highlight to the button face, a raised inner edge (highlight on the top and
    left lines, shadow on the bottom and right lines). The two corners shared by a light and a
    dark line, and the points in `skip`, are left out."""
    px = {}
    for i in range(size):
        c = argb(blend_colors(CL_BTNHIGHLIGHT, CL_BTNFACE, i / size))
        for x in range(size):
            px[(left + x, top + i)] = c
    light, dark = argb(CL_BTNHIGHLIGHT), argb(CL_BTNSHADOW)
    for k in range(size):
        px[(left + k, top)] = light
        px[(left, top + k)] = light
    for k in range(size):
        px[(left + k, top + size - 1)] = dark
        px[(left + size - 1, top + k)] = dark
    for p in [(left + size - 1, top), (left, top + size - 1)] + list(skip):
        px.pop(p, None)
    return px


def main():
    build, _ = args()
    out = subprocess.run([os.path.join(build, 'tools', 'icc_probe')], capture_output=True, text=True, check=True,
                         env=dict(os.environ, QT_QPA_PLATFORM='offscreen'))
    rows = [[int(v, 16) for v in line.split()] for line in out.stdout.splitlines() if line.strip()]
    expected = {}
    expected.update(box(0, False, True))
    expected.update(box(10, True, False))
    expected.update(track())
    # Arrow A (rows 0..16) without the triangle's neighbourhood, and the thumb at position 0
    # (rows 17..33, too short for grip lines).
    triangle = [(x, y) for x in range(23, 34) for y in range(2, 15)]
    expected.update(face3d(20, 0, 17, triangle))
    expected.update(face3d(20, 17, 17))
    failures = []
    for (x, y), want in sorted(expected.items()):
        got = rows[y][x]
        if got != want:
            failures.append('(%d, %d): got %08x, want %08x' % (x, y, got, want))
    return report('icc_golden', failures, len(expected))


if __name__ == '__main__':
    sys.exit(main())
