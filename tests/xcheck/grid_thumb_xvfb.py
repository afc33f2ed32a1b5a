#!/usr/bin/env python3
"""The real `vantrel` under Xvfb, driven with xdotool: on a log made by make_errlog, the event
grid's vertical thumb is dragged down (the list scrolls), then an entry class with few events is
picked in its filter box (the list then fits and its scroll bar goes), then File > Exit. The
program must end with status 0 and its error log must hold no "EXC" line: a bar that the drag
left listed twice was drawn after it was freed, and freed again with the window."""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'support'))
from gfx_common import args  # noqa: E402
from xvfb_common import (click, exc_lines, exit_by_file_menu, read_xwd, region, run_under_xvfb, settle, stop,  # noqa: E402
                         wait_for, wait_window, write_png, xdo)

SCREEN = (1500, 900)
BAR = 17  # the scroll bar's width at 96 pixels per inch
ROW = 17  # a row of a filter box's list
PANEL = 58  # the filter panel below the menu bar
STATUS = 19  # the status bar
CLASS_BOX = (436, 31)  # the entry class's filter box in the panel


def sqlite_rows(db, sql):
    out = subprocess.run(['sqlite3', '-readonly', '-separator', '\t', db, sql], check=True, capture_output=True,
                         text=True).stdout
    return [line.split('\t') for line in out.splitlines()]


def scenario(build, fbdir, tmp, c):
    log = os.path.join(tmp, 'thumb.errlog')
    subprocess.run([os.path.join(build, 'tools', 'make_errlog'), '--events', '3000', '--seed', '6', '--compress', '6',
                    log], check=True, capture_output=True)
    env = dict(os.environ, QT_QPA_PLATFORM='xcb', TMPDIR=tmp, XDG_DATA_HOME=os.path.join(tmp, 'data'),
               XDG_CONFIG_HOME=os.path.join(tmp, 'config'))
    p = subprocess.Popen([os.path.abspath(os.path.join(build, 'app', 'vantrel')), log], cwd=tmp, env=env,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        main = wait_window('Analyzer - thumb.errlog', timeout=60)
        c.expect('the main window lists the log', main is not None)
        if not main:
            return
        settle(p.pid, limit=60.0)
        mx, my, mw, mh, _ = main[1]
        menu = mh - 599
        grid_top, grid_bottom = my + menu + PANEL, my + mh - STATUS
        bar_x = mx + mw - BAR // 2 - 1
        screen = os.path.join(fbdir, 'Xvfb_screen0')

        def shot():
            return read_xwd(screen)

        def bar_column():
            return region(shot(), (bar_x, grid_top + 3 * BAR, 1, grid_bottom - grid_top - 6 * BAR))

        def rows():
            return region(shot(), (mx + 200, grid_top + 30, 400, 200))

        before_rows = rows()
        with_bar = bar_column()

        # The thumb (at the top of the track, just below the up arrow) dragged down by 200 pixels.
        thumb_y = grid_top + BAR + 6
        xdo('mousemove', bar_x, thumb_y)
        xdo('mousedown', 1)
        for dy in range(10, 201, 10):
            xdo('mousemove', bar_x, thumb_y + dy)
            time.sleep(0.05)
        time.sleep(0.3)
        xdo('mouseup', 1)
        c.expect('the thumb drag scrolled the list', wait_for(rows, lambda r: r != before_rows) != before_rows)
        c.expect('the program runs after the drag', p.poll() is None, p.returncode)

        # The entry class with the fewest events among the first rows of its box's list.
        db = os.path.join(tmp, 'thumb.sql3')
        counts = sqlite_rows(db, "select ifnull(entry_class, ''), count(*) from log group by entry_class "
                                 "order by entry_class")[:15]
        index, (name, count) = min(enumerate(counts, 1), key=lambda e: int(e[1][1]))
        c.expect('an entry class with few enough events to fit', int(count) < 20, (name, count))
        bx, by = mx + CLASS_BOX[0], my + menu + CLASS_BOX[1]
        click(bx + 40, by + 10)
        # The open list's black frame below the box.
        wait_for(lambda: shot()[2](bx, by + 21 + 50), lambda px: px == (0, 0, 0))
        click(bx + 30, by + 21 + 2 + index * ROW + 8)
        gone = wait_for(bar_column, lambda col: col != with_bar or p.poll() is not None, timeout=20)
        c.expect('the program runs after the filter', p.poll() is None, p.returncode)
        write_png(os.path.join(build, 'xcheck-tmp', 'grid_thumb_filtered.png'), shot())
        c.expect('the filter left a list without its scroll bar', gone != with_bar)

        status = exit_by_file_menu(p, main[1])
        c.expect('File > Exit ends the program with status 0', status == 0, status)
    finally:
        stop(p)
    logs, exc = exc_lines(tmp)
    c.expect('the program kept its error log', len(logs) == 1, logs)
    c.expect('the error log holds no EXC line', not exc, exc[:3])


def main():
    build, _ = args()
    return run_under_xvfb(__file__, SCREEN, ('sqlite3',), lambda fbdir, tmp, c: scenario(build, fbdir, tmp, c))


if __name__ == '__main__':
    sys.exit(main())
