#!/usr/bin/env python3
"""The hex viewer in a real window under Xvfb (hexview_demo on 40,000 random bytes), driven with
xdotool as a user would. Keys: Down from the last row of the page scrolls the page one line and
keeps the last row selected, Page Down scrolls a page less one line, Ctrl+End shows the last line
at the bottom, Ctrl+Home goes back to the first line, Up from the first row scrolls back one line.
Size: the view's menu "Vue..." > "Personnaliser..." with 54 bytes a line gives columns wider than
the screen; the window then stays within the work area, can be narrowed, and its view scrolls
sideways far enough to reach the last column. Checked on the demo's state and on screenshots (the
page moves on the screen)."""
import os
import random
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'support'))
from gfx_common import args  # noqa: E402
from xvfb_common import Demo, click, region, run_under_xvfb, wait_for, wait_window, xdo  # noqa: E402

SCREEN = (1600, 900)
SIZE = 40000


class HexDemo(Demo):
    def state(self):
        return {k: int(v) for k, v in (p.split('=') for p in self.ask('state')[0].split()[1:])}

    def geometry(self):
        return {line.split()[0]: tuple(map(int, line.split()[1:])) for line in self.ask('geom')}


def scenario(build, tmp, c):
    data = os.path.join(tmp, 'data.bin')
    rng = random.Random(54)
    with open(data, 'wb') as f:
        f.write(bytes(rng.randrange(256) for _ in range(SIZE)))
    d = HexDemo(os.path.join(build, 'tools', 'hexview_demo'), [data])
    try:
        g = d.geometry()
        vx, vy, vw, vh = g['view']
        s = d.state()
        rows, lines = s['rows'], (SIZE + 15) // 16
        c.expect('16 bytes a line and a page of rows', s['bytes'] == 16 and rows > 5, s)
        # The last row of the page, clicked, then Down: the page moves one line, the row stays.
        click(vx + 200, vy + 20 + (rows - 1) * 20 + 10)
        s = wait_for(d.state, lambda v: v['row'] == rows - 1)
        c.expect('a click selects the last row', s['row'] == rows - 1 and s['page'] == 0, s)
        before = d.shot(os.path.join(tmp, 'a.bmp'))
        before = region((SCREEN[0], SCREEN[1], before), (vx, vy + 20, 100, rows * 20))
        xdo('key', 'Down')
        s = wait_for(d.state, lambda v: v['page'] == 1)
        c.expect('Down past the last row scrolls one line', (s['page'], s['row']) == (1, rows - 1), s)
        after = d.shot(os.path.join(tmp, 'b.bmp'))
        c.expect('the offsets move on the screen', region((SCREEN[0], SCREEN[1], after), (vx, vy + 20, 100, rows * 20)) != before)
        xdo('key', 'Next')
        s = wait_for(d.state, lambda v: v['page'] == rows)
        c.expect('Page Down scrolls a page less one line', (s['page'], s['row']) == (rows, rows - 1), s)
        xdo('key', 'ctrl+End')
        s = wait_for(d.state, lambda v: v['page'] == lines - rows)
        c.expect('Ctrl+End shows the last line on the last row', (s['page'], s['row']) == (lines - rows, rows - 1), s)
        xdo('key', 'ctrl+Home')
        s = wait_for(d.state, lambda v: v['page'] == 0)
        c.expect('Ctrl+Home goes back to the first line', (s['page'], s['row']) == (0, 0), s)
        xdo('key', 'Next')
        s = wait_for(d.state, lambda v: v['row'] == rows - 1)
        c.expect('Page Down within the page moves to its last row', (s['page'], s['row']) == (0, rows - 1), s)
        xdo('key', 'Next')
        wait_for(d.state, lambda v: v['page'] > 0)
        for _ in range(rows - 1):
            xdo('key', 'Up')
        s = wait_for(d.state, lambda v: v['row'] == 0)
        page = s['page']
        xdo('key', 'Up')
        s = wait_for(d.state, lambda v: v['page'] == page - 1)
        c.expect('Up past the first row scrolls back one line', (s['page'], s['row']) == (page - 1, 0), (page, s))

        # 54 bytes a line through the view's menu and the input box.
        xdo('mousemove', vx + 200, vy + 100)
        xdo('click', 3)
        time.sleep(0.5)
        for key in ('Down', 'Down', 'Right', 'Down', 'Down', 'Return'):
            xdo('key', key)
            time.sleep(0.1)
        box = wait_window('Largeur personnalis')
        c.expect('"Personnaliser..." asks for the width', box is not None)
        if not box:
            return
        xdo('key', 'ctrl+a')
        xdo('type', '54')
        xdo('key', 'Return')
        s = wait_for(d.state, lambda v: v['bytes'] == 54)
        c.expect('54 bytes a line', s['bytes'] == 54, s)
        time.sleep(0.5)
        g = d.geometry()
        wx, wy, ww, wh = g['window']
        sw, sh = g['screen']
        c.expect('the columns are wider than the screen', s['columns'] > sw, (s, sw))
        c.expect('the window stays within the work area', ww <= sw and wh <= sh, (g['window'], g['screen']))
        view = g['view']
        c.expect('the view scrolls sideways to the last column', s['hmax'] >= s['columns'], (s, view))
        win = wait_window('HexView - demo')
        c.expect('the window is named by its caption', win is not None)
        if win:
            xdo('windowsize', win[1][4], 700, wh)
            g2 = wait_for(d.geometry, lambda v: v['window'][2] < ww)
            c.expect('the window can be narrowed', g2['window'][2] <= 720, g2['window'])
            s = d.state()
            c.expect('the narrowed view still reaches the last column', s['hmax'] >= s['columns'], s)
    finally:
        d.quit()


def main():
    build, _ = args()
    return run_under_xvfb(__file__, SCREEN, (), lambda fbdir, tmp, c: scenario(build, tmp, c))


if __name__ == '__main__':
    sys.exit(main())
