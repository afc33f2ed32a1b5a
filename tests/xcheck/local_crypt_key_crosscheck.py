#!/usr/bin/env python3
"""Cross-check of the local crypt key file, rebuilt with independent code.

With the null protector the key file must be named BytesToToken(SHA3-256(UTF-16LE(exe path +
",P2PCryptKey"))[:16]) + ".tmp", live in $XDG_DATA_HOME/Orvandel, and hold AESCryptWithTag of a
64-byte key under UTF-8(exe path + machine GUID + setting); a value that one run enciphers must
decipher here with that key, and in a second run. Deleting the file makes a new key. With the
user's protector the file holds the protected key (version byte 1, nonce, key, tag: 93 bytes)
and stays private.
"""
import argparse
import hashlib
import os
import stat
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from aes_tag_crosscheck import ctr  # noqa: E402

ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"


def open_tagged(sealed, password):
    """AESCryptWithTag decipher, written from the format."""
    if len(sealed) < 48 or len(sealed) % 16:
        return b""
    body, tag = sealed[:-32], sealed[-32:]
    if hashlib.sha3_256(password + body).digest() != tag or len(body) < 32:
        return b""
    plain = ctr(hashlib.sha3_256(password).digest(), body[:16], body[16:])
    pad = plain[-1]
    return plain[:-pad] if 1 <= pad <= 16 else b""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--source", required=True)
    args = ap.parse_args()
    exe = os.path.realpath(os.path.join(args.build, "tools", "crypto_probe"))
    failures = []

    def expect(what, ok):
        if not ok:
            failures.append(what)

    data_home = None

    def probe(*a):
        """One run of the probe on the data folder of the moment."""
        out = subprocess.run([exe, "local-key", *a], capture_output=True, text=True,
                             env=dict(os.environ, XDG_DATA_HOME=data_home))
        line = out.stdout.strip()
        if out.returncode != 0 or line.startswith("error"):
            raise SystemExit(f"crypto_probe local-key {' '.join(a)} failed: {line} {out.stderr}")
        return line

    guid, setting = "6b1f0c52-7d3e-4a9b-8c21-5e0f9a3d7b64", "crypt key setting"
    value = b"a connection password"
    with tempfile.TemporaryDirectory() as data_home:
        null = ["--null-protector", "--machine-guid", guid, "--setting", setting]

        digest = hashlib.sha3_256((exe + ",P2PCryptKey").encode("utf-16-le")).digest()
        name = "".join(ALPHABET[b & 63] for b in digest[:16]) + ".tmp"
        key_file = probe(*null, "keyfile")
        expect(f"key file {key_file} is {data_home}/Orvandel/{name}", key_file == os.path.join(data_home, "Orvandel", name))

        sealed = bytes.fromhex(probe(*null, "encrypt", value.hex()))
        password = (exe + guid + setting).encode("utf-8")
        with open(key_file, "rb") as f:
            key = open_tagged(f.read(), password)
        expect(f"the key file deciphers to 64 bytes (got {len(key)})", len(key) == 64)
        expect("the value deciphers here with that key", open_tagged(sealed, key) == value)
        expect("a second run deciphers the value", bytes.fromhex(probe(*null, "decrypt", sealed.hex())) == value)

        os.remove(key_file)
        expect("after deleting the key file the old value is lost",
               probe(*null, "decrypt", sealed.hex()) == "")

    with tempfile.TemporaryDirectory() as data_home:
        sealed = bytes.fromhex(probe("--machine-guid", guid, "encrypt", value.hex()))
        expect("protected key: a second run deciphers the value",
               bytes.fromhex(probe("--machine-guid", guid, "decrypt", sealed.hex())) == value)
        key_file = probe("--machine-guid", guid, "keyfile")
        with open(key_file, "rb") as f:
            blob = open_tagged(f.read(), (exe + guid).encode("utf-8"))
        expect(f"the key file holds a protected key (got {len(blob)} bytes)", len(blob) == 93 and blob[0] == 1)
        expect("the key file is 0600", stat.S_IMODE(os.stat(key_file).st_mode) == 0o600)
        expect("the data folder is 0700", stat.S_IMODE(os.stat(os.path.dirname(key_file)).st_mode) == 0o700)

    for f in failures:
        print("FAIL", f)
    print(f"local_crypt_key_crosscheck: {len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
