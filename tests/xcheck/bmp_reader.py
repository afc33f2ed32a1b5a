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
