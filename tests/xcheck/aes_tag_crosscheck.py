#!/usr/bin/env python3
"""Cross-check of the tagged AES cipher and its counter mode against an independent computation.

The counter blocks are built here from the rule (bytes 0..7 of the IV a big-endian counter,
bytes 8..15 fixed) and enciphered with AES-256-ECB from python's `cryptography` (or, without it,
from the openssl command line); SHA3-256 comes from hashlib. Several blocks are checked, near
every kind of carry, since the common 128-bit counter agrees with this one on the first block.
"""
import argparse
import hashlib
import os
import subprocess
import sys


def aes_ecb(key, data):
    try:
        from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    except ImportError:
        return subprocess.run(["openssl", "enc", "-aes-256-ecb", "-nopad", "-K", key.hex()],
                              input=data, capture_output=True, check=True).stdout
    enc = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    return enc.update(data) + enc.finalize()


def counter_blocks(iv, count):
    high = int.from_bytes(iv[:8], "big")
    return b"".join(((high + k) % 2**64).to_bytes(8, "big") + iv[8:] for k in range(count))


def ctr(key, iv, data):
    stream = aes_ecb(key, counter_blocks(iv, (len(data) + 15) // 16))
    return bytes(a ^ b for a, b in zip(data, stream))


def seal(data, password, iv):
    pad = 16 - len(data) % 16
    body = iv + ctr(hashlib.sha3_256(password).digest(), iv, data + bytes([pad]) * pad)
    return body + hashlib.sha3_256(password + body).digest()


class Probe:
    def __init__(self, build):
        self.path = os.path.join(build, "tools", "crypto_probe")

    def __call__(self, *args):
        out = subprocess.run([self.path, *args], capture_output=True, text=True)
        line = out.stdout.strip()
        if out.returncode != 0 or line.startswith("error"):
            raise SystemExit(f"crypto_probe {' '.join(args[:2])} failed: {line} {out.stderr}")
        return bytes.fromhex(line)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--source", required=True)
    args = ap.parse_args()
    probe = Probe(args.build)
    failures = []

    def check(what, got, want):
        if got != want:
            failures.append(f"{what}: got {got.hex()[:64]}..., want {want.hex()[:64]}...")

    # Our encryption, rebuilt here from the IV it chose.
    for size in (1, 15, 16, 17, 33, 64, 100, 1000):
        password = os.urandom(size % 7 + 1)
        data = os.urandom(size)
        sealed = probe("aes-tag", "encrypt", password.hex(), data.hex())
        check(f"encrypt {size} bytes", sealed, seal(data, password, sealed[:16]))

    # Texts made here, with IVs at the carries, deciphered by us (five blocks each).
    tail = bytes.fromhex("0123456789abcdef")
    carries = ["00000000000000fe", "00000000000000ff", "0000ffffffffffff", "ffffffffffffffff", "7fffffffffffffff"]
    for high in carries:
        iv = bytes.fromhex(high) + tail
        password = b"pass " + high.encode()
        data = os.urandom(75)
        check(f"decrypt at IV {high}", probe("aes-tag", "decrypt", password.hex(), seal(data, password, iv).hex()), data)
        key = os.urandom(32)
        stream_data = os.urandom(16 * 5 + 3)
        check(f"counter mode at IV {high}", probe("ctr", key.hex(), iv.hex(), stream_data.hex()),
              ctr(key, iv, stream_data))

    # The vector of 16 bytes: IV, two blocks, tag.
    sealed = probe("aes-tag", "encrypt", b"p".hex(), bytes(16).hex())
    if len(sealed) != 80:
        failures.append(f"16 bytes sealed to {len(sealed)} bytes")

    for f in failures:
        print("FAIL", f)
    print(f"aes_tag_crosscheck: {len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
