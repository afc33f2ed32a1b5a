"""Helpers of the checks that drive a real window under Xvfb with xdotool: key and mouse input,
the named windows and their geometry, the X server's frame buffer file read as pixels, a PNG of
it, a tally of checks, and the re-run of a script inside xvfb-run with a frame buffer folder."""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zlib


def xdo(*a, check=True):
    out = subprocess.run(['xdotool'] + [str(x) for x in a], capture_output=True, text=True, check=check)
    time.sleep(0.05)
    return out.stdout


def windows():
    """{title: (x, y, w, h)} of the named windows."""
    found = {}
    ids = xdo('search', '--name', '.', check=False).split()
    for wid in ids:
        name = xdo('getwindowname', wid, check=False).strip()
        geo = xdo('getwindowgeometry', '--shell', wid, check=False)
        g = dict(line.split('=', 1) for line in geo.split() if '=' in line)
        if name and 'X' in g:
            found[name.replace(' \u2014 Analyzer', '')] = (int(g['X']), int(g['Y']), int(g['WIDTH']), int(g['HEIGHT']), wid)
    return found


def wait_window(prefix, present=True, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        match = [(t, g) for t, g in windows().items() if t.startswith(prefix)]
        if bool(match) == present:
            return match[0] if match else None
        time.sleep(0.1)
    return None


def read_xwd(path):
    data = open(path, 'rb').read()
    f = struct.unpack_from('>25I', data, 0)
    header_size, w, h, byte_order, bpp, bpl, ncolors = f[0], f[4], f[5], f[7], f[11], f[12], f[19]
    off = header_size + ncolors * 12
    if bpp != 32:
        raise RuntimeError('frame buffer of %d bits a pixel' % bpp)

    def pixel(x, y):
        o = off + y * bpl + 4 * x
        b0, b1, b2, _ = data[o:o + 4]
        return (b2, b1, b0) if byte_order == 0 else (b1, b2, data[o + 3])
    return w, h, pixel


def region(shot, box):
    _, _, pixel = shot
    x, y, w, h = box
    return [pixel(i, j) for j in range(y, y + h) for i in range(x, x + w)]


def write_png(path, shot):
    w, h, pixel = shot
    raw = b''.join(b'\x00' + bytes(c for x in range(w) for c in pixel(x, y)) for y in range(h))

    def chunk(t, d):
        return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d))
    open(path, 'wb').write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 2, 0, 0, 0)) +
                           chunk(b'IDAT', zlib.compress(raw)) + chunk(b'IEND', b''))


class Checks:
    def __init__(self):
        self.count = self.failures = 0

    def expect(self, what, ok, detail=''):
        self.count += 1
        if not ok:
            self.failures += 1
            print('FAIL', what, detail)


def stop(program):
    """Ends a program started for a check, if it still runs."""
    if program.poll() is not None:
        return
    program.terminate()
    try:
        program.wait(timeout=10)
    except subprocess.TimeoutExpired:
        program.kill()
        program.wait()


def run_under_xvfb(script, screen, tools, scenario):
    """Runs `script` again inside xvfb-run with a screen of that size whose frame buffer is a file
    in a temporary folder; there, scenario(fbdir, tmp, checks) runs with a temporary folder of its
    own. Returns the exit code."""
    if '--inner' not in sys.argv:
        for tool in ('xvfb-run', 'xdotool') + tuple(tools):
            if not shutil.which(tool):
                print('%s missing' % tool)
                return 1
        fbdir = tempfile.mkdtemp(prefix='fb', dir=os.environ.get('TMPDIR'))
        try:
            cmd = ['xvfb-run', '-a', '-s', '-screen 0 %dx%dx24 -fbdir %s' % (screen[0], screen[1], fbdir),
                   sys.executable, os.path.abspath(script)] + sys.argv[1:] + ['--inner', fbdir]
            return subprocess.run(cmd, timeout=300).returncode
        finally:
            shutil.rmtree(fbdir, ignore_errors=True)
    fbdir = sys.argv[sys.argv.index('--inner') + 1]
    c = Checks()
    with tempfile.TemporaryDirectory() as tmp:
        scenario(fbdir, tmp, c)
    print('%d passed, %d failed' % (c.count - c.failures, c.failures))
    return 1 if c.failures or c.count == 0 else 0
