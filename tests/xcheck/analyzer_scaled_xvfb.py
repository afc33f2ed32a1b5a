#!/usr/bin/env python3
"""The main window at a fractional scale under Xvfb: with QT_SCALE_FACTOR=1.5 on a screen of
1600 x 1200, where the window's 1341 x 611 logical pixels would need 2012 x 917 device pixels, its
first placement lies within the screen (Qt reads 1600 device pixels as 1067 logical ones, and a
window of 1067 would be 1601 device pixels wide). Checked on the window's geometry as the X server
has it."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'support'))
from gfx_common import args
from xvfb_common import run_under_xvfb, start_analyzer, stop

SCREEN = (1600, 1200)


def scenario(build, tmp, c):
    log = os.path.join(tmp, 'log.sql3')
    subprocess.run([os.path.join(build, 'tools', 'make_errlog'), '--events', '20', '--seed', '3', log],
                   check=True, capture_output=True)
    program, main = start_analyzer(build, tmp, log, QT_SCALE_FACTOR='1.5')
    try:
        c.expect('main window', main is not None)
        if not main:
            return
        x, y, w, h, _ = main[1]
        c.expect('the window is scaled', h > 611, (w, h))
        c.expect('within the screen across', x >= 0 and x + w <= SCREEN[0], (x, w))
        c.expect('within the screen down', y >= 0 and y + h <= SCREEN[1], (y, h))
    finally:
        stop(program)


def main():
    build, _ = args()
    return run_under_xvfb(__file__, SCREEN, (), lambda fbdir, tmp, c: scenario(build, tmp, c))


if __name__ == '__main__':
    sys.exit(main())
