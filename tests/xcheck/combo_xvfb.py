"""The fast combo box's drop-down with real input: combo_demo runs under Xvfb and xdotool clicks,
moves and types as a user would. Checked: a click opens the list below the box (seen on a
screenshot); the release of that click neither selects nor closes; hovering moves only the list's
selection; a click on a row selects it, closes the list, gives one change and keeps the focus; a
click on the open box, on the other box, on the second window or, after a thumb drag, on the bare
screen only closes the list; Space, Down and Escape; near the bottom of the screen the list opens
above the box."""
import os
import re
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'support'))
from gfx_common import args
from xvfb_common import Demo, click, run_under_xvfb, wait_for, xdo

SCREEN = (800, 600)
ROW = 17  # 13-pixel rows plus the 4-pixel pad at 96 pixels per inch
BARE_SCREEN = (700, 550)  # no window of the demo there


class ComboDemo(Demo):
    EVENTS = ('change', 'dropdown', 'canceldropdown', 'enter', 'exit')

    def geom(self):
        g = {}
        for line in self.ask('geom'):
            parts = line.split()
            key = parts[0] + (parts[1] if parts[0] == 'box' else '')
            g[key] = tuple(map(int, parts[-4:]))
        return g

    def state(self, box, until=None, timeout=5.0):
        """The box's state; with `until`, asked again until until(state) holds or the time-out
        passes."""
        if until is None:
            return self.state_now(box)
        return wait_for(lambda: self.state_now(box), until, timeout)

    def state_now(self, box):
        for line in self.ask('state'):
            m = re.match(r'state (\d) index=(-?\d+) dropped=(\d) focus=(\d) list=(\S+) top=(\S+) form=(.*)', line)
            if m and int(m.group(1)) == box:
                form = None if m.group(7) == '-' else tuple(map(int, m.group(7).split()))
                return dict(index=int(m.group(2)), dropped=m.group(3) == '1', focus=m.group(4) == '1',
                            list=None if m.group(5) == '-' else int(m.group(5)),
                            top=None if m.group(6) == '-' else int(m.group(6)), form=form)
        raise RuntimeError('no state')

    def take_events(self):
        self.ask('state')
        e, self.events = self.events, []
        return e


