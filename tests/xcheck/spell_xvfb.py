"""The spell-checking edit with real input: spell_demo runs under Xvfb and xdotool right-clicks
a misspelt word as a user would. Checked on screenshots and on the edit's text: the word carries
the red dotted underline; the right click opens the spell-check menu (its suggestions first);
choosing the first suggestion replaces the whole word, and one undo brings the misspelt word
back."""
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'support'))
from gfx_common import args

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from combo_xvfb import Demo, xdo, read_bmp24, Checks  # noqa: E402

SCREEN = (800, 600)
RED = (255, 0, 0)


class SpellDemo(Demo):
    def read_until(self, word):
        lines = []
        while True:
            line = self.p.stdout.readline()
            if not line:
                raise RuntimeError('spell_demo ended')
            line = line.rstrip('\n')
            if line == word:
                return lines
            lines.append(line)

    def geom(self):
        return {line.split()[0]: tuple(map(int, line.split()[1:])) for line in self.ask('geom')}

    def text(self, until=None, timeout=5.0):
        deadline = time.time() + timeout
        while True:
            t = self.ask('text')[0][5:]
            if until is None or until(t) or time.time() > deadline:
                return t
            time.sleep(0.05)

    def popup(self, timeout=5.0):
        deadline = time.time() + timeout
        while True:
            parts = self.ask('popup')[0].split()
            if parts[1] != '-' or time.time() > deadline:
                return None if parts[1] == '-' else tuple(map(int, parts[1:]))
            time.sleep(0.05)

    def shot(self, tmp, name):
        time.sleep(0.3)
        path = os.path.join(tmp, name + '.bmp')
        self.ask('shot ' + path)
        return read_bmp24(path), path


def scenario(exe, tmp, c):
    d = SpellDemo(exe, [])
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
    if '--inner' not in sys.argv:
        if not shutil.which('xvfb-run') or not shutil.which('xdotool'):
            print('xvfb-run or xdotool missing')
            return 1
        cmd = ['xvfb-run', '-a', '-s', '-screen 0 %dx%dx24' % SCREEN, sys.executable, os.path.abspath(__file__)] + sys.argv[1:] + ['--inner']
        return subprocess.run(cmd, timeout=300).returncode
    c = Checks()
    with tempfile.TemporaryDirectory() as tmp:
        scenario(exe, tmp, c)
    print('%d passed, %d failed' % (c.count - c.failures, c.failures))
    return 1 if c.failures else 0


if __name__ == '__main__':
    sys.exit(main())
