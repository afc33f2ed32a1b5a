"""Smoke test of the widget set on a real X server: gui_smoke opens a window under Xvfb, its
custom control paints a known pattern, the program grabs the screen into a BMP, and this script
checks the screenshot pixel by pixel (halves, the raised edge, the diagonal without its end
pixel, the form's button-face background)."""
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'support'))
from gfx_common import args, read_bmp24



def main():
    build, _ = args()
    if not shutil.which('xvfb-run'):
        print('xvfb-run missing')
        return 1
    exe = os.path.join(build, 'tools', 'gui_smoke')
    with tempfile.TemporaryDirectory() as tmp:
        shot = os.path.join(tmp, 'shot.bmp')
        supp = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'support', 'lsan.supp')
        env = dict(os.environ, QT_QPA_PLATFORM='xcb', LSAN_OPTIONS='suppressions=' + supp)
        out = subprocess.run(['xvfb-run', '-a', '-s', '-screen 0 640x480x24', exe, shot], capture_output=True, text=True,
                             env=env, timeout=120)
        print(out.stdout.strip())
        if out.returncode != 0:
            print(out.stderr)
            return 1
        m = re.search(r'control at (-?\d+) (-?\d+) (\d+) (\d+)', out.stdout)
        x0, y0, w, h = map(int, m.groups())
        sw, sh, px = read_bmp24(shot)
        checks = [
            ('left half red', (x0 + w // 4, y0 + h // 2), (255, 0, 0)),
            ('right half blue', (x0 + 3 * w // 4, y0 + h // 2), (0, 0, 255)),
            ('edge outer top-left light', (x0, y0), (212, 208, 200)),
            ('edge outer bottom-right dark', (x0 + w - 1, y0 + h - 1), (64, 64, 64)),
            ('edge outer top-right corner dark', (x0 + w - 1, y0), (64, 64, 64)),
            ('edge inner top-left highlight', (x0 + 1, y0 + 1), (255, 255, 255)),
            ('edge inner bottom-right shadow', (x0 + w - 2, y0 + h - 2), (128, 128, 128)),
            ('diagonal start', (x0 + 10, y0 + 10), (0, 255, 0)),
            ('diagonal middle', (x0 + 25, y0 + 25), (0, 255, 0)),
            ('diagonal last pixel', (x0 + 39, y0 + 39), (0, 255, 0)),
            ('diagonal end pixel left out', (x0 + 40, y0 + 40), (255, 0, 0)),
            ('form background', (x0 - 5, y0 + 5), (212, 208, 200)),
        ]
        failures = []
        for name, (x, y), want in checks:
            got = px(x, y) if 0 <= x < sw and 0 <= y < sh else None
            if got != want:
                failures.append('%s at %d,%d: want %s got %s' % (name, x, y, want, got))
        for f in failures:
            print('MISMATCH', f)
        print('%d passed, %d failed' % (len(checks) - len(failures), len(failures)))
        return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
