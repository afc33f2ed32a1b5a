#!/usr/bin/env python3
"""The hex viewer's lines and the hex imager's pictures against independent readers.

Lines: hexview_probe reads random files page by page through the viewer's line browser; every
line must match what python formats from the file's bytes (offset of at least 8 upper-case
digits, " " + "XX " per byte, " " + the byte's character for 32..127 else ".") and, at 16 bytes a
line, the offsets and bytes that `xxd -u -g1 -c16` prints for the same file.

Pictures: hexview_probe draws random bytes with random row widths, drawn widths, row counts,
formats (1, 3, 4 bytes a pixel, stored blue, green, red) and skips; each picture must equal the
reference drawn here from the rule: a row buffer of stride = bytes per pixel x row width, kept
from row to row, the drawing stopping after a short row, skips never past the end, pixels the
bytes do not reach left white."""
import os
import random
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'support'))
from gfx_common import args


def probe(build, *argv):
    exe = os.path.join(build, 'tools', 'hexview_probe')
    return subprocess.run([exe, *map(str, argv)], capture_output=True, text=True, check=True).stdout.splitlines()


def expected_lines(data, width):
    out = []
    for off in range(0, len(data), width):
        chunk = data[off:off + width]
        hexa = ' ' + ''.join('%02X ' % b for b in chunk)
        text = ' ' + ''.join(chr(b) if 32 <= b <= 127 else '.' for b in chunk)
        out.append('%08X\t%s\t%s' % (off, hexa, text))
    return out


def xxd_lines(path):
    """(offset, [bytes as two upper-case digits]) of each line of xxd -u -g1 -c16."""
    out = subprocess.run(['xxd', '-u', '-g1', '-c16', path], capture_output=True, text=True, check=True).stdout
    lines = []
    for line in out.splitlines():
        offset, rest = line.split(':', 1)
        hexpart = rest[1:1 + 48]
        lines.append((int(offset, 16), hexpart.split()))
    return lines


def reference_image(data, position, row_width, w, rows, fmt, skip):
    bpp = (1, 3, 4)[fmt]
    stride = bpp * row_width
    picture = [['FFFFFF'] * w for _ in range(rows)]
    if w == 0 or rows == 0 or position >= len(data):
        return [' '.join(r) for r in picture]
    pos = position
    buffer = bytearray(stride)
    for r in range(rows):
        got = data[pos:pos + stride]
        buffer[:len(got)] = got
        pos += len(got)
        for x in range(min(w, len(got) // bpp)):
            p = buffer[x * bpp:x * bpp + bpp]
            if bpp == 1:
                picture[r][x] = '%02X%02X%02X' % (p[0], p[0], p[0])
            else:
                picture[r][x] = '%02X%02X%02X' % (p[2], p[1], p[0])
        if len(got) < stride:
            break
        if skip > 0:
            pos += min(stride * skip, max(0, len(data) - pos))
    return [' '.join(r) for r in picture]


def main():
    build, _ = args()
    rng = random.Random(20261215)
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        for case in range(12):
            size = rng.choice([0, 1, 15, 16, 17, 255, 1000, 4097])
            data = bytes(rng.randrange(256) for _ in range(size))
            path = os.path.join(tmp, 'f%d.bin' % case)
            open(path, 'wb').write(data)
            for width in (16, rng.randrange(1, 65)):
                rows = rng.randrange(1, 12)
                got = probe(build, 'lines', path, width, rows)
                want = expected_lines(data, width)
                if got != want:
                    failures += 1
                    print('lines: size %d, %d bytes, %d rows: %d lines, %d expected; first difference %r'
                          % (size, width, rows, len(got), len(want),
                             next(((g, w) for g, w in zip(got, want) if g != w), None)))
                if width == 16 and shutil.which('xxd'):
                    ours = [(int(line.split('\t')[0], 16), line.split('\t')[1].split()) for line in got]
                    if ours != xxd_lines(path):
                        failures += 1
                        print('lines: size %d differs from xxd' % size)
        for case in range(60):
            size = rng.choice([0, 1, 7, 64, 500, 3000])
            data = bytes(rng.randrange(256) for _ in range(size))
            path = os.path.join(tmp, 'i%d.bin' % case)
            open(path, 'wb').write(data)
            row_width = rng.randrange(1, 40)
            w = rng.choice([row_width, rng.randrange(0, row_width + 1)])
            rows = rng.randrange(0, 30)
            fmt = rng.randrange(3)
            skip = rng.choice([0, 0, 1, rng.randrange(2, 9)])
            position = rng.choice([0, rng.randrange(0, size + 5)])
            got = probe(build, 'image', path, position, row_width, w, rows, fmt, skip)
            want = reference_image(data, position, row_width, w, rows, fmt, skip)
            if w == 0:
                want = []  # an empty picture: no rows at all
            if got != want:
                failures += 1
                print('image: size %d pos %d row width %d w %d rows %d format %d skip %d differs'
                      % (size, position, row_width, w, rows, fmt, skip))
        # The command line is checked.
        bad = subprocess.run([os.path.join(build, 'tools', 'hexview_probe'), 'lines', 'x', '0', '3'],
                             capture_output=True)
        if bad.returncode != 2:
            failures += 1
            print('a width of 0 was accepted')
        missing = subprocess.run([os.path.join(build, 'tools', 'hexview_probe'), 'lines',
                                  os.path.join(tmp, 'missing'), '16', '3'], capture_output=True)
        if missing.returncode != 1:
            failures += 1
            print('a missing file was not an error')
    print('hexview: %s' % ('ok' if failures == 0 else '%d failures' % failures))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
