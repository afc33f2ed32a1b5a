#!/usr/bin/env python3
"""Cross-checks the remote database proxy's wire data, written by tools/xkr_p2p_probe, with an
independent reader of the binary filer built here on struct.

The request packets (named: version 1 with "QueryName"; unnamed: version 0 without it) and the
reply are decoded value by value after the base packet's version and "Synchronize". The
"OpenQuery" replies' data (header, byte 0, two rows of every field type, end mark FF FF FF FF)
is rebuilt here from the field stream format, in both string forms, and compared byte for byte.
The query request data (version 0 with parameters of every kind, version 2 with "MaxRowCount")
is decoded and its values compared. Rows made here (every field type, nulls of each, long and
non-ASCII strings in both string forms, values at the edges of their ranges) are read back by the
probe as the proxy client reads them, and the values it prints are compared.
"""
import argparse
import os
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from field_stream import tagged  # noqa: E402  (the field stream's tagged string form)


class Filer:
    def __init__(self, data):
        self.d, self.p = data, 0

    def take(self, n):
        if self.p + n > len(self.d):
            raise ValueError("unexpected end")
        b = self.d[self.p:self.p + n]
        self.p += n
        return b

    def value(self):
        tag = self.take(1)[0]
        if tag == 0:
            return None
        if tag == 2:
            return struct.unpack("<b", self.take(1))[0]
        if tag == 3:
            return struct.unpack("<h", self.take(2))[0]
        if tag == 4:
            return struct.unpack("<i", self.take(4))[0]
        if tag == 19:
            return struct.unpack("<q", self.take(8))[0]
        if tag in (8, 9):
            return tag == 9
        if tag == 6:
            return self.take(self.take(1)[0])
        if tag == 12:
            return self.take(struct.unpack("<i", self.take(4))[0])
        if tag == 20:
            return self.take(struct.unpack("<i", self.take(4))[0]).decode("utf-8")
        if tag == 21:
            return ("double", struct.unpack("<d", self.take(8))[0])
        if tag == 17:
            return ("date", struct.unpack("<d", self.take(8))[0])
        if tag == 16:
            return ("currency", struct.unpack("<q", self.take(8))[0])
        raise ValueError(f"tag {tag} at {self.p - 1}")

    def done(self):
        return self.p == len(self.d)


def packet(data, is_request):
    f = Filer(data)
    if f.value() != 0 or f.value() is not False:
        raise ValueError("base packet")
    version = f.value()
    out = {"version": version, "ConnexionID": f.value() & (2**64 - 1),
           "QueryID": f.value() & (2**64 - 1), "QueryIter": f.value()}
    if is_request and version == 1:
        out["QueryName"] = f.value()
    out["Name"] = f.value()
    out["Data"] = f.value()
    if not f.done():
        raise ValueError("trailing bytes")
    return out


def row(unicode_format):
    text = "h\u00e9llo"
    s = tagged(text) if unicode_format else b"\x00" + struct.pack("<i", 5) + text.encode("cp1252")
    blob = b"\x00\x01\xff"
    return (b"\x00" + s + b"\x00" + struct.pack("<i", -5) + b"\x00" + struct.pack("<d", 2.5)
            + b"\x00" + struct.pack("<d", 45000.25) + b"\x00" + struct.pack("<i", 3) + blob
            + b"\x00" + struct.pack("<q", 15000) + b"\x00" + struct.pack("<q", 3000000000) + b"\x01")


