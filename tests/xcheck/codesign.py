#!/usr/bin/env python3
"""Cross-check of the signature mark and the Authenticode reader against independent code.

Keys are made here with python's `cryptography` (P-256). Marks built here (SHA3-256 of the content,
followed by the footer when there is one, signed as a prehashed digest, r || s big-endian, footer
n << 24 | n * 0x9E37) are read by ours through codesign_probe, including every kind of damage;
marks appended by codesign_mark verify here. A holder of a mark made for a named signer tries to
pass it off as the maker's: footer cut off, zeroed or moved in front of the signature.
Authenticode: small PE images are built here around a PKCS #7 message made by
`openssl cms -sign -nodetach`, with one and two certificate entries and a damaged signature; an
ELF program gives no signer. Then small PE images (PE32 and PE32+) are signed the real way by
osslsigncode, whose signed content is an SpcIndirectDataContent SEQUENCE, with a throwaway
self-signed certificate that openssl makes here; a changed byte of that content or of the
signature gives no signer.
"""
import argparse
import os
import struct
import subprocess
import sys
import tempfile

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import Prehashed, decode_dss_signature, encode_dss_signature
from cryptography.x509.oid import NameOID
import datetime
import shutil

M = 0x9E37


def sha3(data):
    h = hashes.Hash(hashes.SHA3_256())
    h.update(data)
    return h.finalize()


def sign(key, content):
    der = key.sign(sha3(content), ec.ECDSA(Prehashed(hashes.SHA3_256())))
    r, s = decode_dss_signature(der)
    return r.to_bytes(32, "big") + s.to_bytes(32, "big")


def footer(n):
    return struct.pack("<I", (n << 24) | (n * M))


def is_footer(word):
    n = word >> 24
    return (word & 0xFFFFFF) == n * M


def unnamed_mark(key, content):
    while True:  # as the tool does: never a signature whose end reads as a footer
        sig = sign(key, content)
        if not is_footer(struct.unpack("<I", sig[-4:])[0]):
            return content + sig


def named_mark(key, program, name):
    content = program + name
    return content + sign(key, content + footer(len(name))) + footer(len(name))


def named_mark_uncovered(key, program, name):
    """The earlier form, whose signature left the footer out: it can be cut to the maker's."""
    content = program + name
    return content + sign(key, content) + footer(len(name))


def pub_hex(key):
    return key.public_key().public_bytes(serialization.Encoding.X962, serialization.PublicFormat.CompressedPoint).hex()


def verify_here(key, data):
    """The signer by independent code: None when the mark does not verify."""
    word = struct.unpack("<I", data[-4:])[0]
    n, foot = (word >> 24, 4) if is_footer(word) else (0, 0)
    signed = len(data) - foot - 64
    content, sig = data[:signed], data[signed:signed + 64]
    if not foot and len(content) >= 4 and is_footer(struct.unpack("<I", content[-4:])[0]) and content[-1] != 0:
        return None  # a named mark's footer moved in front of its signature
    try:
        key.public_key().verify(encode_dss_signature(int.from_bytes(sig[:32], "big"), int.from_bytes(sig[32:], "big")),
                                sha3(content + data[len(data) - foot:]), ec.ECDSA(Prehashed(hashes.SHA3_256())))
    except Exception:
        return None
    return content[len(content) - n:].decode() if n else "Orvandel"


def flip(data, index):
    b = bytearray(data)
    b[index] ^= 0x01
    return bytes(b)


def make_pe(entries, pe32plus=False):
    """A minimal PE image whose data directory 4 points at a certificate table of these entries."""
    magic, count_at = (0x20B, 108) if pe32plus else (0x10B, 92)
    optional_size = count_at + 4 + 16 * 8
    dos = bytearray(64)
    dos[0:2] = b"MZ"
    struct.pack_into("<I", dos, 0x3C, 64)
    coff = struct.pack("<4sHHIIIHH", b"PE\0\0", 0x14C, 0, 0, 0, 0, optional_size, 0x102)
    header_end = 64 + len(coff) + optional_size
    table_offset = (header_end + 7) & ~7
    table = b""
    for data in entries:
        entry = struct.pack("<IHH", 8 + len(data), 0x200, 2) + data
        table += entry + b"\0" * (-len(entry) % 8)
    optional = bytearray(optional_size)
    struct.pack_into("<H", optional, 0, magic)
    struct.pack_into("<I", optional, count_at, 16)
    struct.pack_into("<II", optional, count_at + 4 + 4 * 8, table_offset, len(table))
    image = bytes(dos) + coff + bytes(optional)
    return image + b"\0" * (table_offset - len(image)) + table


