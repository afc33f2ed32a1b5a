"""The tree view with real input: itv_demo runs under Xvfb and xdotool drags, resizes and edits
as a user would. Checked: dragging the third header button onto the left part of the second puts
that column before it; dragging the first column's grip 40 pixels right widens it by 40; F2 on a
row opens the caption editor, and the text typed there is the row's name after Enter, which
closes the editor; the screenshot shows the drawn view with the selected row highlighted."""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'support'))
from gfx_common import args  # noqa: E402
from xvfb_common import Demo, run_under_xvfb, wait_for, xdo  # noqa: E402


class ItvDemo(Demo):
    def geom(self):
        out = {}
        for line in self.ask('geom'):
            kind, index, *rect = line.split()
            out[(kind, int(index))] = tuple(map(int, rect))
        return out

    def state(self):
        return {line.split()[0]: line.split()[1:] for line in self.ask('state')}


def drag(x0, y0, x1, y1, steps=8):
    xdo('mousemove', x0, y0)
    xdo('mousedown', 1)
    for i in range(1, steps + 1):
        xdo('mousemove', x0 + (x1 - x0) * i // steps, y0 + (y1 - y0) * i // steps)
    time.sleep(0.1)
    xdo('mouseup', 1)


def scenario(exe, tmp, c):
    d = ItvDemo(exe)
    try:
        g = d.geom()
        # A click on a row first: the window and the view take the focus as under a window manager.
        rx, ry, rw, rh = g[('row', 0)]
        xdo('mousemove', rx + 30, ry + rh // 2)
        xdo('click', 1)

        # Header 3 ("Extra") dropped on the left part of header 2 ("Value"): Extra before Value.
        x2, y2, w2, h2 = g[('header', 2)]
        x1, _, w1, _ = g[('header', 1)]
        drag(x2 + w2 // 2, y2 + h2 // 2, x1 + w1 // 4, y2 + h2 // 2)
        ranks = wait_for(lambda: d.state()['ranks'], lambda r: r == ['1', '3', '2'], 3.0)
        c.expect('header 3 dragged before header 2', ranks == ['1', '3', '2'], ranks)

        # The first column's grip (its right edge) dragged 40 pixels right.
        x0, y0, w0, h0 = g[('header', 0)]
        drag(x0 + w0, y0 + h0 // 2, x0 + w0 + 40, y0 + h0 // 2)
        widths = wait_for(lambda: d.state()['widths'], lambda w: w[0] == '140', 3.0)
        c.expect('resized column 0 to 140', widths == ['140', '100', '100'], widths)

        # F2 on row 1 edits its caption; Enter commits and closes the editor.
        bx, by, bw, bh = g[('row', 1)]
        xdo('mousemove', bx + 30, by + bh // 2)
        xdo('click', 1)
        time.sleep(0.2)
        xdo('key', 'F2')
        editing = wait_for(lambda: d.state()['editing'], lambda e: e == ['1'], 3.0)
        c.expect('F2 opens the editor', editing == ['1'], editing)
        xdo('key', 'ctrl+a')
        xdo('type', 'delta')
        xdo('key', 'Return')
        st = wait_for(d.state, lambda s: s['names'] == ['alpha', 'delta', 'gamma'] and s['editing'] == ['0'], 3.0)
        c.expect('Enter stores the edited name', st['names'] == ['alpha', 'delta', 'gamma'], st['names'])
        c.expect('Enter closes the editor', st['editing'] == ['0'], st['editing'])

        # The screenshot: a drawn view, row 1 (selected) in a colour no other row shows.
        time.sleep(0.3)
        px = d.shot(os.path.join(tmp, 'itv.bmp'))
        colours = {px(x, y) for x in range(rx, rx + 300, 3) for y in range(y0, ry + 3 * rh, 2)}
        c.expect('the view is drawn', len(colours) >= 4, len(colours))

        def row_colours(r):
            x, y, _, h = g[('row', r)]
            return {px(xx, y + h // 2 + dy) for xx in range(x + 2, x + 138, 2) for dy in (-4, 0, 4)}
        selected = row_colours(1) - row_colours(0) - row_colours(2)
        c.expect('the selected row is highlighted', len(selected) > 0, (row_colours(0), row_colours(1)))
        # The header strip is drawn across the widened first column (no floating picture left over it).
        header = {px(x, y0 + h0 // 2) for x in range(x0 + 2, x0 + 138, 2)}
        c.expect('the header is drawn', len(header) >= 2, len(header))
    finally:
        d.quit()


def main():
    build, _ = args()
    exe = os.path.join(build, 'tools', 'itv_demo')
    return run_under_xvfb(__file__, (640, 480), (), lambda fbdir, tmp, c: scenario(exe, tmp, c))


if __name__ == '__main__':
    sys.exit(main())
