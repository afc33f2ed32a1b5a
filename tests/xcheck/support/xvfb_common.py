"""Helpers of the checks that drive a real window under Xvfb with xdotool: key and mouse input,
the named windows and their geometry, the X server's frame buffer file and 24-bit BMP screenshots
read as pixels, a PNG of the frame buffer, a demo program of tools/ driven over its stdin, waiting
for a condition, a program's CPU time and waiting for it to settle, a tally of checks, and the
re-run of a script inside xvfb-run with a frame buffer folder."""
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


def click(x, y):
    xdo('mousemove', x, y)
    xdo('click', 1)


def wait_for(fn, cond, timeout=5.0, period=0.05):
    """fn() asked again (the input may still be on its way) until cond holds of its value or the
    time-out passes; the last value."""
    deadline = time.time() + timeout
    while True:
        v = fn()
        if cond(v) or time.time() > deadline:
            return v
        time.sleep(period)


class Demo:
    """A demo program of tools/ in a real window, driven over its stdin: it says "ready" once it is
    up and answers each command with its lines and "end". Lines whose first word is in EVENTS are
    events it reports as they happen: they go to `events`, not to the answer. STRIP=False keeps the
    blanks around an answer's lines (only the line break goes)."""
    EVENTS = ()
    STRIP = True

    def __init__(self, exe, extra=()):
        self.name = os.path.basename(exe)
        env = dict(os.environ, QT_QPA_PLATFORM='xcb')
        self.p = subprocess.Popen([exe] + list(extra), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        self.events = []
        self.last = None
        self.read_until('ready')

    def read_until(self, word):
        """The lines up to one that is `word` or starts with `word` and a blank (kept in `last`)."""
        lines = []
        while True:
            line = self.p.stdout.readline()
            if not line:
                raise RuntimeError(self.name + ' ended')
            line = line.strip() if self.STRIP else line.rstrip('\n')
            if line == word or line.startswith(word + ' '):
                self.last = line
                return lines
            words = line.split()
            if words and words[0] in self.EVENTS:
                self.events.append(line)
            else:
                lines.append(line)

    def ask(self, command):
        self.p.stdin.write(command + '\n')
        self.p.stdin.flush()
        return self.read_until('end')

    def geom(self):
        """{name: (x, y, w, h)} of the "name x y w h" lines of "geom"."""
        return {line.split()[0]: tuple(map(int, line.split()[1:])) for line in self.ask('geom')}

    def popup(self):
        """The open menu's (x, y, w, h) of "popup", or None."""
        parts = self.ask('popup')[0].split()
        return None if parts[1] == '-' else tuple(map(int, parts[1:]))

    def shot(self, path):
        """The screen as the demo saves it ("shot PATH", a 24-bit BMP), as a pixel function."""
        self.ask('shot ' + path)
        return read_bmp24(path)

    def quit(self):
        try:
            self.p.stdin.write('quit\n')
            self.p.stdin.flush()
            self.p.wait(timeout=10)
        except (OSError, subprocess.TimeoutExpired):
            self.p.kill()
            self.p.wait()


def windows(visible=False):
    """{title: (x, y, w, h, id)} of the named windows; with visible, only those on screen (mapped,
    as a hidden window keeps its X window and its name)."""
    found = {}
    ids = xdo('search', *(('--onlyvisible',) if visible else ()), '--name', '.', check=False).split()
    for wid in ids:
        name = xdo('getwindowname', wid, check=False).strip()
        geo = xdo('getwindowgeometry', '--shell', wid, check=False)
        g = dict(line.split('=', 1) for line in geo.split() if '=' in line)
        if name and 'X' in g:
            found[name] = (int(g['X']), int(g['Y']), int(g['WIDTH']), int(g['HEIGHT']), wid)
    return found


def wait_window(prefix, present=True, timeout=10):
    """Waits for a window on screen whose title starts with prefix. present: its (title, geometry)
    once it shows, None when none shows within the time-out. present=False: None once no such
    window is on screen (closed or hidden), else, at the time-out, the one still there, so that
    `wait_window(..., present=False) is None` holds only when the window really went away."""
    deadline = time.time() + timeout
    while True:
        match = [(t, g) for t, g in windows(visible=True).items() if t.startswith(prefix)]
        if bool(match) == present:
            return match[0] if match else None
        if time.time() >= deadline:
            return None if present else match[0]
        time.sleep(0.1)


def start_analyzer(build, tmp, log, **env):
    """The analyzer in a real window on the log, with its temporary and XDG folders in tmp and the
    given variables on top of the environment; the process, and the main window's (title,
    geometry) once it shows (None after a minute)."""
    env = dict(os.environ, TMPDIR=tmp, XDG_DATA_HOME=os.path.join(tmp, 'data'), XDG_CONFIG_HOME=os.path.join(tmp, 'config'),
               **env)
    program = subprocess.Popen([os.path.join(build, 'app', 'vantrel'), log], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return program, wait_window('Analyzer - ' + os.path.basename(log), timeout=60)


def open_event(main, row=1):
    """Double-clicks row `row` (0 the first) of the event list of the main window whose geometry
    is given; the log-entry window's (title, geometry) once it shows, else None."""
    mx, my, mw, mh, _ = main
    menu = mh - 599
    # Below the menu, the filter panel (58) and the header (20); rows are 19 pixels high.
    xdo('mousemove', mx + 200, my + menu + 58 + 20 + 19 * row + 9)
    xdo('click', '--repeat', 2, '--delay', 80, 1)
    return wait_window('Log entry ')


def exit_by_file_menu(program, main):
    """File > Exit (the menu's last item) in the analyzer's main window main = (x, y, w, h, id);
    the program's exit status, or None when it is still running 30 seconds later."""
    mx, my, _, mh, _ = main
    click(mx + 15, my + (mh - 599) // 2)
    time.sleep(0.5)
    xdo('key', 'Up')
    xdo('key', 'Return')
    try:
        return program.wait(timeout=30)
    except subprocess.TimeoutExpired:
        return None


def exc_lines(tmp):
    """The error logs below tmp (the program's per-user temporary folder) and their "EXC" lines."""
    import glob
    logs = glob.glob(os.path.join(tmp, 'orvandel-*', 'error.log'))
    lines = [l for path in logs for l in open(path, 'rb').read().decode('cp1252').split('\r\n')]
    return logs, [l for l in lines if ' - EXC - ' in l]


def close_window(wid):
    """Asks the window to close as a window manager's close box does: a WM_DELETE_WINDOW client
    message (Xvfb runs without a window manager), sent through libX11 with ctypes."""
    import ctypes
    import ctypes.util
    x = ctypes.cdll.LoadLibrary(ctypes.util.find_library('X11'))
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x.XFlush.argtypes = x.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):  # XClientMessageEvent, padded to the size of an XEvent
        _fields_ = [('type', ctypes.c_int), ('serial', ctypes.c_ulong), ('send_event', ctypes.c_int),
                    ('display', ctypes.c_void_p), ('window', ctypes.c_ulong), ('message_type', ctypes.c_ulong),
                    ('format', ctypes.c_int), ('data', ctypes.c_long * 5), ('pad', ctypes.c_long * 12)]
    display = x.XOpenDisplay(None)
    e = ClientMessage(type=33, window=int(wid), format=32)  # 33: ClientMessage
    e.message_type = x.XInternAtom(display, b'WM_PROTOCOLS', 0)
    e.data[0] = x.XInternAtom(display, b'WM_DELETE_WINDOW', 0)
    x.XSendEvent(display, int(wid), 0, 0, ctypes.byref(e))
    x.XFlush(display)
    x.XCloseDisplay(display)
    time.sleep(0.05)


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


def read_bmp24(path):
    """pixel(x, y) -> (r, g, b) of a 24-bit BMP file."""
    data = open(path, 'rb').read()
    off, = struct.unpack_from('<I', data, 10)
    w, h, _, bpp = struct.unpack_from('<iiHH', data, 18)
    stride = ((w * 24 + 31) // 32) * 4

    def pixel(x, y):
        row = y if h < 0 else abs(h) - 1 - y
        o = off + row * stride + 3 * x
        b, g, r = data[o:o + 3]
        return (r, g, b)
    return pixel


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


TICKS = os.sysconf('SC_CLK_TCK')


def cpu_seconds(pid):
    """The CPU time a process has used, user and system, in seconds."""
    with open('/proc/%d/stat' % pid) as f:
        fields = f.read().rsplit(')', 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime


def settle(pid, limit=30.0):
    """Waits until a second passes with under 5 % of a core used by the process (its work is
    done), or the limit."""
    deadline = time.time() + limit
    last = cpu_seconds(pid)
    while time.time() < deadline:
        time.sleep(1.0)
        now = cpu_seconds(pid)
        if now - last < 0.05:
            return
        last = now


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
