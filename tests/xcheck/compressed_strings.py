#!/usr/bin/env python3
"""Cross-check of the compressed-string format against independent implementations.

1. A real SQLite log database is built with python's sqlite3 module.
2. ".errlog" files are written from it by python alone: "RAW", "DEF" (zlib raw deflate, levels 9
   and 1) and "LZM" (python's lzma, FORMAT_RAW / LZMA1 with lc 3, lp 0, pb 2 and a 64 MiB
   dictionary; python writes an end marker, which our reader must accept). Our decoder
   (tools/cstr_probe unpack) must give back the exact bytes (cmp), and the sqlite3 tool must find
   the result sound (PRAGMA integrity_check prints ok).
3. The other way: python decodes what our "DEF" and "LZM" writers produce.
4. Every format code 0..9 round-trips through our writer and reader on the database, text,
   random bytes and runs.
Exit code 0 when everything matches.
"""
import argparse
import lzma
import os
import random
import sqlite3
import struct
import subprocess
import sys
import tempfile
import zlib

LZMA_FILTERS = [{"id": lzma.FILTER_LZMA1, "preset": 9, "dict_size": 1 << 26, "lc": 3, "lp": 0, "pb": 2}]
LZMA_HEADER = struct.pack("<HH", 5129, 5) + bytes([(2 * 5 + 0) * 9 + 3]) + struct.pack("<I", 1 << 26)

failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what)
    if not condition:
        failures.append(what)


def make_database(path):
    rnd = random.Random(11)
    con = sqlite3.connect(path)
    con.execute("PRAGMA page_size = 4096")
    con.execute("CREATE TABLE events(id INTEGER PRIMARY KEY, at REAL, level INTEGER, source TEXT, message TEXT, data BLOB)")
    con.execute("CREATE INDEX events_at ON events(at)")
    con.execute("CREATE TABLE modules(name TEXT PRIMARY KEY, version TEXT)")
    sources = ["XKR.Pool", "Net.P2P", "App.Main", "DB.Query", "UI.Grid"]
    rows = []
    for i in range(12000):
        message = "%s: operation %d finished in %d ms" % (rnd.choice(sources), rnd.randrange(500), rnd.randrange(10000))
        blob = bytes(rnd.randrange(256) for _ in range(rnd.randrange(0, 40))) if i % 7 == 0 else None
        rows.append((i, 45000 + i / 1440.0, rnd.randrange(5), rnd.choice(sources), message, blob))
    con.executemany("INSERT INTO events VALUES (?,?,?,?,?,?)", rows)
    con.executemany("INSERT INTO modules VALUES (?,?)", [("m%d" % i, "1.%d" % i) for i in range(50)])
    con.commit()
    con.close()
    return open(path, "rb").read()


def raw_deflate(data, level):
    c = zlib.compressobj(level, zlib.DEFLATED, -15, 8, zlib.Z_DEFAULT_STRATEGY)
    return c.compress(data) + c.flush()


def raw_inflate(data):
    d = zlib.decompressobj(-15)
    out = d.decompress(data) + d.flush()
    if not d.eof:
        raise ValueError("deflate stream not ended")
    return out


def lzma_decode(payload):
    if payload[:9] != LZMA_HEADER:
        raise ValueError("unexpected LZMA container header %s" % payload[:9].hex())
    d = lzma.LZMADecompressor(format=lzma.FORMAT_RAW, filters=[{"id": lzma.FILTER_LZMA1, "dict_size": 1 << 26, "lc": 3, "lp": 0, "pb": 2}])
    return d.decompress(payload[9:])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    args = parser.parse_args()
    probe = os.path.join(args.build, "tools", "cstr_probe")
    if not os.path.exists(probe):
        print("cstr_probe not built at " + probe)
        return 1

    with tempfile.TemporaryDirectory() as tmp:
        def path(name):
            return os.path.join(tmp, name)

        def write(name, data):
            with open(path(name), "wb") as f:
                f.write(data)

        def read(name):
            with open(path(name), "rb") as f:
                return f.read()

        def unpack(src, dst):
            """Both roads: the whole string and the file sink must give the same bytes."""
            r = subprocess.run([probe, "unpack", path(src), path(dst)], capture_output=True, text=True)
            if r.returncode != 0:
                return False, r.stderr.strip()
            s = subprocess.run([probe, "stream", path(src), path(dst) + ".streamed"], capture_output=True, text=True)
            if s.returncode != 0 or read(dst) != read(dst + ".streamed"):
                return False, "the streamed copy differs (%s)" % s.stderr.strip()
            return True, ""

        def pack(code, src, dst):
            subprocess.run([probe, "pack", str(code), path(src), path(dst)], check=True)
            return read(dst)

        def cmp(a, b):
            return subprocess.run(["cmp", "-s", path(a), path(b)]).returncode == 0

        def integrity(name):
            r = subprocess.run(["sqlite3", path(name), "PRAGMA integrity_check"], capture_output=True, text=True)
            return r.stdout.strip() == "ok"

        db = make_database(path("log.sql3"))
        print("database: %d bytes" % len(db))
        check(integrity("log.sql3"), "the source database is sound")

        # 2. Files written by python, read by us.
        fixtures = {
            "raw.errlog": b"RAW" + db,
            "def9.errlog": b"DEF" + raw_deflate(db, 9),
            "def1.errlog": b"DEF" + raw_deflate(db, 1),
            "lzm.errlog": b"LZM" + LZMA_HEADER + lzma.compress(db, format=lzma.FORMAT_RAW, filters=LZMA_FILTERS),
        }
        for name, data in fixtures.items():
            write(name, data)
            ok, err = unpack(name, name + ".sql3")
            check(ok, "%s (python-made, %d bytes) decodes %s" % (name, len(data), err))
            if ok:
                check(cmp("log.sql3", name + ".sql3"), "%s decodes to the exact bytes" % name)
                check(integrity(name + ".sql3"), "%s decodes to a sound database" % name)

        # 3. Strings written by us, read by python.
        for code, tag in ((6, b"DEF"), (7, b"DEF"), (8, b"LZM")):
            packed = pack(code, "log.sql3", "ours-%d" % code)
            check(packed[:3] == tag, "format %d writes the tag %s" % (code, tag.decode()))
            decoded = raw_inflate(packed[3:]) if tag == b"DEF" else lzma_decode(packed[3:])
            check(decoded == db, "python decodes our format %d exactly" % code)

        # 4. Every format code on several kinds of data, through our writer and reader.
        rnd = random.Random(5)
        text = "".join("line %d: the analyzer opened the log file\n" % (i % 311) for i in range(20000)).encode()
        kinds = {
            "database": db,
            "text": text,
            "random": bytes(rnd.randrange(256) for _ in range(200000)),
            "runs": (b"a" * 5000 + b"\0" * 70000 + b"xyz" * 3000) * 3,
        }
        for kind, data in kinds.items():
            write(kind, data)
            for code in range(10):
                packed = pack(code, kind, "%s.%d" % (kind, code))
                ok, err = unpack("%s.%d" % (kind, code), "%s.%d.out" % (kind, code))
                check(ok and cmp(kind, "%s.%d.out" % (kind, code)),
                      "%s, format %d (%s, %d -> %d bytes) round-trips %s" % (kind, code, packed[:3].decode("latin-1"), len(data), len(packed), err))
        check(integrity("database.4.out"), "the cfBest database is sound")

    print("%d failure(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
