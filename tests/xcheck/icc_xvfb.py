"""The interactive custom control with real input: icc_demo runs under Xvfb and xdotool clicks,
holds and drags as a user would. Checked: a real double click on an area gives AreaClick,
AreaDblClick, AreaClick; holding the bar's lower arrow for one second steps it about eleven times
(one step at once, then every 50 ms after 500 ms); a right click on the bar opens its menu, whose
"Page suivante" moves one page; dragging the thumb past the end of the bar ends at Max - PageSize."""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'support'))
from gfx_common import args  # noqa: E402
from xvfb_common import Demo, run_under_xvfb, wait_for, xdo  # noqa: E402


class IccDemo(Demo):
    EVENTS = ('click', 'dblclick')

    def position(self):
        for line in self.ask('state'):
            if line.startswith('state'):
                return int(line.split()[1].split('=')[1])
        raise RuntimeError('no state')


def scenario(exe, c):
    d = IccDemo(exe)
    try:
        g = d.geom()
        tx, ty, tw, th = g['target']
        bx, by, bw, bh = g['bar']
        cx = bx + bw // 2

        # A real double click on the target area.
        xdo('mousemove', tx + tw // 2, ty + th // 2)
        xdo('click', '--repeat', 2, '--delay', 60, 1)
        wait_for(lambda: (d.ask('state'), list(d.events))[1], lambda e: len(e) >= 3, 3.0)
        c.expect('double click sequence', d.events == ['click', 'dblclick', 'click'], d.events)

        # Hold the lower arrow for one second.
        xdo('mousemove', cx, by + bh - 8)
        xdo('mousedown', 1)
        time.sleep(1.0)
        xdo('mouseup', 1)
        held = wait_for(d.position, lambda p: p > 0, 2.0)
        # About eleven steps in one second; a loaded machine may fire the repeat timer late (fewer
        # steps), never early.
        c.expect('the arrow repeats while held, about eleven steps in one second', 3 <= held <= 14, held)

        # The bar's menu: right click on the track, then "Page suivante" (the fifth item).
        xdo('mousemove', cx, by + bh // 2)
        xdo('click', 3)
        time.sleep(0.5)
        for _ in range(5):
            xdo('key', 'Down')
        xdo('key', 'Return')
        paged = wait_for(d.position, lambda p: p != held, 3.0)
        c.expect('"Page suivante" moves one page', paged == min(held + 10, 90), (held, paged))

        # Drag the thumb past the end of the bar: it stops at Max - PageSize.
        xdo('key', 'Escape')
        range_ = bh - 2 * bw
        thumb = bw + (range_ - 16) * paged // 90 + 8  # near the thumb's middle
        xdo('mousemove', cx, by + thumb)
        xdo('mousedown', 1)
        for step in range(1, 11):
            xdo('mousemove', cx, by + thumb + step * 40)
        xdo('mouseup', 1)
        end = wait_for(d.position, lambda p: p == 90, 3.0)
        c.expect('thumb drag ends at Max - PageSize', end == 90, end)
    finally:
        d.quit()


def main():
    build, _ = args()
    exe = os.path.join(build, 'tools', 'icc_demo')
    return run_under_xvfb(__file__, (640, 480), (), lambda fbdir, tmp, c: scenario(exe, c))


if __name__ == '__main__':
    sys.exit(main())
