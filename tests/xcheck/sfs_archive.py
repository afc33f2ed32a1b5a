#!/usr/bin/env python3
"""Cross-check of the SFS archive format with an independent writer and reader.

1. python3 alone writes archives: the binary filer's records (version tags, names as byte strings,
   UTF-8 or UTF-16 texts, compact integers, object lists by "ClassName" then "ClassID"), framed
   streams made of stored LZRW1-KH blocks (flag $80), entries stored as they are, as framed
   streams, as "RAW" and "DEF" compressed strings (zlib raw deflate), nested folders, and both
   signatures ("SFSv1.01" with texts, "SFSv1.00" with Windows-1252 byte strings). Our reader
   (tools/sfs_tool list / cat) must report the same tree and give back the exact bytes.
2. The other way: our writer (tools/sfs_tool pack) packs files in every style but RC5, and
   python reads the archive with its own LZRW1-KH decoder (written from the block format),
   zlib's raw inflate and lzma's raw LZMA1 decoder, checking layout, ID, records and contents.
3. Bombs: python writes entries whose recorded size is 10 but whose compressed strings stand for
   4 GiB (deflate) and 256 MiB (LZMA); our reader, with 512 MiB of address space, refuses each at
   the recorded size, and still reads a sound entry beside them.
Exit code 0 when everything matches.

--write-seeds FOLDER writes the bomb archive and the two bomb strings (made smaller: 64 MiB each)
as fuzz seeds: fuzz/corpus/SFSArchive/bombs, fuzz/corpus/DeCompressString/bomb-def and bomb-lzm
were made so.
"""
import argparse
import lzma
import os
import random
import struct
import subprocess
import sys
import tempfile
import zlib

failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what)
    if not condition:
        failures.append(what)


# ---- the binary filer, writing

def f_int(v):
    if -128 <= v <= 127:
        return bytes([2]) + struct.pack("<b", v)
    if -32768 <= v <= 32767:
        return bytes([3]) + struct.pack("<h", v)
    if -2**31 <= v < 2**31:
        return bytes([4]) + struct.pack("<i", v)
    return bytes([19]) + struct.pack("<q", v)


def f_bytes(b):
    if len(b) <= 255:
        return bytes([6, len(b)]) + b
    return bytes([12]) + struct.pack("<i", len(b)) + b


