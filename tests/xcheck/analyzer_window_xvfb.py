#!/usr/bin/env python3
"""The main window's rough edges in real windows under Xvfb (analyzer_driver on a log made by
make_errlog): its filter panel at two sizes, a sort kept after a refill, a log with spare pages.

1. At QT_SCALE_FACTOR=1.5 on a screen of 1280 x 1024, the window made as large as the screen (Qt
   reads 853 logical pixels across): every control of the filter panel ("Restrict to ..." labels,
   the eight boxes, the summary edit, "ConsoleSQL...") lies inside the window, no two overlap, and
   the event list starts below the panel.
2. The same with the window 900 pixels wide at scale 1.
3. In that window a click on the "Client Name" header sorts the list; then a program is chosen in
   its box: the refilled list keeps the arrow and comes in client-name order (equal names newest
   first), the rows being those the sqlite3 tool selects.
4. A log whose database the sqlite3 tool grew by a chunk size (spare pages past the page count in
   its header, which the tool's integrity check finds sound) opens and lists its events.
A screenshot of the screen is taken after each step; with VT_XCHECK_SHOTS set to a folder, the PNG
files are also copied there."""
import json
import os
import select
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'support'))
from gfx_common import args  # noqa: E402
from xvfb_common import Demo, click, read_xwd, run_under_xvfb, wait_for, wait_window, write_png, xdo  # noqa: E402

SCREEN = (1280, 1024)
PANEL = ['Label971', 'Label972', 'Label973', 'Label974', 'CBClientIP', 'CBClientName', 'CBTSEClientName',
         'CBClientUser', 'CBProgUser', 'CBProgName', 'CBProgVersion', 'CBClass', 'EDSummary', 'BitBtn971']


class Analyzer(Demo):
    STRIP = False

    def geom_of(self, name):
        return tuple(map(int, self.ask('geom ' + name)[0].split()[1:]))

    def listed(self):
        for _ in range(600):
            state = self.ask('state')[0]
            if 'loaded=1 refresh=0' in state:
                return int(state.split('rows=')[1].split()[0])
            time.sleep(0.05)
        return -1


def start(build, log, **env):
    saved = dict(os.environ)
    os.environ.update(env)
    try:
        d = Analyzer(os.path.join(build, 'tools', 'analyzer_driver'), [log])
    finally:
        os.environ.clear()
        os.environ.update(saved)
    return d, wait_window('Analyzer - ')


def shot(fbdir, tmp, name):
    path = os.path.join(tmp, name + '.png')
    write_png(path, read_xwd(os.path.join(fbdir, 'Xvfb_screen0')))
    keep = os.environ.get('VT_XCHECK_SHOTS')
    if keep:
        os.makedirs(keep, exist_ok=True)
        shutil.copy(path, keep)


def check_panel(d, c, what):
    form = d.geom_of('Form')
    panel = d.geom_of('Panel1')
    rects = {name: d.geom_of(name) for name in PANEL}
    fx, fy, fw, fh = form
    for name, (x, y, w, h) in rects.items():
        c.expect('%s: %s within the window' % (what, name), fx <= x and x + w <= fx + fw and fy <= y and y + h <= fy + fh,
                 ((x, y, w, h), form))
        c.expect('%s: %s within the panel' % (what, name), y + h <= panel[1] + panel[3], ((x, y, w, h), panel))
    names = list(rects)
    for i, a in enumerate(names):
        for b in names[i + 1:]:
            (ax, ay, aw, ah), (bx, by, bw, bh) = rects[a], rects[b]
            c.expect('%s: %s and %s apart' % (what, a, b), ax + aw <= bx or bx + bw <= ax or ay + ah <= by or by + bh <= ay,
                     (rects[a], rects[b]))
    grid = d.geom_of('VGData')
    c.expect('%s: the list starts below the panel' % what, grid[1] >= panel[1] + panel[3], (grid, panel))


def resize(d, wid, w, h, logical_width):
    xdo('windowmove', wid, 0, 0)
    xdo('windowsize', wid, w, h)
    return wait_for(lambda: d.geom_of('Form')[2], lambda v: abs(v - logical_width) <= 2, timeout=10)


