"""The spell-checking edit with real input: spell_demo runs under Xvfb and xdotool right-clicks
a misspelt word as a user would. Checked on screenshots and on the edit's text: the word carries
the red dotted underline; the right click opens the spell-check menu (its suggestions first);
choosing the first suggestion replaces the whole word, and one undo brings the misspelt word
back."""
import os
import shutil
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'support'))
from gfx_common import args
from xvfb_common import Demo, run_under_xvfb, wait_for, xdo

SCREEN = (800, 600)
RED = (255, 0, 0)


class SpellDemo(Demo):
    STRIP = False  # "text" answers the edit's text as it stands

    def text(self, until=None, timeout=5.0):
        if until is None:
            return self.ask('text')[0][5:]
        return wait_for(lambda: self.ask('text')[0][5:], until, timeout)

    def popup(self, timeout=5.0):
        return wait_for(lambda: Demo.popup(self), lambda p: p is not None, timeout)

    def shot(self, tmp, name):
        time.sleep(0.3)
        path = os.path.join(tmp, name + '.bmp')
        return Demo.shot(self, path), path


def scenario(exe, tmp, c):
    d = SpellDemo(exe)
    try:
        g = d.geom()
        ex, ey, ew, eh = g['edit']
        wx, wy = g['word']
        px, _ = d.shot(tmp, 'marked')
        red = [(x, y) for x in range(ex, ex + ew) for y in range(ey, ey + eh) if px(x, y) == RED]
        c.expect('the misspelt word is underlined', len(red) > 6, len(red))
        c.expect('only under the misspelt word', all(abs(x - wx) < 30 for x, _ in red), red[:5])

        xdo('mousemove', wx, wy)
        xdo('click', 3)
        p = d.popup()
        c.expect('the right click opens the menu', p is not None, p)
        if p:
            shot, path = d.shot(tmp, 'spell_menu')
            if os.environ.get('VT_SHOT_DIR'):
                shutil.copy(path, os.path.join(os.environ['VT_SHOT_DIR'], 'spell_menu.bmp'))
            mx, my, mw, mh = p
            # The first item is the first suggestion, at the top of the menu.
            xdo('mousemove', mx + 60, my + 14)
            xdo('click', 1)
        t = d.text(lambda t: t != 'le helo ici')
        c.expect('the suggestion replaces the word', t == 'le hello ici', t)
        d.ask('undo')
        t = d.text()
        c.expect('one undo restores it', t == 'le helo ici', t)
    finally:
        d.quit()


def main():
    build, _ = args()
    exe = os.path.join(build, 'tools', 'spell_demo')
    return run_under_xvfb(__file__, SCREEN, (), lambda fbdir, tmp, c: scenario(exe, tmp, c))


if __name__ == '__main__':
    sys.exit(main())