def scenario(exe, tmp, c):
    d = ComboDemo(exe)
    try:
        g = d.geom()
        bx, by, bw, bh = g['box1']
        b2 = g['box2']
        ox, oy, ow, oh = g['other']
        d.take_events()

        # A click opens the list below the box; its release neither selects nor closes.
        click(bx + 40, by + 10)
        s = d.state(1, lambda s: s['dropped'])
        time.sleep(0.3)  # the release has arrived: it must have changed nothing
        s = d.state(1)
        c.expect('click opens', s['dropped'], s)
        c.expect('opens below the box', s['form'] == (bx, by + bh, bw, 16 * ROW + 4), s)
        c.expect('the release selects nothing', s['index'] == 0 and s['list'] == 0, s)
        px = d.shot(os.path.join(tmp, 'open.bmp'))
        fx, fy, fw, fh = s['form']
        c.expect('frame of the list', px(fx, fy + 50) == (0, 0, 0), px(fx, fy + 50))
        c.expect('the selected row highlighted', px(fx + fw // 2, fy + 2 + ROW // 2) == (10, 36, 106), px(fx + fw // 2, fy + 2 + ROW // 2))
        c.expect('other rows in the window colour', px(fx + 5, fy + 2 + 3 * ROW + 1) == (255, 255, 255), px(fx + 5, fy + 2 + 3 * ROW + 1))
        c.expect('no change yet', not [e for e in d.take_events() if e.startswith('change')])

        # Hovering moves only the list.
        xdo('mousemove', fx + 30, fy + 2 + 5 * ROW + 8)
        s = d.state(1, lambda s: s['list'] == 5)
        c.expect('hover moves the list', s['list'] == 5 and s['index'] == 0 and s['dropped'], s)

        # The wheel over the list scrolls it 6 rows a notch; over the box it steps the selection.
        xdo('click', 5)
        s = d.state(1, lambda s: s['top'] == 6)
        c.expect('wheel over the list scrolls', s['top'] == 6 and s['dropped'] and s['index'] == 0, s)
        xdo('click', 4)
        s = d.state(1, lambda s: s['top'] == 0)
        c.expect('and back', s['top'] == 0, s)

        # A press on the scroll bar's track pages; its release neither validates nor closes.
        click(fx + fw - 6, fy + fh - 30)
        s = d.state(1, lambda s: s['top'] == 16)
        c.expect('track pages down', s['top'] == 16 and s['dropped'] and s['index'] == 0, s)
        # Dragging the thumb scrolls and leaves the list open.
        xdo('mousemove', fx + fw - 6, fy + 2 + 17 + 45)
        xdo('mousedown', 1)
        xdo('mousemove', fx + fw - 6, fy + 2 + 17 + 95)
        xdo('mouseup', 1)
        s = d.state(1, lambda s: s['top'] is not None and s['top'] > 16)
        c.expect('thumb drag scrolls', s['dropped'] and s['top'] > 16 and s['index'] == 0, s)
        xdo('key', 'Home')
        s = d.state(1, lambda s: s['top'] == 0)
        c.expect('Home in the open list', s['top'] == 0 and s['list'] == 0, s)
        xdo('mousemove', bx + 40, by + 10)
        xdo('click', 5)
        s = d.state(1, lambda s: s['index'] == 1)
        c.expect('wheel over the box steps the selection', s['index'] == 1 and s['list'] == 1 and s['dropped'], s)
        xdo('click', 4)
        s = d.state(1, lambda s: s['index'] == 0)
        c.expect('and back', s['index'] == 0, s)
        # After the thumb drag a press outside every window of the program still closes the list:
        # the popup keeps the pointer grab that the drag's release gave up.
        click(*BARE_SCREEN)
        s = d.state(1, lambda s: not s['dropped'])
        c.expect('a press on the bare screen after a thumb drag closes', not s['dropped'] and s['index'] == 0, s)
        click(bx + 40, by + 10)
        c.expect('opens again after the bare screen', d.state(1, lambda s: s['dropped'])['dropped'])
        d.take_events()

        # A click on a row selects it, closes, one change, focus kept.
        click(fx + 30, fy + 2 + 7 * ROW + 8)
        s = d.state(1, lambda s: not s['dropped'])
        c.expect('row click closes', not s['dropped'], s)
        c.expect('row click selects', s['index'] == 7, s)
        c.expect('focus kept', s['focus'], s)
        ev = d.take_events()
        c.expect('one change', [e for e in ev if e.startswith('change')] == ['change 1 7'], ev)
        c.expect('no focus change', not [e for e in ev if e.startswith('exit')], ev)

        # A click on the open box closes it without reopening.
        click(bx + 40, by + 10)
        c.expect('reopens', d.state(1, lambda s: s['dropped'])['dropped'])
        click(bx + 40, by + 10)
        s = d.state(1, lambda s: not s['dropped'])
        c.expect('click on the open box closes', not s['dropped'], s)
        time.sleep(0.3)
        c.expect('and does not reopen', not d.state(1)['dropped'])

        # A click on the other box only closes this list.
        click(bx + bw - 8, by + 10)  # on the button this time
        c.expect('button opens', d.state(1, lambda s: s['dropped'])['dropped'])
        click(b2[0] + 40, b2[1] + 10)
        s1 = d.state(1, lambda s: not s['dropped'])
        time.sleep(0.3)
        s2 = d.state(2)
        c.expect('click on the other box closes', not s1['dropped'], s1)
        c.expect('and opens nothing', not s2['dropped'], s2)

        # A click on the second window only closes.
        click(bx + 40, by + 10)
        c.expect('opens again', d.state(1, lambda s: s['dropped'])['dropped'])
        click(ox + 20, oy + 20)
        s = d.state(1, lambda s: not s['dropped'])
        c.expect('click on another window closes', not s['dropped'], s)
        c.expect('index unchanged', s['index'] == 7, s)
        d.take_events()

        # Keys: Space opens, Down moves (the list follows), Escape closes.
        click(bx + 40, by + 10)  # opens; the focus is the box's
        d.state(1, lambda s: s['dropped'])
        click(bx + 40, by + 10)  # closes
        d.state(1, lambda s: not s['dropped'])
        xdo('key', 'space')
        s = d.state(1, lambda s: s['dropped'])
        c.expect('Space opens', s['dropped'], s)
        xdo('key', 'Down')
        s = d.state(1, lambda s: s['index'] == 8)
        c.expect('Down moves', s['index'] == 8 and s['list'] == 8, s)
        xdo('key', 'Escape')
        s = d.state(1, lambda s: not s['dropped'])
        c.expect('Escape closes', not s['dropped'] and s['index'] == 8, s)
        ev = d.take_events()
        c.expect('one change for Down', [e for e in ev if e.startswith('change')] == ['change 1 8'], ev)
    finally:
        d.quit()

    # Near the bottom of the screen the list opens above the box.
    d = ComboDemo(exe, ['--low'])
    try:
        g = d.geom()
        bx, by, bw, bh = g['box1']
        click(bx + 40, by + 10)
        s = d.state(1, lambda s: s['dropped'])
        c.expect('opens near the bottom', s['dropped'], s)
        c.expect('above the box', s['form'] == (bx, by - (16 * ROW + 4), bw, 16 * ROW + 4), s)
        xdo('key', 'Escape')
    finally:
        d.quit()


def main():
    build, _ = args()
    exe = os.path.join(build, 'tools', 'combo_demo')
    return run_under_xvfb(__file__, SCREEN, (), lambda fbdir, tmp, c: scenario(exe, tmp, c))


if __name__ == '__main__':
    sys.exit(main())