def make_program(pe32plus=False):
    """A small PE image with one section (a `ret`) and no certificate table, as a linker leaves it."""
    magic, count_at = (0x20B, 108) if pe32plus else (0x10B, 92)
    optional_size = count_at + 4 + 16 * 8
    dos = bytearray(64)
    dos[0:2] = b"MZ"
    struct.pack_into("<I", dos, 0x3C, 64)
    coff = struct.pack("<4sHHIIIHH", b"PE\0\0", 0x8664 if pe32plus else 0x14C, 1, 0, 0, 0, optional_size, 0x102)
    optional = bytearray(optional_size)
    struct.pack_into("<H", optional, 0, magic)
    struct.pack_into("<II", optional, 32, 0x1000, 0x200)  # section and file alignment
    struct.pack_into("<II", optional, 56, 0x2000, 0x200)  # size of the image and of the headers
    struct.pack_into("<H", optional, 68, 3)  # console subsystem
    struct.pack_into("<I", optional, count_at, 16)
    section = struct.pack("<8sIIIIIIHHI", b".text", 0x200, 0x1000, 0x200, 0x200, 0, 0, 0, 0, 0x60000020)
    image = bytes(dos) + coff + bytes(optional) + section
    return image + b"\0" * (0x200 - len(image)) + b"\xc3" + b"\0" * 0x1FF