def f_text(s, form):
    """A text in one of the forms a reader must accept: 'ascii' bytes, 'utf8' (tag 20), 'utf16' (tag 18)."""
    if form == "utf8":
        b = s.encode("utf-8")
        return bytes([20]) + struct.pack("<i", len(b)) + b
    if form == "utf16":
        b = s.encode("utf-16-le")
        return bytes([18]) + struct.pack("<i", len(b) // 2) + b
    return f_bytes(s.encode("ascii"))


def object_list(items):
    """items: (class name, record bytes); the class is named the first time, then indexed."""
    out = f_int(0) + bytes([1])
    seen = []
    for cls, record in items:
        if cls in seen:
            out += f_int(seen.index(cls))
        else:
            seen.append(cls)
            out += f_bytes(cls.encode("ascii"))
        out += record
    return out + bytes([0])


# ---- framed LZRW1-KH streams

def framed_stored(data):
    out = struct.pack("<i", len(data))
    for i in range(0, len(data), 32768):
        chunk = data[i:i + 32768]
        out += struct.pack("<H", len(chunk) + 1) + b"\x80" + chunk + struct.pack("<I", sum(chunk) & 0xFFFFFFFF)
    return out


def lzrw1kh_block(src):
    if len(src) <= 1:
        return b""
    if src[0] == 0x80:
        return src[1:]
    out = bytearray()
    pos = 3
    control = (src[1] << 8) | src[2]
    bits = 16
    while pos < len(src):
        if bits == 0:
            control = (src[pos] << 8) | src[pos + 1]
            pos += 2
            bits = 16
            continue
        flag = control & 0x8000
        control = (control << 1) & 0xFFFF
        bits -= 1
        if not flag:
            out.append(src[pos])
            pos += 1
            continue
        offset = (src[pos] << 4) | (src[pos + 1] >> 4)
        if offset == 0:  # a run: $00, (count - 16) as 12 bits, the byte
            count = (((src[pos + 1] & 0x0F) << 8) | src[pos + 2]) + 16
            out += bytes([src[pos + 3]]) * count
            pos += 4
        else:
            length = (src[pos + 1] & 0x0F) + 3
            for _ in range(length):
                out.append(out[-offset])
            pos += 2
    return bytes(out)


def framed_decode(buf, pos):
    """Decodes the framed stream at pos; returns (data, position after it)."""
    total = struct.unpack_from("<i", buf, pos)[0]
    pos += 4
    out = b""
    while len(out) < total:
        n = struct.unpack_from("<H", buf, pos)[0]
        block = lzrw1kh_block(buf[pos + 2:pos + 2 + n])
        pos += 2 + n
        if struct.unpack_from("<I", buf, pos)[0] != sum(block) & 0xFFFFFFFF:
            raise ValueError("block sum differs")
        pos += 4
        out += block
    if len(out) != total:
        raise ValueError("framed total differs")
    return out, pos


# ---- the binary filer, reading

class Reader:
    def __init__(self, data):
        self.d = data
        self.p = 0

    def tag(self):
        t = self.d[self.p]
        self.p += 1
        return t

    def int(self):
        t = self.tag()
        fmt = {2: "<b", 3: "<h", 4: "<i", 19: "<q"}[t]
        v = struct.unpack_from(fmt, self.d, self.p)[0]
        self.p += struct.calcsize(fmt)
        return v

    def text(self):
        t = self.tag()
        if t == 6:
            n = self.d[self.p]
            self.p += 1
            return self.take(n).decode("cp1252")
        n = struct.unpack_from("<i", self.d, self.p)[0]
        self.p += 4
        if t == 12:
            return self.take(n).decode("cp1252")
        if t == 20:
            return self.take(n).decode("utf-8")
        if t == 18:
            return self.take(2 * n).decode("utf-16-le")
        raise ValueError("tag %d is no text" % t)

    def take(self, n):
        b = self.d[self.p:self.p + n]
        self.p += n
        return b

    def object_list(self, read_item):
        assert self.int() == 0
        assert self.tag() == 1
        classes, items = [], []
        while self.d[self.p] != 0:
            if self.d[self.p] in (6, 12, 20):
                classes.append(self.text())
                cls = classes[-1]
            else:
                cls = classes[self.int()]
            items.append(read_item(cls))
        self.p += 1
        return items

    def directory(self, cls="TSFSDirectory"):
        assert cls == "TSFSDirectory", cls
        assert self.int() == 0
        name = self.text()
        dirs = self.object_list(self.directory)
        files = self.object_list(self.file)
        return {"name": name, "dirs": dirs, "files": files}

    def file(self, cls):
        assert cls == "TSFSFile", cls
        assert self.int() == 0
        return {"name": self.text(), "offset": self.int(), "size": self.int(), "actual": self.int(),
                "style": self.int()}


# ---- writing archives in python

def python_archive(signature, ident, tree, form):
    """tree: {"dirs": [(name, tree)], "files": [(name, style, stored bytes, actual size)]}."""
    data = bytearray()

    def record(name, node):
        subdirs = [("TSFSDirectory", record(n, sub)) for n, sub in node.get("dirs", [])]
        files = []
        for fname, style, stored, actual in node.get("files", []):
            offset = 12 + len(data)
            data.extend(stored)
            rec = f_int(0) + name_of(fname) + f_int(offset) + f_int(len(stored)) + f_int(actual) + f_int(style)
            files.append(("TSFSFile", rec))
        return f_int(0) + name_of(name) + object_list(subdirs) + object_list(files)

    def name_of(s):
        if signature == b"SFSv1.00":
            return f_bytes(s.encode("cp1252"))
        return f_text(s, form if any(ord(c) > 127 for c in s) else "ascii")

    root = record("\\", tree)
    ident = ident[:32].ljust(32, b" ")
    return signature + struct.pack("<I", 12 + len(data)) + bytes(data) + ident + framed_stored(root)


def raw_deflate(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def deflate_bomb(mebibytes):
    """A raw deflate stream of that many MiB of zeros, about 1 KiB per MiB: the second flushed block
    only copies from the zeros before it, so it is repeated."""
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    zeros = bytes(1 << 20)
    first = c.compress(zeros) + c.flush(zlib.Z_SYNC_FLUSH)
    nxt = c.compress(zeros) + c.flush(zlib.Z_SYNC_FLUSH)
    return first + nxt * (mebibytes - 1) + b"\x03\x00"  # an empty final block ends it


def lzma_bomb(mebibytes):
    """The LZMA container of that many MiB of zeros (the stream ends with a marker)."""
    c = lzma.LZMACompressor(format=lzma.FORMAT_RAW,
                            filters=[{"id": lzma.FILTER_LZMA1, "preset": 0, "dict_size": 1 << 20}])
    zeros = bytes(1 << 20)
    out = b"".join(c.compress(zeros) for _ in range(mebibytes)) + c.flush()
    return LZMA_HEADER + out


def bomb_archive(def_mebibytes, lzm_mebibytes):
    files = [("def bomb", 5, b"DEF" + deflate_bomb(def_mebibytes), 10),
             ("lzm bomb", 6, b"LZM" + lzma_bomb(lzm_mebibytes), 10),
             ("sound", 5, b"DEF" + raw_deflate(b"0123456789"), 10)]
    return python_archive(b"SFSv1.01", b"bombs", {"files": files}, "utf8")


def built_with_address_sanitizer(tool):
    with open(tool, "rb") as f:
        return b"__asan_init" in f.read()


def run_limited(tool, address_space, *args):
    # An AddressSanitizer build reserves its shadow memory as it starts, which an address-space
    # limit refuses: there the tool runs without the limit, and the refusal at the recorded size
    # is still checked by its message.
    def limit():
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))
    preexec = None if built_with_address_sanitizer(tool) else limit
    return subprocess.run([tool] + list(args), capture_output=True, check=False, preexec_fn=preexec)


