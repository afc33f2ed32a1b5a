"""Shared helpers of the graphics cross-checks: float32 rounding, the probe runner."""
import os
import struct
import subprocess
import sys


def f32(x):
    """x rounded to single precision (what a Single variable stores)."""
    return struct.unpack('<f', struct.pack('<f', x))[0]


def bits(x):
    return '%x' % struct.unpack('<I', struct.pack('<f', f32(x)))[0]


def from_bits(h):
    return struct.unpack('<f', struct.pack('<I', int(h, 16)))[0]


def probe_path(build):
    return os.path.join(build, 'tools', 'gfx_probe')


def run_probe(build, lines):
    out = subprocess.run([probe_path(build)], input='\n'.join(lines) + '\n', capture_output=True, text=True, check=True)
    return out.stdout.splitlines()


def args():
    a = sys.argv[1:]
    return a[a.index('--build') + 1], a[a.index('--source') + 1]


def report(name, failures, total):
    for f in failures[:20]:
        print('MISMATCH', f)
    print('%s: %d cases, %d mismatches' % (name, total, len(failures)))
    print('%d passed, %d failed' % (total - len(failures), len(failures)))
    return 1 if failures else 0


def read_bmp24(path):
    """Width, height and a pixel(x, y) -> (r, g, b) reader of a 24-bit BMP file (either row order)."""
    data = open(path, 'rb').read()
    off, = struct.unpack_from('<I', data, 10)
    w, h, _, bpp = struct.unpack_from('<iiHH', data, 18)
    assert bpp == 24, bpp
    stride = ((w * 24 + 31) // 32) * 4
    rows = abs(h)

    def pixel(x, y):
        row = y if h < 0 else rows - 1 - y
        o = off + row * stride + 3 * x
        b, g, r = data[o:o + 3]
        return (r, g, b)
    return w, rows, pixel
