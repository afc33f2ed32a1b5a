#!/usr/bin/env python3
"""The report preview in a real window: preview_demo runs under Xvfb, shows a page through the
process-wide preview hook, and its remote picture comes from an HTTP server of this script on
127.0.0.1 (a blue 80 x 50 PNG written here with zlib). Checked on screenshots and on the demo's
state: the page shows the local green picture and, once downloaded, the blue one at their sizes on
a white page under a title bar that is not white; the server saw the picture's address as the
referrer; Shift+Z typed twice makes the default font 16; Escape closes the window with the result
"Cancel"."""
import http.server
import os
import re
import struct
import sys
import threading
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'support'))
from gfx_common import args
from xvfb_common import Demo, read_xwd, run_under_xvfb, stop, wait_for, xdo

SCREEN = (1280, 900)
GREEN = (0, 200, 0)
BLUE = (0, 0, 230)


def png(w, h, rgb):
    raw = b''.join(b'\x00' + bytes(rgb) * w for _ in range(h))

    def chunk(t, d):
        return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d) & 0xffffffff)
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 2, 0, 0, 0)) +
            chunk(b'IDAT', zlib.compress(raw)) + chunk(b'IEND', b''))


class ImageHandler(http.server.BaseHTTPRequestHandler):
    heads = []

    def do_GET(self):
        ImageHandler.heads.append(dict(self.headers))
        body = png(80, 50, BLUE)
        self.send_response(200)
        self.send_header('Content-Type', 'image/png')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *a):
        pass


class PreviewDemo(Demo):
    def state(self):
        line = [l for l in self.ask('state') if l.startswith('state ')][0]
        s = dict(re.findall(r'(\w+)=(\S+)', line))
        s['caption'] = line.split(' caption=', 1)[1]
        return s

    def wait_state(self, key, value, timeout=10):
        return wait_for(self.state, lambda s: s.get(key) == value, timeout, 0.2)


def count(pixel, box, colour):
    x, y, w, h = box
    return sum(1 for j in range(y, y + h) for i in range(x, x + w) if pixel(i, j) == colour)


def scenario(exe, fbdir, c):
    server = http.server.HTTPServer(('127.0.0.1', 0), ImageHandler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = 'http://127.0.0.1:%d/pictures/blue.png' % server.server_address[1]
    d = PreviewDemo(exe, [url])
    try:
        s = d.wait_state('remote', '80x50')
        c.expect('the remote picture landed', s.get('remote') == '80x50', s)
        c.expect('caption', s.get('caption') == 'Rapport de d\u00e9monstration', s)
        geom = d.geom()
        wx, wy, ww, wh = geom['window']
        vx, vy, vw, vh = geom['viewer']
        time.sleep(0.5)
        _, _, pixel = read_xwd(os.path.join(fbdir, 'Xvfb_screen0'))
        c.expect('green picture 60 x 40', count(pixel, (vx, vy, 600, 400), GREEN) == 60 * 40)
        c.expect('blue picture 80 x 50', count(pixel, (vx, vy, 600, 400), BLUE) == 80 * 50)
        c.expect('white page', pixel(vx + vw - 20, vy + vh - 20) == (255, 255, 255), pixel(vx + vw - 20, vy + vh - 20))
        c.expect('title bar not white', pixel(wx + 2, wy + 2) != (255, 255, 255), pixel(wx + 2, wy + 2))
        c.expect('one request with the picture as referrer',
                 len(ImageHandler.heads) == 1 and ImageHandler.heads[0].get('Referer') == url, ImageHandler.heads)

        xdo('mousemove', vx + vw // 2, vy + vh - 40)
        xdo('click', 1)
        xdo('key', 'shift+z')
        xdo('key', 'shift+z')
        s = d.wait_state('font', '16')
        c.expect('Shift+Z twice: font 16', s.get('font') == '16', s)
        xdo('key', 'Escape')
        d.read_until('closed')
        c.expect('Escape closes with Cancel', d.last == 'closed result=0', d.last)
    finally:
        stop(d.p)
        server.shutdown()


def main():
    build, _ = args()
    exe = os.path.join(build, 'tools', 'preview_demo')
    return run_under_xvfb(__file__, SCREEN, (), lambda fbdir, tmp, c: scenario(exe, fbdir, c))


if __name__ == '__main__':
    sys.exit(main())