def rows_made_here(unicode_format):
    """A header and rows built here, and the lines the client's reader must print for them."""
    def s(text):
        if unicode_format:
            return tagged(text)
        b = text.encode("cp1252")
        return b"\x00" + struct.pack("<i", len(b)) + b
    header = b"S=1,I=2,F=3,D=4,B=5,C=6,L=7,U=0"
    long_text = "x" * 300 + ("\u20ac" if unicode_format else "\u00e9")
    rows = [
        (s("caf\u00e9 \u20ac"), struct.pack("<i", -2147483648), struct.pack("<d", -0.1), struct.pack("<d", 0.0),
         struct.pack("<i", 0), struct.pack("<q", -9223372036854775808), struct.pack("<q", 2**63 - 1), "plain"),
        (s(long_text), struct.pack("<i", 2147483647), struct.pack("<d", 1e300), struct.pack("<d", 45000.999988),
         struct.pack("<i", 4) + b"\x00\xff\x10\x80", struct.pack("<q", 15000), struct.pack("<q", -1), ""),
    ]
    data = header + b"\x00"
    lines = []
    for (sv, iv, fv, dv, bv, cv, lv, uv) in rows:
        u = uv.encode("cp1252")
        data += (b"\x00" + sv + b"\x00" + iv + b"\x00" + fv + b"\x00" + dv + b"\x00" + bv + b"\x00" + cv
                 + b"\x00" + lv + b"\x00" + struct.pack("<i", len(u)) + u)
    lines.append("\t".join(["caf\u00e9 \u20ac", "-2147483648", repr_g(-0.1), repr_g(0.0), "",
                            "-9223372036854775808", str(2**63 - 1), "plain"]))
    lines.append("\t".join([long_text, "2147483647", repr_g(1e300), repr_g(45000.999988), "00ff1080", "15000",
                            "-1", ""]))
    # A row of nulls: the null tag of tagged strings and the null flag of every other value are
    # both the byte 01.
    data += b"\x00" + b"\x01" * 8 + b"\xff\xff\xff\xff"
    lines.append("\t".join(["NULL"] * 8))
    return data, lines


def repr_g(v):
    return "%.17g" % v


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--source", required=True)
    args = ap.parse_args()
    probe = os.path.join(args.build, "tools", "xkr_p2p_probe")
    if not os.access(probe, os.X_OK):
        print(f"missing {probe}")
        return 1
    out = subprocess.run([probe], stdout=subprocess.PIPE, check=True).stdout.decode()
    items = {name: bytes.fromhex(h) for name, h in (line.split() for line in out.splitlines())}
    failures = []

    def check(what, got, expected):
        if got != expected:
            failures.append(f"{what}: got {got!r}, expected {expected!r}")

    check("named request", packet(items["request-named"], True),
          {"version": 1, "ConnexionID": 0x0102030405060708, "QueryID": 9, "QueryIter": 300,
           "QueryName": b"qry", "Name": b"OpenQuery", "Data": b"args"})
    check("plain request", packet(items["request-plain"], True),
          {"version": 0, "ConnexionID": 0, "QueryID": 0, "QueryIter": 0, "Name": b"ServerVersion", "Data": b""})
    check("reply", packet(items["reply"], False),
          {"version": 0, "ConnexionID": 77, "QueryID": 2**64 - 1, "QueryIter": -2, "Name": b"OpenDB",
           "Data": b"v3.00"})
    header = b"S=1,I=2,F=3,D=4,B=5,C=6,L=7,N=2"
    for fmt, uni in (("unicode", True), ("ansi", False)):
        p = packet(items[f"openquery-{fmt}"], False)
        check(f"openquery {fmt} handles", (p["ConnexionID"], p["QueryID"], p["QueryIter"], p["Name"]),
              (1, 2, 3, b"OpenQuery"))
        check(f"openquery {fmt} data", p["Data"], header + b"\x00" + row(uni) * 2 + b"\xff" * 4)

    f = Filer(items["requestdata-v0"])
    got = [f.value(), f.value(), f.value()]
    check("request data v0 head", got, [0, b"select :s", 8])
    params = []
    for _ in range(8):
        ver, name, ftype, value = f.value(), f.value(), f.value(), f.value()
        check("param version", ver, 0)
        params.append((name, ftype, value))
    check("params", params, [
        (b"s", 1, "caf\u00e9"), (b"i", 2, -300), (b"l", 7, -5000000000), (b"f", 3, ("double", 0.1)),
        (b"d", 4, ("date", 45000.5)), (b"c", 6, ("currency", 15000)), (b"b", 5, b"\x00\xfe"),
        (b"n", 0, None)])
    check("request data v0 tail", [f.value(), f.done()], [1024, True])
    f = Filer(items["requestdata-v2"])
    check("request data v2", [f.value(), f.value(), f.value(), f.value(), f.value(), f.done()],
          [2, b"delete", 0, 0, 0, True])

    for fmt in ("unicode", "ansi"):
        data, expected = rows_made_here(fmt == "unicode")
        out = subprocess.run([probe, "--read-rows", fmt, data.hex()], stdout=subprocess.PIPE,
                             check=True).stdout.decode("utf-8")
        check(f"rows made here, {fmt}", out.split("\n")[:-1], expected)

    for line in failures[:10]:
        print(line)
    print(f"proxy wire: {len(items)} items:", "ok" if not failures else f"{len(failures)} differences")
    return 0 if not failures else 1


if __name__ == "__main__":
    sys.exit(main())
