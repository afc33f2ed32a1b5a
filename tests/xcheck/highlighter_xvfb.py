#!/usr/bin/env python3
"""The text editor's highlighters in a real window under Xvfb: tools/textedit_demo opens one text
per highlighter (chosen by the title's extension, as the log-entry window's resource names do),
and the screenshot of the editor shows each colour of the highlighter table on the pieces of text
that carry it (Pascal floats and CSS numbers come from the editor's own lexers). The screenshots
go to <build>/xcheck-tmp/highlighter_xvfb-<ext>.png."""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'support'))
from gfx_common import args
from xvfb_common import read_xwd, region, run_under_xvfb, stop, wait_window, write_png

SCREEN = (1200, 800)
NAVY, BLUE, RED, GREY, GREEN, AQUA, TAGS = (0, 0, 128), (0, 0, 255), (255, 0, 0), (128, 128, 128), (0, 128, 0), (0, 255, 255), (64, 0, 255)

TEXTS = {
    'pas': ("{ comment }\n{$R+}\nconst I = 42; F = 1.25; H = $1F;\nS = 'string';\nasm mov eax, ebx end;\n",
            {'comment': NAVY, 'directive': GREY, 'numbers': BLUE, 'string': RED, 'assembler': AQUA}),
    'css': ('/* comment */\nh1 { width: 120px; font: "Arial"; }\n', {'comment': NAVY, 'number': BLUE, 'string': RED}),
    'htm': ('<!-- comment -->\n<p class="value">a &amp; b</p>\n', {'comment': GREY, 'key': TAGS, 'value': RED, 'entity': GREEN}),
    'xml': ('<a b="value"><![CDATA[cdata text]]></a>\n', {'attribute value': RED, 'cdata': NAVY}),
    'js': ('// comment\nvar n = 12345;\nvar s = "string";\n', {'comment': GREY, 'number': NAVY, 'string': GREEN}),
    'ini': ('; comment\n[section]\nkey=value\n', {'comment': NAVY, 'value': RED}),
}


def near(p, colour, tolerance=24):
    return all(abs(a - b) <= tolerance for a, b in zip(p, colour))


def scenario(build, fbdir, tmp, c):
    shot_file = os.path.join(fbdir, 'Xvfb_screen0')
    for ext, (text, colours) in TEXTS.items():
        path = os.path.join(tmp, 'sample.' + ext)
        with open(path, 'w', encoding='utf-8') as f:
            f.write(text)
        env = dict(os.environ, TMPDIR=tmp, XDG_DATA_HOME=os.path.join(tmp, 'data'), XDG_CONFIG_HOME=os.path.join(tmp, 'config'))
        program = subprocess.Popen([os.path.join(build, 'tools', 'textedit_demo'), path, 'sample.' + ext], env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            editor = wait_window('Editeur de Texte - sample.' + ext, timeout=60)
            c.expect(ext + ': editor window', editor is not None)
            if not editor:
                continue
            x, y, w, h, _ = editor[1]
            time.sleep(0.6)
            shot = read_xwd(shot_file)
            write_png(os.path.join(build, 'xcheck-tmp', 'highlighter_xvfb-%s.png' % ext), shot)
            page = region(shot, (x + 40, y + 30, 500, 200))
            for what, colour in colours.items():
                n = sum(1 for p in page if near(p, colour))
                c.expect('%s: %s in %s' % (ext, what, colour), n > 5, n)
        finally:
            stop(program)


def main():
    build, _ = args()
    os.makedirs(os.path.join(build, 'xcheck-tmp'), exist_ok=True)
    return run_under_xvfb(__file__, SCREEN, (), lambda fbdir, tmp, c: scenario(build, fbdir, tmp, c))


if __name__ == '__main__':
    sys.exit(main())
