"""The "97" components with real input: pellin_demo runs under Xvfb and xdotool clicks and hovers
as a user would. Checked on screenshots and on the events the demo reports: the bit button draws
its standard-icon glyph and its pressed face while held, and clicks; a hovered tool button gets
its raised frame and clicks; the drop-down arrow opens its owner-drawn menu (icon-column gradient)
with the arrow part sunken until the menu closes; the menu bar opens its owner-drawn menu, the
active form hears 2301 and 2302 around the menu loop, and a menu item runs its click."""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'support'))
from gfx_common import args
from xvfb_common import Demo, click, run_under_xvfb, xdo

SCREEN = (800, 600)
FACE = (212, 208, 200)
SHADOW = (128, 128, 128)
ICON_COLUMN = (248, 240, 255)


class PellinDemo(Demo):
    EVENTS = ('click', 'menu', 'toolclick', 'loop')

    def geom(self):
        g = {}
        for line in self.ask('geom'):
            parts = line.split()
            key = parts[0] + (parts[1] if parts[0] == 'tool' else '')
            g[key] = tuple(map(int, parts[-4:]))
        return g

    def popup(self):
        time.sleep(0.3)
        return Demo.popup(self)

    def shot(self, tmp, name):
        time.sleep(0.3)
        return Demo.shot(self, os.path.join(tmp, name + '.bmp'))

    def take_events(self):
        time.sleep(0.3)
        self.ask('geom')
        e, self.events = self.events, []
        return e


def scenario(exe, tmp, c):
    d = PellinDemo(exe)
    try:
        g = d.geom()
        ox, oy, ow, oh = g['ok']
        # The bit button: glyph drawn, pressed face while held, a click.
        xdo('mousemove', ox + ow - 5, oy + oh // 2)
        up = d.shot(tmp, 'ok_up')
        glyph = [up(x, y) for x in range(ox, ox + ow) for y in range(oy + 4, oy + oh - 4)]
        c.expect('the glyph is drawn', sum(1 for p in glyph if p != FACE and p != (0, 0, 0)) > 30)
        xdo('mousedown', 1)
        down = d.shot(tmp, 'ok_down')
        c.expect('pressed face differs', down(ox + 1, oy + 1) != up(ox + 1, oy + 1), (down(ox + 1, oy + 1), up(ox + 1, oy + 1)))
        xdo('mouseup', 1)
        c.expect('bit button clicks', 'click ok' in d.take_events())

        # A hovered tool button is raised, and clicks.
        tx, ty, tw, th = g['tool1']
        xdo('mousemove', tx + tw // 2, ty + th // 2)
        hot = d.shot(tmp, 'tool_hot')
        c.expect('hot frame (shadow at the bottom right)', hot(tx + tw - 1, ty + th - 1) == SHADOW, hot(tx + tw - 1, ty + th - 1))
        xdo('click', 1)
        c.expect('tool button clicks', 'toolclick 1' in d.take_events())

        # The drop-down arrow opens the menu; the arrow part is sunken meanwhile.
        dx, dy, dw, dh = g['tool2']
        arrow_left = dx + 23 + 1  # ButtonWidth + 1 past the button's left edge
        click(dx + dw - 5, dy + dh // 2)
        p = d.popup()
        c.expect('drop-down menu open', p is not None, p)
        if p:
            shot = d.shot(tmp, 'dropdown')
            c.expect('arrow part sunken', shot(arrow_left, dy) == SHADOW, shot(arrow_left, dy))
            px, py, pw, ph = p
            column = [shot(x, py + ph // 4) for x in range(px, px + 6)]
            c.expect('icon column starts at $00FFF0F8', ICON_COLUMN in column, column)
            xdo('key', 'Escape')
            c.expect('menu closed', d.popup() is None)
            xdo('mousemove', 5, 590)
            after = d.shot(tmp, 'dropdown_closed')
            c.expect('arrow part normal again', after(arrow_left, dy) != SHADOW, after(arrow_left, dy))
        d.take_events()

        # The menu bar: owner-drawn bar item, the loop messages, a click on an item.
        bx, by, bw, bh = g['bar']
        click(bx + bw // 2, by + bh // 2)
        p = d.popup()
        c.expect('bar menu open', p is not None, p)
        if p:
            shot = d.shot(tmp, 'bar_menu')
            mid = shot(bx + bw // 2, by + 2)
            c.expect('bar item drawn selected (darker menu colour)', sum(mid) < sum(FACE) and mid != (0, 0, 0), mid)
            px, py, pw, ph = p
            column = [shot(x, py + 10) for x in range(px, px + 6)]
            c.expect('popup icon column', ICON_COLUMN in column, column)
            click(px + 60, py + 15)
        ev = d.take_events()
        c.expect('menu item clicked', 'menu &Open' in ev, ev)
        c.expect('2301 then 2302', 'loop 2301' in ev and 'loop 2302' in ev and ev.index('loop 2301') < ev.index('loop 2302'), ev)
    finally:
        d.quit()


def main():
    build, _ = args()
    exe = os.path.join(build, 'tools', 'pellin_demo')
    return run_under_xvfb(__file__, SCREEN, (), lambda fbdir, tmp, c: scenario(exe, tmp, c))


if __name__ == '__main__':
    sys.exit(main())