def der_value(data, at):
    """Where the value of the DER element at `at` starts, and its length."""
    n = data[at + 1]
    if n < 0x80:
        return at + 2, n
    count = n & 0x7F
    return at + 2 + count, int.from_bytes(data[at + 2:at + 2 + count], "big")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--source", required=True)
    args = ap.parse_args()
    probe = os.path.join(args.build, "tools", "codesign_probe")
    tool = os.path.join(args.build, "tools", "codesign_mark")
    failures = []
    tmp = tempfile.mkdtemp()

    def read_mark(data, key_hex):
        path = os.path.join(tmp, "f.bin")
        with open(path, "wb") as f:
            f.write(data)
        return subprocess.run([probe, "mark", key_hex, path], capture_output=True, check=True).stdout.decode()

    def check(what, got, want):
        if got != want:
            failures.append(f"{what}: got {got!r:.100}, want {want!r:.100}")

    key = ec.generate_private_key(ec.SECP256R1())
    other = ec.generate_private_key(ec.SECP256R1())
    kh = pub_hex(key)
    program = os.urandom(5000)
    name = "Éditeur Signé".encode()
    named = named_mark(key, program, name)
    unnamed = unnamed_mark(key, program)
    zero_footer = program + sign(key, program + b"\0\0\0\0") + b"\0\0\0\0"

    check("63 bytes", read_mark(os.urandom(63), kh), "[]\n")
    check("named", read_mark(named, kh), "[Éditeur Signé]\n")
    check("unnamed", read_mark(unnamed, kh), "[Orvandel]\n")
    check("zero footer", read_mark(zero_footer, kh), "[Orvandel]\n")
    check("other key", read_mark(named, pub_hex(other)), "[]\n")
    check("no key", read_mark(named, ""), "[]\n")
    check("key off the curve", read_mark(named, "02" + "ff" * 32), "[]\n")
    sig_at = len(program) + len(name)
    for what, index in [("content", 10), ("last content byte", len(program) - 1), ("name", len(program)),
                        ("signature r", sig_at), ("signature s", sig_at + 63), ("footer", len(named) - 1)]:
        check(f"flipped {what}", read_mark(flip(named, index), kh), "[]\n")
    check("flipped unnamed signature end", read_mark(flip(unnamed, len(unnamed) - 1), kh), "[]\n")
    # A third party's mark (same key, another signer name) made to read as the maker's.
    third = named_mark(key, program, b"Third Party")
    sig_end = len(third) - 4
    check("third party", read_mark(third, kh), "[Third Party]\n")
    check("third party, footer cut off", read_mark(third[:sig_end], kh), "[]\n")
    check("third party, footer zeroed", read_mark(third[:sig_end] + b"\0\0\0\0", kh), "[]\n")
    check("third party, footer in front of the signature",
          read_mark(third[:sig_end - 64] + footer(11) + third[sig_end - 64:sig_end], kh), "[]\n")
    check("third party, name shortened", read_mark(third[:sig_end] + footer(5), kh), "[]\n")
    check("uncovered footer refused", read_mark(named_mark_uncovered(key, program, b"Third Party"), kh), "[]\n")
    # A footer naming more bytes than the signed content holds.
    big = b"x" * 10 + sign(key, b"x" * 10 + footer(200)) + footer(200)
    check("n above the content", read_mark(big, kh), "[]\n")
    for size in range(64, 69):  # files of 64-67 bytes ending in a footer: negative signed length
        check(f"{size} bytes with a footer", read_mark(os.urandom(size - 4) + footer(3), kh), "[]\n")

    # The tool's marks, checked here and by ours.
    pem = os.path.join(tmp, "key.pem")
    with open(pem, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    for label, extra in [("tool named", ["Maker Ltd — ünïcode"]), ("tool unnamed", [])]:
        path = os.path.join(tmp, "prog")
        with open(path, "wb") as f:
            f.write(program)
        subprocess.run([tool, pem, path, *extra], check=True)
        with open(path, "rb") as f:
            data = f.read()
        want = extra[0] if extra else "Orvandel"
        check(label + " (python)", verify_here(key, data), want)
        check(label + " (ours)", read_mark(data, kh), f"[{want}]\n")
        check(label + " keeps the program", data[:len(program)], program)
        if extra:
            check(label + ", footer cut off (ours)", read_mark(data[:-4], kh), "[]\n")
    bad = subprocess.run([tool, os.path.join(tmp, "missing.pem"), path], capture_output=True)
    check("tool without a key", bad.returncode != 0, True)
    # Signing without a name a file that ends in a signer's footer would give a mark we refuse.
    with open(path, "wb") as f:
        f.write(program + footer(11))
    bad = subprocess.run([tool, pem, path], capture_output=True)
    check("tool refuses an unnamed mark after a footer", bad.returncode != 0, True)

    # Authenticode.
    def cert(subject):
        k = ec.generate_private_key(ec.SECP256R1())
        now = datetime.datetime(2024, 1, 1)
        c = (x509.CertificateBuilder().subject_name(subject).issuer_name(subject).public_key(k.public_key())
             .serial_number(7).not_valid_before(now).not_valid_after(now + datetime.timedelta(days=3650))
             .sign(k, hashes.SHA256()))
        cp, kp = os.path.join(tmp, "c.pem"), os.path.join(tmp, "k.pem")
        with open(cp, "wb") as f:
            f.write(c.public_bytes(serialization.Encoding.PEM))
        with open(kp, "wb") as f:
            f.write(k.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                    serialization.NoEncryption()))
        payload = os.path.join(tmp, "payload")
        with open(payload, "wb") as f:
            f.write(b"indirect data")
        return subprocess.run(["openssl", "cms", "-sign", "-binary", "-outform", "DER", "-nodetach", "-in", payload,
                               "-signer", cp, "-inkey", kp], capture_output=True, check=True).stdout

    def read_auth(data):
        path = os.path.join(tmp, "a.exe")
        with open(path, "wb") as f:
            f.write(data)
        return subprocess.run([probe, "authenticode", path], capture_output=True, check=True).stdout.decode()

    cn = cert(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Ōrvandel Code Signing"),
                         x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Org")]))
    org = cert(x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Only Org")]))
    check("one entry", read_auth(make_pe([cn])), "[Ōrvandel Code Signing]\n")
    check("PE32+", read_auth(make_pe([cn], pe32plus=True)), "[Ōrvandel Code Signing]\n")
    check("organisation only", read_auth(make_pe([org])), "[Only Org]\n")
    check("two entries", read_auth(make_pe([cn, org])), "[]\n")
    check("no entry", read_auth(make_pe([])), "[]\n")
    check("flipped signature", read_auth(make_pe([flip(cn, len(cn) - 5)])), "[]\n")
    check("cut image", read_auth(make_pe([cn])[:-100]), "[]\n")
    check("ELF", read_auth(open(probe, "rb").read()), "[]\n")
    check("mark reader on a PE", read_mark(make_pe([cn]), kh), "[]\n")

    # Authenticode as signers make it: osslsigncode over a PE image, with a self-signed certificate.
    signer = shutil.which("osslsigncode")
    if not signer:
        failures.append("osslsigncode is not installed (scripts/install-deps.sh)")
    else:
        ck, cc = os.path.join(tmp, "sign-key.pem"), os.path.join(tmp, "sign-cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-utf8", "-newkey", "rsa:2048", "-nodes", "-keyout", ck, "-out", cc,
                        "-days", "2", "-subj", "/CN=Signé Testeur/O=Throwaway Org"], capture_output=True, check=True)
        oid = bytes.fromhex("060a2b060104018237020104")  # SpcIndirectDataContent
        for label, pe32plus in [("osslsigncode PE32", False), ("osslsigncode PE32+", True)]:
            unsigned, signed = os.path.join(tmp, "plain.exe"), os.path.join(tmp, "signed.exe")
            with open(unsigned, "wb") as f:
                f.write(make_program(pe32plus))
            if os.path.exists(signed):
                os.remove(signed)
            subprocess.run([signer, "sign", "-certs", cc, "-key", ck, "-h", "sha256", "-in", unsigned, "-out", signed],
                           capture_output=True, check=True)
            with open(signed, "rb") as f:
                image = f.read()
            check(label, read_auth(image), "[Signé Testeur]\n")
            # The signed content: [0] EXPLICIT after the content type, holding the SEQUENCE.
            at = image.index(oid) + len(oid)
            inner, _ = der_value(image, at)
            start, length = der_value(image, inner)
            check(label + ", signed content changed", read_auth(flip(image, start + length - 1)), "[]\n")
            check(label + ", signature changed", read_auth(flip(image, len(image) - 20)), "[]\n")
            check(label + ", unsigned", read_auth(make_program(pe32plus)), "[]\n")

    if failures:
        print("\n".join(failures))
        return 1
    print("codesign: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
