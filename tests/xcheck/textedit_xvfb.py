#!/usr/bin/env python3
"""The text editor and its search and replace dialog in a real window under Xvfb, driven with
xdotool as a user would (tools/textedit_demo opens the editor modally on a text and prints what
it returns): Ctrl+F opens "Rechercher un texte" over the modal editor and takes the typed text,
Enter finds it, Escape closes the dialog and typing replaces the found word in the editor; Ctrl+R
opens "Remplacer un texte" modally with the caret at the start, "Tout remplacer" hides the dialog,
replaces the three occurrences and reports them in a box, after which the dialog shows again, still
modal, "Quitter" closes the dialog and "Ok" hands the text back. Checked on the window
titles, on the frame buffer (the editor shows its text, the dialog draws over it) and on the text
the editor returns. The dialog's prompt choice is off in the registry of the run."""
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'support'))
from gfx_common import args
from xvfb_common import click, read_xwd, region, run_under_xvfb, stop, wait_for, wait_window, write_png, xdo

SCREEN = (1200, 800)


def mapped(title):
    """Whether a window of that exact title is on the screen (mapped)."""
    return bool(xdo('search', '--onlyvisible', '--name', '^%s$' % title, check=False).split())


def scenario(build, fbdir, tmp, c):
    text = os.path.join(tmp, 'text.txt')
    with open(text, 'w', encoding='utf-8') as f:
        f.write('cat dog cat bird\ncat \u00e9t\u00e9')
    config = os.path.join(tmp, 'config')
    os.makedirs(os.path.join(config, 'Orvandel'))
    with open(os.path.join(config, 'Orvandel', 'registry.ini'), 'w') as f:
        f.write('[Software\\Orvandel\\SearchReplace]\nPromptReplace=N\n')
    env = dict(os.environ, TMPDIR=tmp, XDG_DATA_HOME=os.path.join(tmp, 'data'), XDG_CONFIG_HOME=config)
    program = subprocess.Popen([os.path.join(build, 'tools', 'textedit_demo'), text, 'notes'], env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    shot_file = os.path.join(fbdir, 'Xvfb_screen0')
    try:
        editor = wait_window('Editeur de Texte - notes', timeout=60)
        c.expect('editor window', editor is not None, 'textedit_demo exit status %s' % program.poll())
        if not editor:
            return
        ex, ey, ew, eh, _ = editor[1]
        c.expect('editor size', (ew, eh) == (934, 662), (ew, eh))
        time.sleep(0.5)
        page = (ex + 60, ey + 34, 300, 40)
        dark = sum(1 for p in region(read_xwd(shot_file), page) if max(p) < 100)
        c.expect('the editor shows its text', dark > 50, dark)

        xdo('key', 'ctrl+f')
        search = wait_window('Rechercher un texte')
        c.expect('Ctrl+F opens the search dialog over the modal editor', search is not None)
        if not search:
            return
        xdo('type', '--delay', 40, 'bird')
        xdo('key', 'Return')
        time.sleep(0.3)
        xdo('key', 'Escape')
        c.expect('Escape closes the search dialog', wait_window('Rechercher un texte', present=False) is None)
        xdo('type', '--delay', 40, 'fish')

        xdo('key', 'ctrl+Home')
        xdo('key', 'ctrl+r')
        replace = wait_window('Remplacer un texte')
        c.expect('Ctrl+R opens the replace dialog', replace is not None)
        if not replace:
            return
        rx, ry, rw, rh, _ = replace[1]
        c.expect('replace dialog size', (rw, rh) == (560, 265), (rw, rh))
        xdo('key', 'ctrl+a')
        xdo('type', '--delay', 40, 'cat')
        xdo('key', 'Tab')
        xdo('key', 'ctrl+a')
        xdo('type', '--delay', 40, 'cow')
        time.sleep(0.3)
        whole = read_xwd(shot_file)
        write_png(os.path.join(build, 'xcheck-tmp', 'textedit_xvfb.png'), whole)
        dialog = region(whole, (rx, ry, rw, rh))
        face = sum(1 for p in dialog if p == (212, 208, 200))
        c.expect('the dialog draws over the editor', face > rw * rh // 3, face)
        click(rx + 428 + 60, ry + 76 + 14)  # "Tout remplacer"
        box = wait_window('Information')
        c.expect('the count comes in a box', box is not None)
        if box:
            c.expect('the dialog is hidden while it replaces', not mapped('Remplacer un texte'))
            bx, by, bw, bh, _ = box[1]
            click(bx + bw - 65, by + bh - 17)  # its "Ok"
            c.expect('the box closes', wait_window('Information', present=False) is None)
            c.expect('the dialog shows again', wait_for(lambda: mapped('Remplacer un texte'), bool))
        click(rx + 428 + 60, ry + 108 + 14)  # "Quitter"
        c.expect('"Quitter" closes the replace dialog', wait_window('Remplacer un texte', present=False) is None)
        click(ex + 934 - 4 - 90 - 4 - 40, ey + 15)  # "Ok"
        out, _ = program.communicate(timeout=20)
        lines = out.splitlines()
        c.expect('"Ok" confirms', lines[:1] == ['ok'], out)
        if len(lines) >= 2:
            got = json.loads(lines[1])
            c.expect('the returned text', got == 'cow dog cow fish\r\ncow \u00e9t\u00e9', repr(got))
    finally:
        stop(program)


def main():
    build, _ = args()
    return run_under_xvfb(__file__, SCREEN, (), lambda fbdir, tmp, c: scenario(build, fbdir, tmp, c))


if __name__ == '__main__':
    sys.exit(main())
