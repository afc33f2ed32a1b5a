#!/usr/bin/env python3
"""The standard error box in a real window under Xvfb: stddlg_demo opens it on messages of 1, 3
and 10 short lines and on one line of 300 characters, and the program itself shows it for a file
that is not a log. Checked on screenshots: the text lines the box shows are counted as bands of
dark rows inside its label (each line of capitals is one band), every band lies inside the label
with a blank row below the last one (a cut line would touch the label's bottom edge), no text
reaches the label's right edge, and the box stays on the screen. Escape closes each box."""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'support'))
from gfx_common import args  # noqa: E402
from xvfb_common import Demo, read_xwd, run_under_xvfb, stop, wait_for, wait_window, write_png, xdo  # noqa: E402

SCREEN = (1280, 800)


def bands(pixel, box):
    """The runs of rows of box (x, y, w, h) holding a dark pixel, as (first, last) rows, and
    whether a dark pixel lies in its last column."""
    x, y, w, h = box
    rows = [any(max(pixel(i, j)) < 110 for i in range(x, x + w)) for j in range(y, y + h)]
    runs, start = [], None
    for j, dark in enumerate(rows + [False]):
        if dark and start is None:
            start = j
        elif not dark and start is not None:
            runs.append((start, j - 1))
            start = None
    right = any(max(pixel(x + w - 1, j)) < 110 for j in range(y, y + h))
    return runs, right


class Boxes(Demo):
    EVENTS = ('closed',)

    def geom(self):
        out = {}
        for line in self.ask('geom'):
            parts = line.split()
            out[parts[0]] = None if parts[1] == '-' else tuple(map(int, parts[1:]))
        return out


def check_box(c, what, pixel, dialog, label, lines):
    runs, right = bands(pixel, label)
    c.expect(what + ': %d line(s) shown' % lines, len(runs) == lines, runs)
    if runs:
        c.expect(what + ': the last line is not cut at the bottom', runs[-1][1] < label[3] - 1, (runs[-1], label))
    c.expect(what + ': no text at the right edge', not right)
    x, y, w, h = dialog
    c.expect(what + ': the box is on the screen', x >= 0 and y >= 0 and x + w <= SCREEN[0] and y + h <= SCREEN[1], dialog)


def scenario(build, fbdir, tmp, c):
    xdo('mousemove', 0, 0)  # the pointer stays off the boxes' text
    d = Boxes(os.path.join(build, 'tools', 'stddlg_demo'))
    try:
        for kind, lines in (('lines 1', 1), ('lines 3', 3), ('lines 10', 10), ('long 300', None)):
            d.ask('show ' + kind)
            g = wait_for(d.geom, lambda v: v.get('dialog') is not None)
            c.expect(kind + ': the box opens', g.get('dialog') is not None)
            if not g.get('dialog'):
                continue
            time.sleep(0.4)
            shot = os.path.join(tmp, 'box.bmp')
            pixel = d.shot(shot)
            write_png(os.path.join(build, 'xcheck-tmp', 'stddlg_%s.png' % kind.replace(' ', '')),
                      (SCREEN[0], SCREEN[1], pixel))
            label = g['label']
            if lines is None:
                # 300 characters do not fit 70 % of the screen: the line wraps, and the lines shown
                # hold all of it (at least three lines of about 110 characters each).
                runs, _ = bands(pixel, label)
                lines = len(runs)
                c.expect(kind + ': the long line wraps', lines >= 3, runs)
                c.expect(kind + ': the box is no wider than 70 % of the screen', g['dialog'][2] <= SCREEN[0] * 90 // 128 + 2,
                         g['dialog'])
            check_box(c, kind, pixel, g['dialog'], label, lines)
            xdo('key', 'Escape')
            wait_for(d.geom, lambda v: v.get('dialog') is None)
            c.expect(kind + ': Escape closes the box', d.geom().get('dialog') is None)
    finally:
        d.quit()

    # The program's own error box for a file that is not a log: "Erreur Détectée :", the class and
    # the message, three lines; the label sits at (2m + icon, m) = (56, 12), 3m + icon narrower and
    # 5m lower than the box (m = 12, icon 32).
    bad = os.path.join(tmp, 'notalog.errlog')
    with open(bad, 'wb') as f:
        f.write(b'XYZ not a compressed log')
    env = dict(os.environ, QT_QPA_PLATFORM='xcb', TMPDIR=tmp)
    p = subprocess.Popen([os.path.join(build, 'app', 'vantrel'), bad], env=env, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    try:
        box = wait_window('Err', timeout=60)  # "Erreur" or "Error", by the language
        c.expect('vantrel shows an error box', box is not None)
        if box:
            xdo('mousemove', 0, 0)
            time.sleep(0.6)
            x, y, w, h, _ = box[1]
            c.expect('the error box has the caption of the error box only', box[0] in ('Erreur', 'Error'), box[0])
            full = read_xwd(os.path.join(fbdir, 'Xvfb_screen0'))
            write_png(os.path.join(build, 'xcheck-tmp', 'stddlg_failed_open.png'), full)
            label = (x + 56, y + 12, w - 68, h - 60)
            runs, right = bands(full[2], label)
            c.expect('the failed open\'s box shows its three lines', len(runs) >= 3, runs)
            if runs:
                c.expect('its last line is not cut', runs[-1][1] < label[3] - 1, (runs[-1], label))
            c.expect('no text at its right edge', not right)
            xdo('key', 'Escape')
            c.expect('Escape closes it', wait_window(box[0], present=False) is None)
    finally:
        stop(p)


def main():
    build, _ = args()
    return run_under_xvfb(__file__, SCREEN, (), lambda fbdir, tmp, c: scenario(build, fbdir, tmp, c))


if __name__ == '__main__':
    sys.exit(main())
