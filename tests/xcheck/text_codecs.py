#!/usr/bin/env python3
"""Cross-checks the core library's base64, CRC-32 and charset decoders against python's base64,
zlib.crc32 and codecs, on random data, through tools/codec_probe.

Base64: our encoding with and without CR LF breaks equals python's (encodebytes with CR LF and no
final break); our decoder reads python's output back, also with its LF breaks. CRC-32 equals
zlib.crc32. Charsets: text drawn from each named charset's repertoire, encoded by python, decodes
to the same text; UTF-8 with random (also invalid) bytes decodes as python's 'replace' does.
"""
import argparse
import base64
import os
import random
import struct
import subprocess
import sys
import zlib


def run_probe(probe, args, records):
    data = b"".join(struct.pack("<I", len(r)) + r for r in records)
    out = subprocess.run([probe] + args, input=data, stdout=subprocess.PIPE, check=True).stdout
    results, pos = [], 0
    while pos < len(out):
        (n,) = struct.unpack_from("<I", out, pos)
        results.append(out[pos + 4:pos + 4 + n])
        pos += 4 + n
    if len(results) != len(records):
        raise SystemExit(f"probe {args}: {len(results)} answers for {len(records)} records")
    return results


class Checker:
    def __init__(self, probe):
        self.probe = probe
        self.failures = 0

    def compare(self, label, args, records, expected):
        got = run_probe(self.probe, args, records)
        bad = [(r, g, e) for r, g, e in zip(records, got, expected) if g != e]
        for r, g, e in bad[:3]:
            print(f"{label}: input {r[:40]!r}... gave {g[:60]!r}, expected {e[:60]!r}")
        if bad:
            print(f"{label}: {len(bad)} of {len(records)} differ")
        self.failures += len(bad)


def random_bytes(rng, n):
    return bytes(rng.getrandbits(8) for _ in range(n))


def check_base64_crc(c, rng):
    lengths = list(range(0, 80)) + [rng.randrange(0, 5000) for _ in range(150)] + [56, 57, 58, 114, 115, 65536]
    data = [random_bytes(rng, n) for n in lengths]
    c.compare("base64", ["b64enc"], data, [base64.b64encode(d) for d in data])
    crlf = [base64.encodebytes(d).rstrip(b"\n").replace(b"\n", b"\r\n") for d in data]
    c.compare("base64 CR LF", ["b64enc-crlf"], data, crlf)
    c.compare("base64 decode CR LF", ["b64dec"], crlf, [d if len(e) >= 4 else b"" for d, e in zip(data, crlf)])
    lf = [base64.encodebytes(d) for d in data]
    c.compare("base64 decode LF", ["b64dec"], lf, [d if len(e) >= 4 else b"" for d, e in zip(data, lf)])
    c.compare("crc32", ["crc32"], data, [struct.pack("<I", zlib.crc32(d)) for d in data])


def single_byte_repertoire(codec):
    """The bytes python decodes on their own in a single-byte codec."""
    good = []
    for b in range(256):
        try:
            bytes([b]).decode(codec)
            good.append(b)
        except UnicodeDecodeError:
            pass
    return good


def double_byte_repertoire(codec, leads, trails):
    """Two-byte sequences that decode to one character and encode back to themselves."""
    chars = []
    for lead in leads:
        for trail in trails:
            seq = bytes([lead, trail])
            try:
                ch = seq.decode(codec)
            except UnicodeDecodeError:
                continue
            if len(ch) == 1 and ch.encode(codec) == seq:
                chars.append(ch)
    return chars


def check_single_byte(c, rng, charset, codec):
    good = single_byte_repertoire(codec)
    samples = [bytes(rng.choice(good) for _ in range(rng.randrange(1, 200))) for _ in range(40)]
    samples.append(bytes(good))
    c.compare(f"charset {charset}", ["charset", charset], samples, [s.decode(codec).encode("utf-8") for s in samples])


def check_text_codec(c, rng, charset, codec, pool):
    texts = ["".join(rng.choice(pool) for _ in range(rng.randrange(1, 80))) for _ in range(40)]
    samples = [t.encode(codec) for t in texts]
    c.compare(f"charset {charset}", ["charset", charset], samples, [t.encode("utf-8") for t in texts])


def check_charsets(c, rng):
    for n in range(1250, 1259):
        if n != 1252:
            check_single_byte(c, rng, f"windows-{n}", f"cp{n}")
    # windows-1252 is the ANSI code page: python's table, plus the five unassigned bytes as C1 controls.
    ansi = bytes(range(256))
    expected = "".join(chr(b) if b in (0x81, 0x8D, 0x8F, 0x90, 0x9D) else bytes([b]).decode("cp1252") for b in ansi)
    for name in ("windows-1252", "us-ascii", "", "no-such-charset"):
        c.compare(f"charset {name!r} (ANSI)", ["charset", name], [ansi], [expected.encode("utf-8")])
    for n in (1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 14, 15):
        check_single_byte(c, rng, f"iso-8859-{n}", f"iso8859_{n}")
    check_single_byte(c, rng, "koi8-r", "koi8_r")
    ascii_pool = [chr(x) for x in range(0x20, 0x7F)]
    gbk = double_byte_repertoire("gbk", range(0x81, 0xFF), range(0x40, 0xFF))
    check_text_codec(c, rng, "gb2312", "gbk", ascii_pool + gbk)
    jis = [ch for ch in double_byte_repertoire("cp932", range(0x81, 0xA0), range(0x40, 0xFD))
           if _encodes(ch, "iso2022_jp")]
    check_text_codec(c, rng, "iso-2022-jp", "iso2022_jp", ascii_pool + jis)
    wide = ascii_pool + [chr(x) for x in range(0xA0, 0xD800, 97)] + [chr(x) for x in range(0x10000, 0x10FFFF, 4099)]
    for charset, codec in (("utf-16", "utf-16-le"), ("utf-16le", "utf-16-le"), ("utf-16be", "utf-16-be"),
                           ("utf-32", "utf-32-le"), ("utf-32le", "utf-32-le"), ("utf-32be", "utf-32-be"),
                           ("utf-8", "utf-8")):
        check_text_codec(c, rng, charset, codec, wide)
    # An incomplete trailing unit is dropped.
    texts = ["".join(rng.choice(wide) for _ in range(20)) for _ in range(10)]
    c.compare("utf-16 odd tail", ["charset", "utf-16be"], [t.encode("utf-16-be") + b"\x01" for t in texts],
              [t.encode("utf-8") for t in texts])
    c.compare("utf-32 cut tail", ["charset", "utf-32"], [t.encode("utf-32-le") + b"\x01\x02\x03" for t in texts],
              [t.encode("utf-8") for t in texts])
    # UTF-8 with damage: python's 'replace' substitutes maximal invalid subparts, as our decoder does.
    damaged = [random_bytes(rng, rng.randrange(1, 60)) for _ in range(200)]
    c.compare("utf-8 damaged", ["charset", "utf-8"], damaged,
              [d.decode("utf-8", "replace").encode("utf-8") for d in damaged])


def _encodes(ch, codec):
    try:
        ch.encode(codec)
        return True
    except UnicodeEncodeError:
        return False


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--source", required=True)
    args = ap.parse_args()
    probe = os.path.join(args.build, "tools", "codec_probe")
    if not os.access(probe, os.X_OK):
        print(f"missing {probe}")
        return 1
    rng = random.Random(1105)
    c = Checker(probe)
    check_base64_crc(c, rng)
    check_charsets(c, rng)
    print("text codecs:", "ok" if c.failures == 0 else f"{c.failures} differences")
    return 0 if c.failures == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
