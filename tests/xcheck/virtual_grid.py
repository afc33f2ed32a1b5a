#!/usr/bin/env python3
"""The event list's grid in a real window under Xvfb: grid_probe fills 50,000 lines, clicks the
"Time" header twice (ascending, then descending) and reports the first shown line; this script
checks it against the newest time of the values the probe wrote, computed here, and that the
screenshot shows a drawn grid (header, text, shaded rows), not a blank window."""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'support'))
from gfx_common import args, read_bmp24



def main():
    build, _ = args()
    if not shutil.which('xvfb-run'):
        print('virtual_grid: xvfb-run missing')
        return 1
    exe = os.path.join(build, 'tools', 'grid_probe')
    with tempfile.TemporaryDirectory() as tmp:
        values, shot = os.path.join(tmp, 'values.txt'), os.path.join(tmp, 'shot.bmp')
        env = dict(os.environ, QT_QPA_PLATFORM='xcb', TMPDIR=tmp, XDG_RUNTIME_DIR=tmp)
        out = subprocess.run(['xvfb-run', '-a', '-s', '-screen 0 1280x800x24', exe, values, shot],
                             capture_output=True, text=True, env=env, timeout=300)
        if out.returncode != 0:
            print(out.stdout, out.stderr)
            return 1
        times = [int(line) for line in open(values)]
        if len(times) != 50000:
            print('virtual_grid: %d values' % len(times))
            return 1
        fields = out.stdout.split()
        tag, first, direction = int(fields[1]), int(fields[2]), int(fields[4])
        newest = max(times)
        # Equal times keep their order: the first line is the first line (by tag) with the newest time.
        expected_tag = times.index(newest) + 1
        if direction != -1 or first != newest or tag != expected_tag:
            print('virtual_grid: first line %d (%d) direction %d, expected %d (%d) newest first'
                  % (tag, first, direction, expected_tag, newest))
            return 1
        w, h, pixel = read_bmp24(shot)
        colours = {pixel(x, y) for x in range(0, w, 7) for y in range(0, h, 5)}
        if len(colours) < 4:
            print('virtual_grid: screenshot looks blank (%d colours)' % len(colours))
            return 1
    print('virtual_grid: ok')
    return 0


if __name__ == '__main__':
    sys.exit(main())