def scenario(build, fbdir, tmp, c):
    log = os.path.join(tmp, 'log.sql3')
    subprocess.run([os.path.join(build, 'tools', 'make_errlog'), '--events', '300', '--seed', '3', log],
                   check=True, capture_output=True)

    # 1. Scaled by 1.5, as large as the screen.
    d, main = start(build, log, QT_SCALE_FACTOR='1.5')
    try:
        c.expect('scaled window', main is not None)
        if main:
            width = resize(d, main[1][4], SCREEN[0], SCREEN[1], SCREEN[0] * 2 // 3)
            c.expect('scaled: the window spans the screen', abs(width - SCREEN[0] * 2 // 3) <= 2, width)
            time.sleep(0.5)
            shot(fbdir, tmp, 'panel-scale-1.5')
            check_panel(d, c, 'scale 1.5')
    finally:
        d.quit()

    # 2. and 3. At scale 1, 900 pixels wide.
    d, main = start(build, log)
    try:
        c.expect('window', main is not None)
        if not main:
            return
        width = resize(d, main[1][4], 900, 700, 900)
        c.expect('the window is 900 wide', width == 900, width)
        c.expect('listed', d.listed() > 0)
        time.sleep(0.5)
        shot(fbdir, tmp, 'panel-900')
        check_panel(d, c, '900 wide')

        gx, gy, _, _ = d.geom_of('VGData')
        click(gx + 120 + 110 + 60, gy + 10)  # the "Client Name" header: after Time (120) and Client IP (110)
        sorted_ = wait_for(lambda: d.ask('sorted')[0], lambda v: v == 'sorted 2 up')
        c.expect('the header click sorts on Client Name', sorted_ == 'sorted 2 up', sorted_)
        boxes = {json.loads(line[4:])['name']: json.loads(line[4:]) for line in d.ask('boxes')}
        program = boxes['CBProgName']['items'][1]
        c.expect('a program chosen', d.ask('choose CBProgName ' + program)[0] == 'chosen 1')
        n = d.listed()
        time.sleep(0.3)
        shot(fbdir, tmp, 'sorted-after-filter')
        c.expect('the arrow stays after the refill', d.ask('sorted')[0] == 'sorted 2 up', d.ask('sorted'))
        rows = [json.loads(line[4:]) for line in d.ask('rows %d' % n)]
        names = [r[3].casefold() for r in rows]
        c.expect('the refill comes in client-name order', names == sorted(names), names[:20])
        newest_first = all(a[1] >= b[1] for a, b in zip(rows, rows[1:]) if a[3].casefold() == b[3].casefold())
        c.expect('equal names newest first', newest_first)
        tool = subprocess.run(['sqlite3', '-readonly', log, "select rowid from log where prog_name = '%s'" %
                               program.replace("'", "''")], check=True, capture_output=True, text=True).stdout.split()
        c.expect('the rows the tool selects', sorted(r[0] for r in rows) == sorted(map(int, tool)), (len(rows), len(tool)))

        # 4. Spare pages past the header's page count, as the engine leaves them with a chunk size.
        grown = os.path.join(tmp, 'grown.sql3')
        subprocess.run([os.path.join(build, 'tools', 'make_errlog'), '--events', '40', '--seed', '4', grown],
                       check=True, capture_output=True)
        subprocess.run(['sqlite3', grown, '.filectrl chunk_size 1048576', 'create table spare(x); drop table spare;'],
                       check=True, capture_output=True)
        data = open(grown, 'rb').read()
        counted = int.from_bytes(data[28:32], 'big') * int.from_bytes(data[16:18], 'big')
        c.expect('the tool left spare pages', len(data) > counted and data[24:28] == data[92:96], (len(data), counted))
        sound = subprocess.run(['sqlite3', grown, 'pragma integrity_check'], capture_output=True, text=True).stdout.strip()
        c.expect('the tool finds it sound', sound == 'ok', sound)
        spare = os.path.join(tmp, 'spare.errlog')
        with open(spare, 'wb') as f:
            f.write(b'RAW' + data)
        # A refused log would show the error box, which waits for the user: it is closed if it comes.
        d.p.stdin.write('open ' + spare + '\n')
        d.p.stdin.flush()
        deadline = time.time() + 60
        while time.time() < deadline and not select.select([d.p.stdout], [], [], 0.2)[0]:
            box = wait_window('Erreur', timeout=0) or wait_window('Error', timeout=0)
            if box:
                xdo('windowactivate', '--sync', box[1][4], check=False)
                xdo('key', 'Escape')
                break
        answer = d.read_until('end')
        c.expect('the log with spare pages opens', answer == ['opened 1'], answer)
        c.expect('and lists its events', d.listed() == 40)
    finally:
        d.quit()


def main():
    build, _ = args()
    return run_under_xvfb(__file__, SCREEN, ('sqlite3',), lambda fbdir, tmp, c: scenario(build, fbdir, tmp, c))


if __name__ == '__main__':
    sys.exit(main())
