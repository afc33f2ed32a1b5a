#!/usr/bin/env python3
"""Cross-checks the database layer's field stream format against a reference encoder written here
with struct, hashlib and zlib, through tools/xkr_probe.

Every field type, null, both string formats and the blob limits (prefix, empty, the CRC-32 and
SHA3 markers of the writer and of the query) are written by the probe and compared byte for byte.
Tagged strings built here, whole or cut short or with a bad tag, are read back by the probe: the
text and the bytes left must match, a cut string must raise EReadError, a bad tag EAssertionFailed.
"""
import argparse
import hashlib
import os
import random
import struct
import subprocess
import sys
import zlib

UNKNOWN, STRING, INTEGER, FLOAT, DATETIME, BLOB, CURRENCY, INT64 = range(8)
ANSI, UNICODE = 0, 1
CRC_MARKER32, SHA3_MARKER32 = -17972948, -18000733
CRC_MARKER64, SHA3_MARKER64 = 0xFEEDC12C, 0xFEED54A3


def run_probe(probe, mode, records):
    data = b"".join(struct.pack("<I", len(r)) + r for r in records)
    out = subprocess.run([probe, mode], input=data, stdout=subprocess.PIPE, check=True).stdout
    results, pos = [], 0
    while pos < len(out):
        (n,) = struct.unpack_from("<I", out, pos)
        results.append(out[pos + 4:pos + 4 + n])
        pos += 4 + n
    if len(results) != len(records):
        raise SystemExit(f"probe {mode}: {len(results)} answers for {len(records)} records")
    return results


def units(s):
    return len(s.encode("utf-16-le")) // 2


def tagged(s):
    u = s.encode("utf-16-le")
    n = len(u) // 2
    if n == 0:
        return b"\x00"
    if n == 1:
        return b"\x02" + u
    ascii_only = all(ord(c) < 128 for c in s)
    head = bytes([3 if ascii_only else 4, n]) if n <= 254 else bytes([5 if ascii_only else 6]) + struct.pack("<i", n)
    return head + (s.encode("ascii") if ascii_only else u)


def sized(b):
    return struct.pack("<i", len(b)) + b


def as_blob(blob, query_limit):
    if query_limit == CRC_MARKER64:
        return struct.pack(">I", zlib.crc32(blob))
    if query_limit == SHA3_MARKER64:
        return hashlib.sha3_256(blob).digest()
    return blob


def reference(ftype, null, fmt, limit32, limit64, value):
    if null:
        return b"\x01"
    if ftype == INTEGER:
        return b"\x00" + struct.pack("<i", value)
    if ftype in (INT64, CURRENCY):
        return b"\x00" + struct.pack("<q", value)
    if ftype in (FLOAT, DATETIME):
        return b"\x00" + struct.pack("<d", value)
    if ftype == STRING and fmt == UNICODE:
        return tagged(value)
    if ftype in (STRING, UNKNOWN):
        return b"\x00" + sized(value.encode("cp1252", errors="replace"))
    if ftype == BLOB:
        if limit32 == CRC_MARKER32:
            data = struct.pack(">I", zlib.crc32(value))
        elif limit32 == SHA3_MARKER32:
            data = hashlib.sha3_256(value).digest()
        elif limit32 < 0:
            data = b""
        else:
            data = as_blob(value, limit64)
            if limit32 > 0:
                data = data[:limit32]
        return b"\x00" + sized(data)
    raise ValueError(ftype)


def payload(ftype, value):
    if ftype == INTEGER:
        return struct.pack("<i", value)
    if ftype in (INT64, CURRENCY):
        return struct.pack("<q", value)
    if ftype in (FLOAT, DATETIME):
        return struct.pack("<d", value)
    if ftype in (STRING, UNKNOWN):
        return value.encode("utf-16-le")
    return value


ASCII = "".join(chr(c) for c in range(32, 127))
ANSI_EXTRA = "\u00e9\u00fc\u00df\u00c7\u00e0\u20ac\u0153\u0178\u2019\u00a0\u00ff"
WIDE = "\u4e2d\u6587\u0416\u03a9"  # not in the ANSI code page: '?' there
ASTRAL = "\U0001F600\U00010348"      # two UTF-16 units each


def random_text(rng, n, repertoire):
    return "".join(rng.choice(repertoire) for _ in range(n))


def text_cases(rng, unicode_format):
    lengths = [0, 1, 2, 3, 127, 128, 253, 254, 255, 256, 1000] + [rng.randrange(0, 600) for _ in range(30)]
    repertoires = [ASCII, ASCII + ANSI_EXTRA, ASCII + WIDE]
    if unicode_format:
        repertoires.append(ASCII + ASTRAL)
    cases = []
    for n in lengths:
        for rep in repertoires:
            s = random_text(rng, n, rep)
            while units(s) > n and n > 0:  # astral characters count twice
                s = s[:-1]
            cases.append(s)
    cases += ["\u00e9", "\u20ac", "\U0001F600"] if unicode_format else ["\u00e9", "\u20ac"]
    return cases


