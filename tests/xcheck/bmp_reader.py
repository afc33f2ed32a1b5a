"""The BMP reader against files written here with struct: 4/8/24/32-bit, bit fields, core
headers, top-down rows and row padding; malformed files must raise, not crash."""
import struct
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'support'))
from gfx_common import args, report, run_probe


def bmp(width, height, bpp, rows, palette=None, compression=0, masks=None, core=False, top_down=False,
        clr_used=None, off_bits=None, planes=1):
    """rows: list of bytes per row, top row first (already packed to bpp, unpadded)."""
    stride = ((width * bpp + 31) // 32) * 4
    data = b''.join(r + b'\0' * (stride - len(r)) for r in (rows if top_down else rows[::-1]))
    pal = b''
    if palette:
        pal = b''.join(bytes([b, g, r]) if core else bytes([b, g, r, 0]) for r, g, b in palette)
    if core:
        hdr = struct.pack('<IHHHH', 12, width, height, planes, bpp)
    else:
        hdr = struct.pack('<IiiHHIIiiII', 40, width, -height if top_down else height, planes, bpp, compression,
                          len(data), 2835, 2835, len(palette) if clr_used is None and palette else (clr_used or 0), 0)
    extra = b''.join(struct.pack('<I', m) for m in masks) if masks else b''
    off = 14 + len(hdr) + len(extra) + len(pal) if off_bits is None else off_bits
    return b'BM' + struct.pack('<IHHI', off + len(data), 0, 0, off) + hdr + extra + pal + data


def px(b, g, r, a=255):
    return bytes([b, g, r, a])


def main():
    build, _ = args()
    pal4 = [(i * 17, 255 - i * 17, (i * 40) % 256) for i in range(16)]
    pal8 = [(i, (i * 3) % 256, 255 - i) for i in range(200)]
    cases = []
    # 4-bit, odd width (nibble packing and padding).
    idx = [[(x + y) % 16 for x in range(5)] for y in range(3)]
    rows = [bytes((r[i] << 4) | (r[i + 1] if i + 1 < len(r) else 0) for i in range(0, len(r), 2)) for r in idx]
    want = b''.join(px(pal4[i][2], pal4[i][1], pal4[i][0]) for r in idx for i in r)
    cases.append(('4-bit', bmp(5, 3, 4, rows, pal4), 'pf4bit 5 3 ' + want.hex()))
    # 8-bit with fewer palette entries, bottom-up and top-down.
    idx = [[(x * 7 + y * 13) % 200 for x in range(3)] for y in range(4)]
    rows = [bytes(r) for r in idx]
    want = b''.join(px(pal8[i][2], pal8[i][1], pal8[i][0]) for r in idx for i in r)
    cases.append(('8-bit', bmp(3, 4, 8, rows, pal8), 'pf8bit 3 4 ' + want.hex()))
    cases.append(('8-bit top-down', bmp(3, 4, 8, rows, pal8, top_down=True), 'pf8bit 3 4 ' + want.hex()))
    cases.append(('8-bit core header', bmp(3, 4, 8, rows, pal8[:], core=True, clr_used=200), 'pf8bit 3 4 ' + want.hex()))
    # 24-bit, width 3 (9 bytes + 3 padding per row).
    pix = [[(x * 40, y * 60, (x + y) * 20) for x in range(3)] for y in range(2)]
    rows = [b''.join(bytes(p) for p in r) for r in pix]
    want = b''.join(px(*p) for r in pix for p in r)
    cases.append(('24-bit', bmp(3, 2, 24, rows), 'pf24bit 3 2 ' + want.hex()))
    cases.append(('24-bit top-down', bmp(3, 2, 24, rows, top_down=True), 'pf24bit 3 2 ' + want.hex()))
    # 32-bit: the fourth byte is kept as alpha.
    pix = [[(x, y, 200, (x * 80 + y) % 256) for x in range(3)] for y in range(2)]
    rows = [b''.join(bytes(p) for p in r) for r in pix]
    want = b''.join(px(*p) for r in pix for p in r)
    cases.append(('32-bit alpha', bmp(3, 2, 32, rows), 'pf32bit 3 2 ' + want.hex()))
    # 32-bit bit fields (r, g, b masks in another order; no alpha mask: opaque).
    vals = [[(x * 10) | ((y * 20) << 8) | (30 << 16) for x in range(2)] for y in range(2)]
    rows = [b''.join(struct.pack('<I', v) for v in r) for r in vals]
    want = b''.join(px((v >> 16) & 255, (v >> 8) & 255, v & 255) for r in vals for v in r)
    cases.append(('32-bit bitfields', bmp(2, 2, 32, rows, compression=3, masks=[0xFF, 0xFF00, 0xFF0000]), 'pf32bit 2 2 ' + want.hex()))
    # 16-bit 5-6-5.
    vals = [[0xF800, 0x07E0, 0x001F], [0xFFFF, 0x0000, 0x8410]]
    rows = [b''.join(struct.pack('<H', v) for v in r) for r in vals]

    def scale(x, m):
        return (x * 255 + m // 2) // m
    want = b''.join(px(scale(v & 31, 31), scale((v >> 5) & 63, 63), scale(v >> 11, 31)) for r in vals for v in r)
    cases.append(('16-bit 565', bmp(3, 2, 16, rows, compression=3, masks=[0xF800, 0x07E0, 0x001F]), 'pf16bit 3 2 ' + want.hex()))
    # Every mask shape reads in bounded time: all bits (a shift by 32 must not loop), none (the
    # channel is 0, alpha opaque), gaps (the mask's bits read packed together), the top bit alone.
    def channel(v, m):
        if m == 0:
            return None
        bits = [i for i in range(32) if m >> i & 1]
        x = sum(((v >> b) & 1) << k for k, b in enumerate(bits))
        n = len(bits)
        return x >> (n - 8) if n >= 8 else (x * 255 + ((1 << n) - 1) // 2) // ((1 << n) - 1)

    def masked(bpp, masks, vals):
        rows = [b''.join(struct.pack('<I' if bpp == 32 else '<H', v) for v in r) for r in vals]
        want = b''
        q = (lambda c: (c >> 3 << 3) | (c >> 5)) if bpp == 16 else (lambda c: c)  # pf15bit keeps 5 bits
        for r in vals:
            for v in r:
                c = [channel(v, m) for m in masks] + [None] * (4 - len(masks))
                want += px(q(c[2] or 0), q(c[1] or 0), q(c[0] or 0), 255 if c[3] is None else c[3])
        return bmp(len(vals[0]), len(vals), bpp, rows, compression=3 if len(masks) == 3 else 6, masks=masks), want
    fmt = {32: 'pf32bit', 16: 'pf15bit'}
    for what, bpp, masks in [('32-bit all-ones masks', 32, [0xFFFFFFFF] * 3),
                             ('16-bit all-ones masks', 16, [0xFFFFFFFF] * 3),
                             ('32-bit zero masks', 32, [0, 0, 0]),
                             ('32-bit masks with gaps', 32, [0x0F0F, 0xF0F00000, 0x80000001]),
                             ('32-bit top bit alone, alpha all ones', 32, [0x80000000, 0x7F, 0xFF00, 0xFFFFFFFF]),
                             ('16-bit masks with gaps', 16, [0xAAAA, 0x5555, 0x0101])]:
        vals = [[0x80000000 | 0x1234, 0xFFFFFFFF, 0x0], [0x0F0F0F0F, 0xA5A5A5A5, 0x7]]
        if bpp == 16:
            vals = [[v & 0xFFFF for v in r] for r in vals]
        data, want = masked(bpp, masks, vals)
        cases.append((what, data, '%s 3 2 %s' % (fmt[bpp], want.hex())))
    # Malformed files raise.
    good = bmp(3, 2, 24, [b'\1' * 9, b'\2' * 9])
    bad = 'error Bitmap image is not valid'
    cases.append(('truncated pixels', good[:-5], bad))
    cases.append(('header only', good[:20], bad))
    cases.append(('offset past end', bmp(3, 2, 24, [b'\1' * 9] * 2, off_bits=10000), bad))
    cases.append(('palette too big', bmp(2, 1, 4, [b'\x12'], pal8[:17], clr_used=17), bad))
    cases.append(('bad depth', bmp(2, 1, 7, [b'\0']), bad))
    cases.append(('zero planes', bmp(2, 1, 24, [b'\0' * 6], planes=0), bad))
    huge = bytearray(good)
    struct.pack_into('<ii', huge, 18, 0x7FFFFFFF, 0x7FFFFFFF)
    cases.append(('huge size', bytes(huge), bad))
    cases.append(('run-length', bmp(2, 1, 8, [b'\0\0'], pal8[:2], compression=1), bad))
    got = run_probe(build, ['bmp ' + c[1].hex() for c in cases])
    failures = ['%s: want %s got %s' % (name, want, g) for (name, _, want), g in zip(cases, got) if want != g]
    if len(got) != len(cases):
        failures.append('probe answered %d of %d lines' % (len(got), len(cases)))
    return report('bmp_reader', failures, len(cases))


if __name__ == '__main__':
    sys.exit(main())
