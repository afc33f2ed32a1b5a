#!/usr/bin/env python3
"""The log-entry window, the text editor, the hex viewer and the hex imager in the real program
under Xvfb, driven with xdotool as a user would: a double click on an event of the main window's
list opens "Log entry <rowid>"; its "View" button over the summary opens "Editeur de Texte -
Summary of <rowid>", which "Annuler" closes; a double click on its attachment opens "HexView - 2.9
kB" while the log entry stays up (modal to the main window only); Ctrl+G in that viewer opens
"Atteindre..." and "$100" pages it; the view's menu opens the imager, the wheel over the viewer
moves both. Checked on the window titles and sizes and on screenshots (the X server's frame buffer
file): the viewer shows its blue hex text, the page changes after "Atteindre..." and after the
wheel, and the imager draws grey levels of the bytes (every event carries the same 3,000 random
bytes) and redraws when the page moves."""
import os
import random
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'support'))
from gfx_common import args
from xvfb_common import open_event, read_xwd, region, run_under_xvfb, start_analyzer, stop, wait_window, write_png, xdo

SCREEN = (1400, 900)


def scenario(build, fbdir, tmp, c):
    log = os.path.join(tmp, 'log.sql3')
    subprocess.run([os.path.join(build, 'tools', 'make_errlog'), '--events', '40', '--seed', '3', '--version', '1.2', log],
                   check=True, capture_output=True)
    rng = random.Random(29)
    data = bytes(rng.randrange(256) for _ in range(3000))
    subprocess.run(['sqlite3', log, "delete from LOG_ATTACH; insert into LOG_ATTACH (LOG_ROWID, NAME, DATA) "
                    "select ROWID, 'all.bin', x'%s' from LOG;" % data.hex()], check=True)
    shot_file = os.path.join(fbdir, 'Xvfb_screen0')
    program, main = start_analyzer(build, tmp, log)
    try:
        c.expect('main window', main is not None)
        if not main:
            return
        # The second event of the list.
        entry = open_event(main[1])
        c.expect('log-entry window opens on a double click', entry is not None)
        if not entry:
            return
        title, (ex, ey, ew, eh, _) = entry
        c.expect('log-entry size', (ew, eh) == (929, 497), (ew, eh))
        c.expect('log-entry title names a row id', title[len('Log entry '):].isdigit(), title)
        # "View" over the summary opens the text editor on it; "Annuler" closes it.
        xdo('mousemove', ex + 460 - 35, ey + 116 + 11)
        xdo('click', 1)
        editor = wait_window('Editeur de Texte - Summary of ' + title[len('Log entry '):])
        c.expect('"View" opens the text editor on the summary', editor is not None)
        if editor:
            edx, edy, edw, _, _ = editor[1]
            xdo('mousemove', edx + edw - 4 - 45, edy + 15)
            xdo('click', 1)
            c.expect('"Annuler" closes the editor', wait_window('Editeur de Texte', present=False) is None)
        # The first attachment line: the list's top left (8, 360), header 18, row 18.
        xdo('mousemove', ex + 108, ey + 360 + 18 + 9)
        xdo('click', '--repeat', 2, '--delay', 80, 1)
        view = wait_window('HexView - ')
        c.expect('hex viewer opens on the attachment', view is not None)
        if not view:
            return
        c.expect('hex viewer title', view[0] == 'HexView - 2.9 kB', view[0])
        c.expect('the log entry stays open', wait_window('Log entry ') is not None)
        vx, vy, vw, vh, vid = view[1]
        xdo('windowmove', vid, 0, 0)
        time.sleep(0.5)
        vx, vy = 0, 0
        grid = (vx, vy + 22, vw - 22, vh - 30)
        shot1 = region(read_xwd(shot_file), grid)
        blue = sum(1 for p in shot1 if p[2] > 60 and p[0] < 60 and p[1] < 60)
        c.expect('the viewer shows blue hex text', blue > 500, blue)

        # Ctrl+G in the viewer while the log entry is up: the viewer takes input.
        xdo('mousemove', vx + 200, vy + 100)
        xdo('click', 1)
        xdo('key', 'ctrl+g')
        goto = wait_window('Atteindre...')
        c.expect('Ctrl+G opens "Atteindre..." while the log entry is open', goto is not None)
        if goto:
            xdo('type', '$100')
            xdo('key', 'Return')
            c.expect('"Atteindre..." closes', wait_window('Atteindre...', present=False) is None)
        time.sleep(0.5)
        shot2 = region(read_xwd(shot_file), grid)
        c.expect('"$100" moves the page', shot2 != shot1)

        # The view's menu: the fourth item is "HexImager...".
        xdo('mousemove', vx + 200, vy + 100)
        xdo('click', 3)
        time.sleep(0.5)
        for _ in range(4):
            xdo('key', 'Down')
        xdo('key', 'Return')
        imager = wait_window('HexImager')
        c.expect('the imager opens from the menu', imager is not None)
        if not imager:
            return
        ix, iy, iw, ih, iid = imager[1]
        c.expect('imager size', (iw, ih) == (668, 293), (iw, ih))
        xdo('windowmove', iid, SCREEN[0] - iw, SCREEN[1] - ih)
        time.sleep(0.5)
        ix, iy = SCREEN[0] - iw, SCREEN[1] - ih
        box = (ix, iy + 30, iw, ih - 30)
        shot3 = region(read_xwd(shot_file), box)
        greys = {p for p in shot3 if p[0] == p[1] == p[2] and p not in ((128, 128, 128), (255, 255, 255))}
        c.expect('the imager draws the bytes as grey levels', len(greys) > 50, len(greys))

        # The wheel over the viewer moves its page and the imager's start.
        xdo('mousemove', vx + 200, vy + 100)
        for _ in range(2):
            xdo('click', 5)
        time.sleep(0.6)
        whole = read_xwd(shot_file)
        c.expect('the wheel moves the page', region(whole, grid) != shot2)
        c.expect('the imager follows the page', region(whole, box) != shot3)
        write_png(os.path.join(build, 'xcheck-tmp', 'logentry_xvfb.png'), whole)
    finally:
        stop(program)


def main():
    build, _ = args()
    return run_under_xvfb(__file__, SCREEN, ('sqlite3',), lambda fbdir, tmp, c: scenario(build, fbdir, tmp, c))


if __name__ == '__main__':
    sys.exit(main())