def write_cases(rng):
    cases = []  # (ftype, null, fmt, limit32, limit64, value)
    for ftype in range(8):
        cases.append((ftype, True, UNICODE, 0, 0, None))
    ints = [0, 1, -1, 2**31 - 1, -2**31] + [rng.randrange(-2**31, 2**31) for _ in range(20)]
    cases += [(INTEGER, False, rng.choice((ANSI, UNICODE)), 0, 0, v) for v in ints]
    longs = [0, 1, -1, 2**63 - 1, -2**63] + [rng.randrange(-2**63, 2**63) for _ in range(20)]
    cases += [(INT64, False, UNICODE, 0, 0, v) for v in longs]
    cases += [(CURRENCY, False, ANSI, 0, 0, v) for v in longs]
    floats = [0.0, -0.0, 1.5, -2.25, 1e300, 5e-324, float("inf"), float("-inf")] + \
        [rng.uniform(-1e9, 1e9) for _ in range(20)]
    cases += [(FLOAT, False, UNICODE, 0, 0, v) for v in floats]
    cases += [(DATETIME, False, ANSI, 0, 0, v) for v in [0.0, 25569.5, 45000.75, -1.25] + [rng.uniform(0, 80000) for _ in range(10)]]
    for s in text_cases(rng, True):
        cases.append((STRING, False, UNICODE, 0, 0, s))
    for s in text_cases(rng, False):
        cases.append((STRING, False, ANSI, 0, 0, s))
        cases.append((UNKNOWN, False, rng.choice((ANSI, UNICODE)), 0, 0, s))
    blobs = [b"", b"\x00", bytes(range(256)), rng.randbytes(10), rng.randbytes(rng.randrange(1, 5000))]
    limits32 = [0, 1, 4, 10, 11, 300, -1, -2**31, CRC_MARKER32, SHA3_MARKER32]
    limits64 = [0, 100, CRC_MARKER64, SHA3_MARKER64, CRC_MARKER32, SHA3_MARKER32]
    for blob in blobs:
        for l32 in limits32:
            for l64 in limits64:
                cases.append((BLOB, False, UNICODE, l32, l64, blob))
    return cases


def encode_write(case):
    ftype, null, fmt, limit32, limit64, value = case
    head = struct.pack("<BBBiq", ftype, 1 if null else 0, fmt, limit32, limit64)
    return head + (b"" if null else payload(ftype, value))


def read_cases(rng):
    cases = []  # (bytes, expected answer)
    for s in text_cases(rng, True):
        t = tagged(s)
        tail = rng.randbytes(rng.randrange(0, 4))
        cases.append((t + tail, b"S\x00" + struct.pack("<i", len(tail)) + s.encode("utf-16-le")))
        if len(t) > 1:
            cases.append((t[:rng.randrange(1, len(t))], b"EEReadError"))
    cases.append((b"\x01", b"S\x01" + struct.pack("<i", 0)))
    cases.append((b"", b"EEReadError"))
    cases.append((b"\x05\xff\xff\xff\x7f" + b"A" * 16, b"EEReadError"))
    cases.append((b"\x06\x00\x00\x00\x80" + b"A" * 16, b"EEReadError"))
    for tag in (7, 8, 0x41, 0xFF):
        cases.append((bytes([tag, 0, 0]), b"EEAssertionFailed"))
    return cases


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--source", required=True)
    args = ap.parse_args()
    probe = os.path.join(args.build, "tools", "xkr_probe")
    if not os.access(probe, os.X_OK):
        print(f"missing {probe}")
        return 1
    rng = random.Random(3103)
    failures = 0

    cases = write_cases(rng)
    got = run_probe(probe, "write", [encode_write(c) for c in cases])
    for c, g in zip(cases, got):
        e = reference(*c)
        if g != e:
            failures += 1
            if failures <= 5:
                print(f"write {c[:5]} value {str(c[5])[:40]!r}: got {g[:40].hex()}, expected {e[:40].hex()}")

    rcases = read_cases(rng)
    got = run_probe(probe, "read", [b for b, _ in rcases])
    for (b, e), g in zip(rcases, got):
        if g != e:
            failures += 1
            if failures <= 10:
                print(f"read {b[:20].hex()}: got {g[:30]!r}, expected {e[:30]!r}")

    print(f"field stream: {len(cases)} values, {len(rcases)} tagged strings:",
          "ok" if failures == 0 else f"{failures} differences")
    return 0 if failures == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