def raw_inflate(data):
    d = zlib.decompressobj(-15)
    return d.decompress(data) + d.flush()


LZMA_HEADER = struct.pack("<HH", 5129, 5) + bytes([(2 * 5 + 0) * 9 + 3]) + struct.pack("<I", 1 << 26)


def lzma_decode(payload):
    if payload[:9] != LZMA_HEADER:
        raise ValueError("unexpected LZMA container header")
    d = lzma.LZMADecompressor(format=lzma.FORMAT_RAW,
                              filters=[{"id": lzma.FILTER_LZMA1, "dict_size": 1 << 26, "lc": 3, "lp": 0, "pb": 2}])
    return d.decompress(payload[9:])


def x86_decode(data):
    """The x86 call filter's decoding: from byte 1024 on, the value after each $E8 loses its position."""
    b = bytearray(data)
    if len(b) <= 1024:
        return bytes(b)
    i = 1024
    while i < len(b) - 5:
        if b[i] == 0xE8:
            v = struct.unpack_from("<i", b, i + 1)[0]
            struct.pack_into("<I", b, i + 1, (v - i) & 0xFFFFFFFF)
            i += 5
        else:
            i += 1
    return bytes(b)


def content_of(stored, style, actual):
    if style == 0:
        return stored
    if style == 1:
        return framed_decode(stored, 0)[0]
    if not stored:
        return b""
    tag, payload = stored[:3], stored[3:]
    if tag == b"RAW":
        out = payload
    elif tag == b"DEF":
        out = raw_inflate(payload)
    elif tag == b"LZM":
        out = lzma_decode(payload)
    elif tag == b"LZe":
        out = x86_decode(lzma_decode(payload))
    else:
        return None  # UCL: no independent decoder here (our reader's round trip covers it)
    return out[:actual]


