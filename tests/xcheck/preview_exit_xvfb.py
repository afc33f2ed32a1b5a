#!/usr/bin/env python3
"""The report preview opened from the text editor in the real program under Xvfb, then the way out
to File > Exit, driven with xdotool as a user would: a double click on an event opens its log entry,
the "View" button over the details opens the text editor, its menu's "Voir comme HTML..." opens the
preview. There a click on the tool bar's Find button opens "Rechercher" and nothing else (a tool
button's click is not a click on the window, whose click saves the page), the red "Quitter" button
closes the preview without the save dialog "Enregistrement de l'état"; "Rechercher", the editor and
the log entry are closed, and File > Exit ends the program with status 0 and no "EXC" line in its
error log (the find window, deleted with the window it opened over, was deleted a second time at
exit)."""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'support'))
from gfx_common import args
from xvfb_common import (click, close_window, exc_lines, exit_by_file_menu, open_event, run_under_xvfb, start_analyzer, stop,
                         wait_window, xdo)

SCREEN = (1400, 1000)
SAVE_DIALOG = "Enregistrement de l'\u00e9tat"


def windows_named(prefix):
    """[(wid, x, y, w, h)] of the visible windows whose title starts with prefix (titles repeat:
    the preview takes the editor's caption)."""
    found = []
    for wid in xdo('search', '--onlyvisible', '--name', '.', check=False).split():
        if not xdo('getwindowname', wid, check=False).strip().startswith(prefix):
            continue
        g = dict(line.split('=', 1) for line in xdo('getwindowgeometry', '--shell', wid, check=False).split() if '=' in line)
        found.append((wid, int(g['X']), int(g['Y']), int(g['WIDTH']), int(g['HEIGHT'])))
    return found


def shown(prefix, timeout=10):
    """The first visible window whose title starts with prefix, once there is one; None after the
    time-out."""
    deadline = time.time() + timeout
    while not windows_named(prefix):
        if time.time() > deadline:
            return None
        time.sleep(0.1)
    return windows_named(prefix)[0]


def gone(prefix, count=0, timeout=10):
    """True once at most `count` visible windows have a title starting with prefix (the program
    hides its reused windows: their titles stay known to the X server)."""
    deadline = time.time() + timeout
    while len(windows_named(prefix)) > count:
        if time.time() > deadline:
            return False
        time.sleep(0.1)
    return True


def no_save_dialog(c, after):
    """Expects that the save dialog does not open; when it does, it is cancelled so the steps go on."""
    dialog = shown(SAVE_DIALOG, timeout=2)
    c.expect('no save dialog after ' + after, dialog is None)
    if dialog:
        xdo('windowfocus', dialog[0], check=False)
        xdo('key', 'Escape')
        gone(SAVE_DIALOG)


def scenario(build, tmp, c):
    log = os.path.join(tmp, 'log.errlog')
    subprocess.run([os.path.join(build, 'tools', 'make_errlog'), '--events', '40', '--seed', '3', '--compress', '6', log],
                   check=True, capture_output=True)
    program, main = start_analyzer(build, tmp, log)
    try:
        c.expect('main window', main is not None)
        if not main:
            return
        entry = open_event(main[1])
        c.expect('the log entry opens', entry is not None)
        if not entry:
            return
        ex, ey, _, _, entry_id = entry[1]
        # "View" over the details, at the right of the window.
        click(ex + 885, ey + 127)
        editor = wait_window('Editeur de Texte - Details of ')
        c.expect('the editor opens on the details', editor is not None)
        if not editor:
            return
        title, (dx, dy, dw, dh, _) = editor
        # The editor's menu: its last item is "Voir comme HTML...".
        xdo('mousemove', dx + 400, dy + 300)
        xdo('click', 3)
        time.sleep(0.5)
        xdo('key', 'Up')
        xdo('key', 'Return')
        deadline = time.time() + 10
        while time.time() < deadline and len(windows_named(title)) < 2:
            time.sleep(0.1)
        previews = [w for w in windows_named(title) if (w[3], w[4]) == (844, 607)]
        c.expect('the preview opens', len(previews) == 1, windows_named(title))
        if not previews:
            return
        _, px, py, _, _ = previews[0]
        time.sleep(0.5)

        # The tool bar at the right of the title: Find, then Save, Print, the browser and, after a
        # spacer, the red "Quitter".
        click(px + 616, py + 13)
        find = shown('Rechercher')
        c.expect('Find opens "Rechercher"', find is not None)
        no_save_dialog(c, 'Find')
        if find:
            close_window(find[0])
            c.expect('"Rechercher" closes', gone('Rechercher'))
        click(px + 716, py + 13)
        no_save_dialog(c, '"Quitter"')
        c.expect('"Quitter" closes the preview', gone(title, count=1), windows_named(title))

        # "Annuler" closes the editor, the close box the log entry.
        click(dx + dw - 4 - 45, dy + 15)
        c.expect('the editor closes', gone('Editeur de Texte'))
        close_window(entry_id)
        c.expect('the log entry closes', gone('Log entry '))
        status = exit_by_file_menu(program, main[1])
        c.expect('File > Exit ends the program with status 0', status == 0, status)
        logs, exc = exc_lines(tmp)
        c.expect('no EXC line', logs and not exc, exc)
    finally:
        stop(program)


def main():
    build, _ = args()
    return run_under_xvfb(__file__, SCREEN, (), lambda fbdir, tmp, c: scenario(build, tmp, c))


if __name__ == '__main__':
    sys.exit(main())
