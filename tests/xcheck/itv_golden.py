"""The tree view's row painter against a python reference, at 96 and 144 ppi.

tools/itv_probe renders fixed scenes (see its header) and answers pixel requests. This script
knows the geometry on its own (header and rows 18 design pixels, indentation 20, columns A and B
100 each, all scaled by ppi div 96) and the colour rules of the painter: the unfocused selection
is clHighlight blended 0.75 towards the window colour, a shaded colour has its HSL lightness
lowered by 0.02 (twice on cells without a colour of their own), the sorted column is blended 0.03
towards clHotLight, grid lines are dotted where bit (x mod 32) of $55555555 is set, and the blank
area beyond the last column is never shaded. The colour arithmetic is colour_hsl.py's.
"""
import os
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, 'support'))
sys.path.insert(0, here)
from gfx_common import args, report
from colour_hsl import blend_colors, shift, to_rgb

CL_WINDOW, CL_HIGHLIGHT, CL_BTNFACE, CL_HOTLIGHT = -16777211, -16777203, -16777201, -16777190
CL_YELLOW = 0x00FFFF


def argb(c):
    c = to_rgb(c)
    return '%08x' % (0xFF000000 | ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF))


def cases_at(ppi):
    s = lambda v: v * ppi // 96
    top = lambda i: s(18) + i * s(18)
    bottom = lambda i: top(i) + s(18)
    sel = blend_colors(CL_HIGHLIGHT, CL_WINDOW, 0.75)
    once = shift(CL_WINDOW, -0.02)
    twice = shift(once, -0.02)
    in_a, in_b, blank, indent = s(90), s(150), s(250), s(4)
    even = lambda x: x & ~1
    out = [
        # Selection in the tree column only: behind the text, from 2 pixels left of it, not on
        # the last line; the other column and the rest of the row keep the window colour.
        ('select', s(20) + 1, top(1) + 1, sel), ('select', s(20), top(1) + 1, CL_WINDOW),
        ('select', s(20) + 1, bottom(1) - 1, CL_WINDOW), ('select', in_b, top(1) + 1, CL_WINDOW),
        ('select', indent, top(1) + 1, CL_WINDOW),
        # Full-row selection fills every cell, the indentation and the blank area; grid lines
        # dot the rows' last lines from the first column's left to the last column's right.
        ('fullrow', in_b, top(1) + 1, sel), ('fullrow', blank, top(1) + 1, sel), ('fullrow', indent, top(1) + 1, sel),
        ('fullrow', even(in_b), bottom(0) - 1, CL_BTNFACE), ('fullrow', even(in_b) + 1, bottom(0) - 1, CL_WINDOW),
        ('fullrow', even(in_b), bottom(1) - 1, CL_BTNFACE), ('fullrow', even(in_b) + 1, bottom(1) - 1, sel),
        ('fullrow', in_b, top(2) + 1, CL_WINDOW),
        # Shading: odd rows; a cell without its own colour two steps, one with its own colour one
        # step, the indentation one step; never the blank area or the rows below the nodes.
        ('shade', in_b, top(0) + 1, CL_WINDOW), ('shade', in_b, top(1) + 1, twice), ('shade', in_a, top(1) + 1, shift(CL_YELLOW, -0.02)),
        ('shade', in_a, top(0) + 1, CL_YELLOW), ('shade', indent, top(1) + 1, once), ('shade', blank, top(1) + 1, CL_WINDOW),
        ('shade', in_b, top(5) + 1, CL_WINDOW), ('shade', in_b, top(3) + 1, twice),
        # The sorted column is tinted; shaded and tinted on odd rows.
        ('sorted', in_b, top(0) + 1, blend_colors(CL_WINDOW, CL_HOTLIGHT, 0.03)), ('sorted', in_a, top(0) + 1, CL_WINDOW),
        ('sortshade', in_b, top(1) + 1, blend_colors(twice, CL_HOTLIGHT, 0.03)),
        ('sortshade', in_b, top(0) + 1, blend_colors(CL_WINDOW, CL_HOTLIGHT, 0.03)),
        # Grid columns: dotted vertical lines at each column's right edge - 1, over every row.
        ('gridcols', s(100) - 1, even(top(1) + 2), CL_BTNFACE), ('gridcols', s(100) - 1, even(top(1) + 2) + 1, CL_WINDOW),
        ('gridcols', s(200) - 1, even(top(6) + 2), CL_BTNFACE),
    ]
    return [('%s %d %d %d' % (scene, ppi, x, y), argb(c)) for scene, x, y, c in out]


def main():
    build, _ = args()
    cases = cases_at(96) + cases_at(144)
    run = subprocess.run([os.path.join(build, 'tools', 'itv_probe')], input='\n'.join(c[0] for c in cases) + '\n',
                         capture_output=True, text=True, check=True)
    got = run.stdout.splitlines()
    failures = ['%s: want %s got %s' % (req, want, g) for (req, want), g in zip(cases, got) if want != g]
    if len(got) != len(cases):
        failures.append('probe answered %d of %d lines' % (len(got), len(cases)))
    return report('itv_golden', failures, len(cases))


if __name__ == '__main__':
    sys.exit(main())
