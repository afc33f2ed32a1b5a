#!/usr/bin/env python3
"""Hostile metafiles and what they cost to load and play.

Writes placeable WMF and EMF files that each ask the player for a lot of work or memory from few
bytes: object records that fill every slot, thousands of excluded clip rectangles, a polyline of
100,000 points in a wide pen, text of 300,000 characters with per-character advances, and headers
that declare a picture of 20000 x 20000 or 100000 x 100000 pixels, and a one-bit bitmap of
8192 x 8192 pixels. With --driver, each file is
replayed by that program (fuzz_GraphicFormats of a normal build replays one file and stops with
--mutations=0, given the file's folder) under /usr/bin/time -v, and the wall time and peak memory are printed.

    bench/hostile_metafiles.py OUT-FOLDER [--driver build/fuzz/fuzz_GraphicFormats] [--timeout 120]
    bench/hostile_metafiles.py fuzz/corpus/GraphicFormats --seeds

EMF files are not recognised by their data: the driver is given each EMF behind a byte that makes
the fuzz target load it as "x.emf".
"""
import argparse
import os
import re
import struct
import subprocess
import sys


def wmf(records, box=(0, 0, 100, 100), inch=96):
    """A placeable WMF: records are (function, [16-bit words]) or raw bytes."""
    parts = []
    largest = 3
    for r in records:
        if isinstance(r, bytes):
            parts.append(r)
            continue
        function, words = r
        largest = max(largest, 3 + len(words))
        parts.append(struct.pack("<IH", 3 + len(words), function) + struct.pack("<%dH" % len(words), *[w & 0xFFFF for w in words]))
    parts.append(struct.pack("<IH", 3, 0))
    body = b"".join(parts)
    words = [0, box[0] & 0xFFFF, box[1] & 0xFFFF, box[2] & 0xFFFF, box[3] & 0xFFFF, inch, 0, 0]
    checksum = 0xCDD7 ^ 0x9AC6
    for w in words:
        checksum ^= w
    placeable = struct.pack("<I8HH", 0x9AC6CDD7, *words, checksum)
    header = struct.pack("<HHHIHIH", 1, 9, 0x300, 9 + len(body) // 2, 16, largest, 0)
    return placeable + header + body


def emf(records, w=100, h=100):
    """An EMF of w x h pixels at 96 ppi; records are whole records (bytes)."""
    body = b"".join(records)
    eof = struct.pack("<5I", 14, 20, 0, 16, 20)
    fields = [1, 108, 0, 0, w - 1, h - 1, 0, 0, (w * 2540 + 48) // 96, (h * 2540 + 48) // 96,
              0x464D4520, 0x10000, 0, len(records) + 2, 16, 0, 0, 0, 960, 960, 254, 254, 0, 0, 0, 254000, 254000]
    head = bytearray(struct.pack("<27I", *[f & 0xFFFFFFFF for f in fields]))
    total = len(head) + len(body) + len(eof)
    struct.pack_into("<I", head, 48, total)
    return bytes(head) + body + eof


def emr(rtype, *params):
    return struct.pack("<II", rtype, 8 + 4 * len(params)) + struct.pack("<%dI" % len(params), *[p & 0xFFFFFFFF for p in params])


def objects_wmf(count=300_000):
    # Solid brushes, never deleted: every slot is taken after 65,535 of them. Then two slots
    # freed, taken again and selected, and a rectangle.
    tail = [(0x01F0, [9]), (0x01F0, [7]), (0x02FC, [0, 0xFF00, 0, 0]), (0x02FA, [5, 0, 0, 0, 0]),
            (0x012D, [7]), (0x012D, [9]), (0x041B, [50, 50, 0, 0])]
    return wmf([(0x02FC, [0, 0x00FF, 0x0000, 0])] * count + tail)


def exclude_clip_wmf(count=20_000):
    # One-unit holes on a grid: each record adds rectangles to the clip region.
    records = []
    side = int(count ** 0.5) + 1
    for i in range(count):
        x, y = (i % side) * 7, (i // side) * 7
        records.append((0x0415, [y + 1, x + 1, y, x]))  # bottom, right, top, left
    records += [(0x02FC, [0, 0x00FF, 0, 0]), (0x012D, [0]), (0x041B, [1000, 1000, 0, 0])]
    return wmf([(0x020B, [0, 0]), (0x020C, [1000, 1000])] + records, box=(0, 0, 1000, 1000))


def polyline_emf(count=100_000, pen_width=20):
    # A zig-zag over the whole picture in a wide pen.
    pts = b"".join(struct.pack("<hh", (i * 37) % 100, 0 if i % 2 else 99) for i in range(count))
    poly = struct.pack("<II4iI", 87, 28 + len(pts), 0, 0, 100, 100, count) + pts  # EMR_POLYLINE16
    pen = emr(38, 1, 0, pen_width, 0, 0x0000FF)  # EMR_CREATEPEN: index 1, solid, width, red
    return emf([pen, emr(37, 1), poly])


def glyphs_emf(count=300_000):
    # EMR_EXTTEXTOUTW of count characters, each with its own advance.
    text = ("Hostile " * (count // 8 + 1))[:count].encode("utf-16-le")
    text += b"\0" * (-len(text) % 4)
    dx = struct.pack("<%di" % count, *([1] * count))
    off_string = 76
    off_dx = off_string + len(text)
    rec = struct.pack("<II4iIff", 84, 76 + len(text) + len(dx), 0, 0, 100, 100, 1, 1.0, 1.0)
    rec += struct.pack("<iiIII4iI", 5, 20, count, off_string, 0, 0, 0, 0, 0, off_dx)
    return emf([emr(24, 0x0000FF), emr(18, 1), rec + text + dx])


def bitmap_emf(w=8192, h=8192):
    # EMR_STRETCHDIBITS of a one-bit DIB: w x h / 8 bytes that are 32 times larger as an image.
    dib = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 1, 0, 0, 0, 0, 2, 0) + struct.pack("<II", 0xFF, 0xFF)
    dib += b"\0" * (((w + 31) // 32 * 4) * h)
    rec = struct.pack("<II4i4i2i4I2I2i", 81, 80 + len(dib), 0, 0, 0, 0, 0, 0, 0, 0, w, h, 80, 48, 128, len(dib) - 48,
                      0, 0x00CC0020, 100, 100)
    return emf([rec + dib])


def overdraw_emf(count=100_000, side=2896):
    # A solid brush, no pen, then count rectangles over the whole picture.
    records = [emr(39, 1, 0, 0x0000FF, 0), emr(37, 1), emr(37, 0x80000008)]
    records += [emr(43, 0, 0, side + 1, side + 1)] * count
    return emf(records, side, side)


def declared_wmf(pixels):
    # Only the headers and the end record (46 bytes): the box alone declares the size.
    inch = 96
    units = pixels
    while units > 32767:
        units //= 2
        inch //= 2
    return wmf([], box=(0, 0, units, units), inch=inch)


# Small forms of the same files: seeds of the graphic fuzz target. EMF seeds start with a byte
# that makes the target load the rest as "x.emf" (enhanced metafiles are known by name only).
SEEDS = {
    "hostile-objects.wmf": lambda: objects_wmf(2000),
    "hostile-exclude-clip.wmf": lambda: exclude_clip_wmf(400),
    "hostile-polyline-named-emf.emf": lambda: b"\x07" + polyline_emf(2000),
    "hostile-glyphs-named-emf.emf": lambda: b"\x07" + glyphs_emf(2000),
    "hostile-declared-20000.wmf": lambda: declared_wmf(20000),
    "hostile-declared-100000.wmf": lambda: declared_wmf(100000),
    "hostile-overdraw-named-emf.emf": lambda: b"\x07" + overdraw_emf(200, 1024),
}

FILES = {
    "objects-300k.wmf": objects_wmf,
    "exclude-clip-20k.wmf": exclude_clip_wmf,
    "polyline-100k.emf": polyline_emf,
    "glyphs-300k.emf": glyphs_emf,
    "bitmap-8192.emf": bitmap_emf,
    "overdraw-100k.emf": overdraw_emf,
    "declared-20000.wmf": lambda: declared_wmf(20000),
    "declared-100000.wmf": lambda: declared_wmf(100000),
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--driver")
    ap.add_argument("--timeout", type=float, default=120)
    ap.add_argument("--seeds", action="store_true", help="write the small seeds into OUT-FOLDER instead")
    args = ap.parse_args()
    if args.seeds:
        for name, make in SEEDS.items():
            with open(os.path.join(args.out, name), "wb") as f:
                f.write(make())
        return 0
    os.makedirs(args.out, exist_ok=True)
    for name, make in FILES.items():
        # One folder per file: the driver replays the files of the folders it is given.
        folder = os.path.join(args.out, name.rsplit(".", 1)[0])
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, name)
        data = make()
        with open(path, "wb") as f:
            f.write(b"\x07" + data if name.endswith(".emf") else data)
        line = "%-22s %9d bytes" % (name, os.path.getsize(path))
        if args.driver:
            env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
            try:
                run = subprocess.run(["/usr/bin/time", "-v", args.driver, "--mutations=0", folder], env=env,
                                     capture_output=True, text=True, timeout=args.timeout)
                wall = re.search(r"Elapsed \(wall clock\) time.*: (.*)", run.stderr).group(1)
                rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", run.stderr).group(1))
                line += "   %10s s   %7.1f MB   exit %d" % (wall, rss / 1024, run.returncode)
            except subprocess.TimeoutExpired:
                line += "   > %g s (stopped)" % args.timeout
        print(line, flush=True)


if __name__ == "__main__":
    sys.exit(main())