def run(tool, *args):
    return subprocess.run([tool] + list(args), capture_output=True, check=False)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--write-seeds")
    args = parser.parse_args()
    if args.write_seeds:
        with open(os.path.join(args.write_seeds, "bombs"), "wb") as f:
            f.write(bomb_archive(64, 64))
        with open(os.path.join(args.write_seeds, "bomb-def"), "wb") as f:
            f.write(b"DEF" + deflate_bomb(64))
        with open(os.path.join(args.write_seeds, "bomb-lzm"), "wb") as f:
            f.write(b"LZM" + lzma_bomb(64))
        return 0
    tool = os.path.join(args.build, "tools", "sfs_tool")
    rnd = random.Random(19)
    text = b"".join(b"line %d of a text that repeats itself\n" % (i % 50) for i in range(2000))
    noise = bytes(rnd.randrange(256) for _ in range(3000))

    with tempfile.TemporaryDirectory() as tmp:
        # 1. python writes, we read.
        for signature, form in ((b"SFSv1.01", "utf8"), (b"SFSv1.01", "utf16"), (b"SFSv1.00", None)):
            label = "%s %s" % (signature.decode(), form or "ansi")
            files_root = [
                ("plain.bin", 0, noise, len(noise)),
                ("framed.txt", 1, framed_stored(text), len(text)),
                ("empty", 0, b"", 0),
            ]
            sub_files = [
                ("raw entry", 4, b"RAW" + noise[:500], 500),
                ("def entry", 5, b"DEF" + raw_deflate(text), len(text)),
                ("caf\u00e9.bmp", 0, b"BM-cafe", 7),
            ]
            tree = {"files": files_root,
                    "dirs": [("Sub", {"files": sub_files, "dirs": [("deeper", {"files": [("x", 0, b"xyz", 3)]})]})]}
            path = os.path.join(tmp, "py.sfs")
            open(path, "wb").write(python_archive(signature, b"python ID", tree, form))
            listing = run(tool, "list", path)
            check(listing.returncode == 0, label + ": our reader opens it (%s)" % listing.stderr.decode().strip())
            lines = listing.stdout.decode("utf-8").splitlines()
            check(lines[:3] == ["version\t" + signature.decode(), "id\tpython ID", "crypted\t0"],
                  label + ": version and ID lines")
            expected = []
            for name, style, stored, actual in [("\\Sub\\deeper\\x", 0, b"xyz", 3)] + \
                    [("\\Sub\\" + n, s, st, a) for n, s, st, a in sub_files] + \
                    [("\\" + n, s, st, a) for n, s, st, a in files_root]:
                head = "".join(chr(c) if 33 <= c < 127 else "." for c in stored[:3]) if len(stored) >= 3 else ""
                expected.append("%d\t%d\t%d\t%s\t%s" % (style, len(stored), actual, head, name))
            check(lines[3:] == expected, label + ": the tree, records and order")
            for name, content in (("plain.bin", noise), ("framed.txt", text), ("empty", b""),
                                  ("sub/RAW ENTRY", noise[:500]), ("SUB\\def entry", text),
                                  ("Sub/deeper/x", b"xyz"), ("sub/caf\u00c9.bmp", b"BM-cafe")):
                got = run(tool, "cat", path, name)
                check(got.returncode == 0 and got.stdout == content, label + ": content of " + name)

        # 2. we write, python reads.
        inputs = {"text.txt": text, "noise.bin": noise, "zeros": bytes(100 * 1024), "tiny": b"abc",
                  "small.txt": text[:100], "empty": b""}
        for name, data in inputs.items():
            open(os.path.join(tmp, name), "wb").write(data)
        for style in (0, 1, 2, 4, 5, 6, 7):
            lst = os.path.join(tmp, "list")
            with open(lst, "w") as f:
                f.write("# every input, one in a folder\n")
                for name in inputs:
                    f.write("%s\n" % name)
                f.write("folder/inner/moved=text.txt\n")
            out = os.path.join(tmp, "ours%d.sfs" % style)
            r = run(tool, "pack", out, lst, "--style", str(style), "--id", "OUR ARCHIVE ID")
            check(r.returncode == 0, "style %d: packed (%s)" % (style, r.stderr.decode().strip()))
            buf = open(out, "rb").read()
            label = "style %d" % style
            check(buf[:8] == b"SFSv1.01", label + ": signature")
            trailer = struct.unpack_from("<I", buf, 8)[0]
            check(buf[trailer:trailer + 32] == b"OUR ARCHIVE ID".ljust(32, b" "), label + ": blank-padded ID")
            tree_bytes, end = framed_decode(buf, trailer + 32)
            check(end == len(buf), label + ": the framed tree ends the archive")
            root = Reader(tree_bytes).directory()
            check(root["name"] == "\\", label + ": root named \\")
            names = [f["name"] for f in root["files"]]
            check(names == list(inputs), label + ": files in list order")
            offset = 12
            ok = True
            for f in root["files"]:
                data = inputs[f["name"]]
                ok &= f["offset"] == offset and f["actual"] == len(data)
                offset += f["size"]
                stored = buf[f["offset"]:f["offset"] + f["size"]]
                want_style = style
                if style == 2:
                    want_style = 1 if f["name"] in ("text.txt", "zeros", "small.txt") else 0
                ok &= f["style"] == want_style
                got = content_of(stored, f["style"], f["actual"])
                if got is not None:
                    ok &= got == data
                else:
                    ok &= f["style"] == 4 and stored[:3] == b"UCL" and len(data) > 4095
                if style >= 4 and len(data) <= 4095 and data:
                    ok &= stored[:3] in (b"DEF", b"RAW")
            check(ok, label + ": offsets, sizes, styles and contents")
            inner = root["dirs"][0]["dirs"][0]
            check(root["dirs"][0]["name"] == "folder" and inner["name"] == "inner"
                  and inner["files"][0]["name"] == "moved", label + ": nested folders")
            check(offset == root["dirs"][0]["dirs"][0]["files"][0]["offset"], label + ": entries follow each other")

        # 3. Bombs stop at the recorded size.
        path = os.path.join(tmp, "bombs.sfs")
        open(path, "wb").write(bomb_archive(4096, 256))
        for name, tag in (("def bomb", "DEF"), ("lzm bomb", "LZM")):
            got = run_limited(tool, 512 << 20, "cat", path, name)
            message = 'DeCompressString : "%s" data decodes to more than 10 bytes.' % tag
            check(got.returncode != 0 and message in got.stderr.decode("utf-8", "replace"),
                  "%s: refused at the recorded size (%s)" % (name, got.stderr.decode("utf-8", "replace").strip()))
        got = run_limited(tool, 512 << 20, "cat", path, "sound")
        check(got.returncode == 0 and got.stdout == b"0123456789", "a sound entry beside the bombs reads")

        # Names in the ANSI form.
        with open(os.path.join(tmp, "list"), "w") as f:
            f.write("\u00e9t\u00e9=tiny\n")
        out = os.path.join(tmp, "ansi.sfs")
        r = run(tool, "pack", out, os.path.join(tmp, "list"), "--ansi")
        buf = open(out, "rb").read()
        trailer = struct.unpack_from("<I", buf, 8)[0]
        root = Reader(framed_decode(buf, trailer + 32)[0]).directory()
        check(r.returncode == 0 and buf[:8] == b"SFSv1.00" and root["files"][0]["name"] == "\u00e9t\u00e9"
              and b"\x06\x03\xe9t\xe9" in framed_decode(buf, trailer + 32)[0], "SFSv1.00: Windows-1252 names")

    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
