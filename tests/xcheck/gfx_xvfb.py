#!/usr/bin/env python3
"""What the graphics layer draws, in real windows under Xvfb (tools/gfx_demo), checked on the
frame buffer: metafiles of independent writers, an EMF drawn through libEMF's calls
(tools/emf_maker) and a placeable WMF written here with struct, each shown 200 x 200 by an image
control and checked on the pixels their drawing calls must give (shapes, pens, brushes, winding
fill, mapping, text, a clipped rectangle in a saved state, a stretched bitmap); the wait dialog's line and a "97"
label with word ellipsis cut with an ellipsis inside their bounds, while the label without it is
cut at its edge. The screenshots go to <build>/xcheck-tmp/gfx_xvfb-*.png."""
import math
import os
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'support'))
from gfx_common import args
from xvfb_common import Demo, read_xwd, region, run_under_xvfb, write_png

SCREEN = (1000, 700)
WHITE, RED, BLUE, LIME, YELLOW, MAGENTA, BLACK = (255, 255, 255), (255, 0, 0), (0, 0, 255), (0, 255, 0), (255, 255, 0), (255, 0, 255), (0, 0, 0)


def wmf_record(function, words=(), tail=b''):
    body = struct.pack('<%dh' % len(words), *words) + tail
    if len(body) % 2:
        body += b'\0'
    return struct.pack('<IH', 3 + len(body) // 2, function) + body


def colorref(r, g, b):
    return struct.unpack('<2h', bytes((r, g, b, 0)))


def dib_2x2():
    """Bottom row blue, lime; top row red, black (rows bottom-up, 24 bits)."""
    header = struct.pack('<IiiHHIIiiII', 40, 2, 2, 1, 24, 0, 0, 0, 0, 0, 0)
    rows = bytes((255, 0, 0, 0, 255, 0, 0, 0, 0, 0, 255, 0, 0, 0, 0, 0))
    return header + rows


def make_wmf():
    """A placeable WMF of 1000 x 1000 units at 1000 units per inch: the same scene as emf_maker
    in thousandths, with a winding pentagram instead of the arc, the bitmap lower, and a
    rectangle clipped within a saved state."""
    r = []
    r.append(wmf_record(0x020B, (0, 0)))                  # window origin: y, x
    r.append(wmf_record(0x020C, (1000, 1000)))            # window extent: y, x
    r.append(wmf_record(0x02FC, (0,) + colorref(255, 0, 0) + (0,)))      # 0: red brush
    r.append(wmf_record(0x02FA, (5, 0, 0, 0, 0)))                        # 1: null pen
    r.append(wmf_record(0x012D, (0,)))
    r.append(wmf_record(0x012D, (1,)))
    r.append(wmf_record(0x041B, (400, 500, 100, 100)))    # rectangle: bottom, right, top, left
    r.append(wmf_record(0x02FA, (0, 0, 0) + colorref(0, 0, 255)))        # 2: blue pen
    r.append(wmf_record(0x012D, (2,)))
    r.append(wmf_record(0x0214, (900, 50)))               # move to: y, x
    r.append(wmf_record(0x0213, (900, 950)))              # line to
    r.append(wmf_record(0x02FC, (0,) + colorref(0, 255, 0) + (0,)))      # 3: green brush
    r.append(wmf_record(0x02FA, (0, 0, 0) + colorref(0, 0, 0)))          # 4: black pen
    r.append(wmf_record(0x012D, (3,)))
    r.append(wmf_record(0x012D, (4,)))
    r.append(wmf_record(0x0418, (400, 900, 100, 600)))    # ellipse
    r.append(wmf_record(0x0106, (2,)))                    # winding fill
    r.append(wmf_record(0x02FC, (0,) + colorref(255, 255, 0) + (0,)))    # 5: yellow brush
    r.append(wmf_record(0x012D, (5,)))
    r.append(wmf_record(0x012D, (1,)))
    star = []
    for k in (0, 2, 4, 1, 3):
        a = math.radians(-90 + 72 * k)
        star += [round(300 + 200 * math.cos(a)), round(700 + 200 * math.sin(a))]
    r.append(wmf_record(0x0324, [5] + star))              # polygon
    face = b'Arial'.ljust(32, b'\0')
    r.append(wmf_record(0x02FB, (-60, 0, 0, 0, 700), bytes((0, 0, 0, 0, 0, 0, 0, 0)) + face))  # 6: font
    r.append(wmf_record(0x012D, (6,)))
    r.append(wmf_record(0x0209, colorref(0, 0, 255)))     # text colour
    r.append(wmf_record(0x0102, (1,)))                    # transparent background
    r.append(wmf_record(0x0521, (2,), b'Hi' + struct.pack('<hh', 550, 600)))   # text: length, text, y, x
    dib = dib_2x2()
    r.append(wmf_record(0x0F43, struct.unpack('<2h', struct.pack('<I', 0x00CC0020)) + (0, 2, 2, 0, 0, 300, 300, 650, 600), dib))
    r.append(wmf_record(0x001E))                          # save the state
    r.append(wmf_record(0x0416, (1000, 300, 900, 100)))   # clip: bottom, right, top, left
    r.append(wmf_record(0x02FC, (0,) + colorref(255, 0, 255) + (0,)))    # 7: magenta brush
    r.append(wmf_record(0x012D, (7,)))
    r.append(wmf_record(0x041B, (1000, 450, 920, 50)))    # a rectangle wider than the clip
    r.append(wmf_record(0x0127, (-1,)))                   # restore: no clip
    r.append(wmf_record(0x041B, (1000, 950, 960, 920)))   # drawn unclipped at the right
    r.append(wmf_record(0x0000))
    body = b''.join(r)
    words = [0, 0, 0, 1000, 1000, 1000, 0, 0]
    checksum = 0xCDD7 ^ 0x9AC6
    for w in words:
        checksum ^= w
    placeable = struct.pack('<I8HH', 0x9AC6CDD7, *words, checksum)
    largest = max(struct.unpack_from('<I', rec)[0] for rec in r)
    header = struct.pack('<HHHIHIH', 1, 9, 0x300, 9 + len(body) // 2, 8, largest, 0)
    return placeable + header + body


def count(pixels, colour):
    return sum(1 for p in pixels if p == colour)


class GfxDemo(Demo):
    def geom(self, command):
        return {line.split()[0]: tuple(map(int, line.split()[1:5])) for line in self.ask(command)}

    def shot(self, fbdir, build, name):
        time.sleep(0.4)
        shot = read_xwd(os.path.join(fbdir, 'Xvfb_screen0'))
        write_png(os.path.join(build, 'xcheck-tmp', 'gfx_xvfb-%s.png' % name), shot)
        return shot


def check_picture(c, shot, box, kind, expected):
    x0, y0, _, _ = box
    _, _, pixel = shot
    for (px, py, want, what) in expected:
        got = pixel(x0 + px, y0 + py)
        c.expect('%s: %s at (%d, %d)' % (kind, what, px, py), got == want, got)


def scenario(build, fbdir, tmp, c):
    emf = os.path.join(tmp, 'scene.emf')
    subprocess.run([os.path.join(build, 'tools', 'emf_maker'), emf], check=True)
    wmf = os.path.join(tmp, 'scene.wmf')
    with open(wmf, 'wb') as f:
        f.write(make_wmf())
    d = GfxDemo(os.path.join(build, 'tools', 'gfx_demo'))
    try:
        shared = [(30, 30, RED, 'rectangle'), (98, 78, RED, 'rectangle, last row and column inside'),
                  (102, 50, WHITE, 'right of the rectangle'), (100, 180, BLUE, 'line'),
                  (150, 50, LIME, 'ellipse'), (123, 23, WHITE, 'corner of the ellipse box')]
        box = d.geom('picture %s 200 200' % emf)['picture']
        shot = d.shot(fbdir, build, 'emf')
        check_picture(c, shot, box, 'emf', shared + [
            (88, 110, YELLOW, 'arc, upper right quarter'), (32, 160, WHITE, 'no arc in the lower left quarter'),
            (125, 135, MAGENTA, 'poly-polygon ring'), (155, 165, MAGENTA, 'poly-polygon ring, far corner'),
            (140, 150, WHITE, 'poly-polygon hole (alternate fill)')])
        ink = count(region(shot, (box[0] + 115, box[1] + 100, 50, 30)), BLUE)
        c.expect('emf: the text', ink > 15, ink)

        box = d.geom('picture %s 200 200' % wmf)['picture']
        shot = d.shot(fbdir, build, 'wmf')
        check_picture(c, shot, box, 'wmf', shared + [
            (60, 140, YELLOW, 'pentagram centre (winding)'), (60, 106, YELLOW, 'pentagram tip'),
            (135, 145, RED, 'bitmap, top left'), (165, 145, BLACK, 'bitmap, top right'),
            (135, 175, BLUE, 'bitmap, bottom left'), (165, 175, LIME, 'bitmap, bottom right'),
            (40, 190, MAGENTA, 'inside the clip'), (15, 190, WHITE, 'left of the clip'), (80, 190, WHITE, 'right of the clip'),
            (188, 194, YELLOW, 'after the restored state, in its brush again')])
        ink = count(region(shot, (box[0] + 115, box[1] + 105, 50, 25)), BLUE)
        c.expect('wmf: the text', ink > 15, ink)

        # The wait dialog: a line too long for its label ends in an ellipsis within the label.
        long_text = 'Chargement de la base du journal des erreurs du serveur principal et de ses annexes'
        g = d.geom('wait ' + long_text)
        shot = d.shot(fbdir, build, 'wait')
        lx, ly, lw, lh = g['label']
        # (the interrupt button starts 7 pixels right of the label)
        inked = [x for x in range(lx, lx + lw + 6) for y in range(ly, ly + lh) if max(shot[2](x, y)) < 100]
        c.expect('wait: the line is drawn', len(inked) > 100, len(inked))
        c.expect('wait: nothing past the label', inked and max(inked) < lx + lw, (max(inked) if inked else None, lx + lw))
        tail = [x for x in inked if x >= lx + lw - 20]
        c.expect('wait: the ellipsis ends the line', len(tail) > 2, len(tail))
        # The dialog's client area starts inside its border width of 1, seen as a black frame.
        wx, wy, ww, wh = g['wait']
        c.expect('wait: the black frame of border width 1', shot[2](wx - 1, wy + 50) == BLACK and shot[2](wx, wy + 50) == WHITE,
                 (shot[2](wx - 1, wy + 50), shot[2](wx, wy + 50)))

        # "97" labels: with word ellipsis the text stops at a word and the ellipsis; without, at the edge.
        g = d.geom('labels Une ligne bien trop longue pour cette etiquette')
        shot = d.shot(fbdir, build, 'labels')
        columns = []
        for name in ('label1', 'label2'):
            x, y, w, h = g[name]
            ink = [i for i in range(x, x + w) for j in range(y, y + h) if max(shot[2](i, j)) < 100]
            columns.append(sorted(set(ink)))
        with_ellipsis, cut = columns
        c.expect('labels: both drawn', with_ellipsis and cut)
        if with_ellipsis and cut:
            x1 = g['label1'][0]
            # The ellipsis's three dots: short ink runs separated by gaps at the end of the text.
            last = with_ellipsis[-12:]
            gaps = sum(1 for a, b in zip(last, last[1:]) if b - a > 1)
            c.expect('labels: three dots end the elided label', gaps >= 2, last)
            c.expect('labels: the cut label reaches its edge', cut[-1] >= g['label2'][0] + g['label2'][2] - 3, (cut[-1], g['label2']))
            c.expect('labels: the elided one stops short of it', with_ellipsis[-1] < x1 + 200 - 3, with_ellipsis[-1])
    finally:
        d.p.stdin.write('quit\n')
        d.p.stdin.flush()
        d.p.wait(timeout=20)


def main():
    build, _ = args()
    os.makedirs(os.path.join(build, 'xcheck-tmp'), exist_ok=True)
    return run_under_xvfb(__file__, SCREEN, (), lambda fbdir, tmp, c: scenario(build, fbdir, tmp, c))


if __name__ == '__main__':
    sys.exit(main())
