#!/usr/bin/env python3
"""The real `vantrel` under Xvfb as a user meets it, driven with xdotool. Started without a log in
a folder of two logs made by make_errlog and a text file: its title is its caption alone; the File
menu shows the icon of "Open Log..."; "Open Log..." opens the real file dialog on the folder, and
the list it shows holds the two logs and not the text file (End picks the last entry, typing "a"
the one that starts with it, Return opens it: the caption then names that log). Once the log is listed, the program
idles: over 10 s it uses less than 2 % of a core (utime + stime of /proc/PID/stat). Last,
"ConsoleSQL..." with no program for ".sql3" (an xdg-open that fails) shows an error box."""
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'support'))
from gfx_common import args  # noqa: E402
from xvfb_common import (click, cpu_seconds, read_xwd, region, run_under_xvfb, settle, stop, wait_window,  # noqa: E402
                         write_png, xdo)

SCREEN = (1500, 900)


def open_from_dialog(c, main, key, expected):
    mx, my, _, _, _ = main[1]
    click(mx + 15, my + 10)  # "File"
    time.sleep(0.4)
    xdo('key', 'Down')
    xdo('key', 'Return')  # "Open Log..."
    dialog = wait_window('Ouvrir')  # its title, through the translation layer (French source texts)
    c.expect('"Open Log..." shows the file dialog', dialog is not None)
    if not dialog:
        return None
    time.sleep(1.0)  # the folder is read in the background
    xdo('key', 'shift+Tab')  # from the file name to the list
    xdo('type' if len(key) == 1 else 'key', key)
    time.sleep(0.3)
    xdo('key', 'Return')
    c.expect('the dialog closes', wait_window('Ouvrir', present=False) is None)
    return wait_window('Analyzer - ' + expected)


def scenario(build, fbdir, tmp, c):
    logs = os.path.join(tmp, 'logs')
    os.makedirs(logs)
    for name, seed in (('alpha.errlog', 4), ('beta.errlog', 5)):
        subprocess.run([os.path.join(build, 'tools', 'make_errlog'), '--events', '3000', '--seed', str(seed),
                        '--compress', '6', os.path.join(logs, name)], check=True, capture_output=True)
    with open(os.path.join(logs, 'zeta.txt'), 'w') as f:
        f.write('not a log\n')
    # An xdg-open that finds no program, as on a desktop where nothing opens ".sql3" files.
    fakebin = os.path.join(tmp, 'bin')
    os.makedirs(fakebin)
    with open(os.path.join(fakebin, 'xdg-open'), 'w') as f:
        f.write('#!/bin/sh\necho "xdg-open: no method available for opening \'$1\'" >&2\nexit 3\n')
    os.chmod(os.path.join(fakebin, 'xdg-open'), 0o755)
    env = dict(os.environ, QT_QPA_PLATFORM='xcb', TMPDIR=tmp, XDG_DATA_HOME=os.path.join(tmp, 'data'),
               XDG_CONFIG_HOME=os.path.join(tmp, 'config'), PATH=fakebin + os.pathsep + os.environ.get('PATH', ''))
    p = subprocess.Popen([os.path.abspath(os.path.join(build, 'app', 'vantrel'))], cwd=logs, env=env, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    try:
        main = wait_window('Analyzer', timeout=60)
        c.expect('the main window', main is not None)
        if not main:
            return
        c.expect('its title is its caption alone', main[0] == 'Analyzer', main[0])
        time.sleep(0.5)

        # The File menu: the first item's icon column holds the open icon (coloured pixels, where
        # the column's gradient alone is pale).
        mx, my, _, _, _ = main[1]
        click(mx + 15, my + 10)
        time.sleep(0.6)
        full = read_xwd(os.path.join(fbdir, 'Xvfb_screen0'))
        write_png(os.path.join(build, 'xcheck-tmp', 'analyzer_desktop_menu.png'), full)
        bar = 20
        icon = region(full, (mx + 3, my + bar + 2, 16, 27))
        coloured = sum(1 for px in icon if max(px) - min(px) > 60 or max(px) < 100)
        c.expect('"Open Log..." shows its icon', coloured > 20, coloured)
        xdo('key', 'Escape')
        xdo('key', 'Escape')
        time.sleep(0.3)

        shown = open_from_dialog(c, main, 'End', 'beta.errlog')
        c.expect('the dialog lists the logs, the last one last (not the text file)', shown is not None)
        shown = open_from_dialog(c, main, 'a', 'alpha.errlog')
        c.expect('the dialog lists the first log first', shown is not None)
        if not shown:
            return
        c.expect('the title names the log and nothing more', shown[0] == 'Analyzer - alpha.errlog', shown[0])

        # Idle once listed: the indexes of the copy exist, the open's work has settled.
        settle(p.pid)
        start = cpu_seconds(p.pid)
        time.sleep(10)
        used = cpu_seconds(p.pid) - start
        print('idle for 10 s: %.2f s of CPU' % used)
        c.expect('idle, the program uses under 2 % of a core over 10 s', used < 0.2, '%.2f s of CPU' % used)
        c.expect('the program still runs', p.poll() is None)

        # "ConsoleSQL..." when no program opens a ".sql3" (this run's xdg-open fails as the real
        # one does then): the user is told so in an error box.
        _, _, _, mh, _ = shown[1]
        click(mx + 1033 + 60, my + (mh - 599) + 1 + 12)
        box = wait_window('Erreur') or wait_window('Error')
        c.expect('"ConsoleSQL..." without a program for ".sql3" says so', box is not None)
        if box:
            xdo('key', 'Escape')
            wait_window(box[0], present=False)
    finally:
        stop(p)
    shutil.rmtree(logs, ignore_errors=True)


def main():
    build, _ = args()
    return run_under_xvfb(__file__, SCREEN, (), lambda fbdir, tmp, c: scenario(build, fbdir, tmp, c))


if __name__ == '__main__':
    sys.exit(main())
