#!/usr/bin/env python3
"""Cross-checks the protected settings form ("!CP ") against python's base64 and zlib, through
tools/settings_probe, which protects with the null protector (the blob is the zlib stream itself).

Our form: the header line "!CP <account> on <computer>" CR LF, then base64 with CR LF after every
76 characters; python's base64 and zlib.decompress give the UTF-8 text back. Python's form, made
with zlib.compress(level 9) and base64.encodebytes (LF breaks turned into CR LF) under another
header, decodes to the same text in ours. The empty text has no zlib step.
"""
import argparse
import base64
import os
import random
import subprocess
import sys
import zlib


def probe(path, mode, data=b""):
    return subprocess.run([path, mode], input=data, stdout=subprocess.PIPE, check=True).stdout


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    args = parser.parse_args()
    exe = os.path.join(args.build, "tools", "settings_probe")
    rng = random.Random(1125)
    failures = 0

    header = b"!CP " + probe(exe, "user") + b"\r\n"
    texts = ["[Main]\r\nKey=value\r\n\r\n", "\r\n", "[Été]\r\nNom=Café ☕ 𝄞\r\n\r\n"]
    alphabet = "abcdefghij =[]\r\néü€"
    texts += ["".join(rng.choice(alphabet) for _ in range(n)) for n in (1, 57, 300, 5000)]
    for text in texts:
        raw = text.encode("utf-8")
        ours = probe(exe, "encode", raw)
        if not ours.startswith(header):
            print(f"header: {ours[:60]!r} does not start with {header!r}")
            failures += 1
            continue
        lines = ours[len(header):].split(b"\r\n")
        if any(len(line) != 76 for line in lines[:-1]) or len(lines[-1]) > 76:
            print(f"line lengths {[len(line) for line in lines]} for a text of {len(raw)} bytes")
            failures += 1
        if zlib.decompress(base64.b64decode(b"".join(lines))) != raw:
            print(f"python cannot read our form of {text[:30]!r}")
            failures += 1
        theirs = b"!CP someone on elsewhere\r\n" + base64.encodebytes(zlib.compress(raw, 9)).replace(b"\n", b"\r\n")
        if probe(exe, "decode", theirs) != raw:
            print(f"we cannot read python's form of {text[:30]!r}")
            failures += 1
    if probe(exe, "encode", b"") != header or probe(exe, "decode", header) != b"":
        print("the empty text is not the header alone")
        failures += 1
    print(f"protected settings: {len(texts)} texts, {failures} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
