#!/usr/bin/env python3
"""Cross-check of the peer frame protection and the ECC key store against independent code.

XorShift frames are rebuilt here from fixed seeds (the multiplier is read from the generated
NetConstants.h; the check byte is python-xxhash's XXH32). AES frames are rebuilt with python's
`cryptography` AES-ECB over counter blocks built here (bytes 0..7 of the IV a big-endian counter)
and hashlib's SHA3-256, for both key derivations, at frame counters 0 to 2, and frames made here
with fixed IVs are deciphered by ours. ECC: our signatures verify with `cryptography`
(ECDSA over a prehashed SHA3-256 digest), its signatures verify with ours, ECDH agrees both ways,
and the key store is reused by a second process, per executable path, with the file form taking
precedence over the registry.
"""
import argparse
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile

try:
    import xxhash
except ImportError:  # a python without the Debian module: run the system one, which has it
    if sys.executable != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3", *sys.argv])
    raise

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import Prehashed, decode_dss_signature, encode_dss_signature
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def aes_ecb(key, data):
    enc = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    return enc.update(data) + enc.finalize()


def ctr(key, iv, data):
    high = int.from_bytes(iv[:8], "big")
    blocks = (len(data) + 15) // 16
    stream = aes_ecb(key, b"".join(((high + k) % 2**64).to_bytes(8, "big") + iv[8:] for k in range(blocks)))
    return bytes(a ^ b for a, b in zip(data, stream))


def xorshift_frame(payload, seed, mult):
    x = (seed * mult) & (2**64 - 1)

    def step():
        nonlocal x
        x ^= (x << 13) & (2**64 - 1)
        x ^= x >> 17
        x ^= (x << 5) & (2**64 - 1)
        return x & 0xFFFFFFFF

    out = bytearray(seed.to_bytes(4, "little"))
    i = 0
    while i + 4 <= len(payload):
        out += (int.from_bytes(payload[i:i + 4], "little") ^ step()).to_bytes(4, "little")
        i += 4
    for b in payload[i:]:
        out.append(b ^ (step() & 0xFF))
    out.append(xxhash.xxh32(bytes(out), seed=0).intdigest() & 0xFF)
    return bytes(out)


def derive(label, raw, secret, nonce):
    aes_key = hashlib.sha3_256(label + raw + secret + nonce).digest()
    hash_key = hashlib.sha3_256(raw + aes_key + nonce).digest()
    return aes_key, hash_key


def aes_frame(payload, iv, aes_key, hash_key, counter):
    pad = 16 - len(payload) % 16
    body = iv + ctr(aes_key, iv, payload + bytes([pad]) * pad)
    return body + hashlib.sha3_256(body + hash_key + counter.to_bytes(8, "little")).digest()[:16]


class Probe:
    def __init__(self, build, env=None):
        self.path = os.path.join(build, "tools", "p2p_probe")
        self.env = env

    def lines(self, *args):
        out = subprocess.run([self.path, *args], capture_output=True, text=True, env=self.env)
        if out.returncode != 0 or out.stdout.startswith("error"):
            raise SystemExit(f"p2p_probe {' '.join(args[:1])} failed: {out.stdout} {out.stderr}")
        return out.stdout.splitlines()

    def hex(self, *args):
        return bytes.fromhex(self.lines(*args)[0])


def constants(build):
    text = open(os.path.join(build, "generated", "NetConstants.h")).read()
    mult = int(re.search(r"VT_P2P_XORSHIFT_M UINT32_C\((0x[0-9A-Fa-f]+)\)", text).group(1), 16)
    label = re.search(r'VT_P2P_KEY_LABEL "(...)"', text).group(1).encode("utf-16-le")
    return mult, label


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--source", required=True)
    args = ap.parse_args()
    probe = Probe(args.build)
    mult, label = constants(args.build)
    failures = []

    def check(what, got, want):
        if got != want:
            failures.append(f"{what}: got {got!r:.80}, want {want!r:.80}")

    # XorShift: fixed seeds, every tail length, both directions.
    for seed in (0, 1, 0x12345678, 0xFFFFFFFF, 0x9E3779B1):
        for size in (1, 2, 3, 4, 5, 8, 47, 100):
            payload = bytes((seed + 7 * i) & 0xFF for i in range(size))
            want = xorshift_frame(payload, seed, mult)
            check(f"scramble seed {seed:08x} size {size}", probe.hex("scramble", f"{seed:08x}", payload.hex()), want)
            check(f"unscramble seed {seed:08x} size {size}", probe.hex("unscramble", want.hex()), payload)
    check("empty payload", probe.lines("scramble", "00000001", ""), [""])

    # AES: both derivations, counters 0..2, payloads over one block, and a carry across byte 7.
    raw, secret, nonce = os.urandom(20), os.urandom(32), os.urandom(16)
    aes_key, hash_key = derive(label, raw, secret, nonce)
    check("tag key derivation", probe.hex("hash-key", raw.hex(), secret.hex(), nonce.hex()), hash_key)
    check("empty connection key", probe.hex("hash-key", "", secret.hex(), nonce.hex()),
          derive(label, b"", secret, nonce)[1])
    for counter in (0, 1, 2):
        for size in (1, 16, 47, 100):
            payload = os.urandom(size)
            ours = probe.hex("aes-protect", raw.hex(), secret.hex(), nonce.hex(), str(counter), payload.hex())
            check(f"aes frame size {size} counter {counter}", ours, aes_frame(payload, ours[:16], aes_key, hash_key, counter))
            for iv in (bytes(16), bytes.fromhex("00000000000000ff") + os.urandom(8),
                       bytes.fromhex("ffffffffffffffff") + os.urandom(8)):
                theirs = aes_frame(payload, iv, aes_key, hash_key, counter)
                check(f"aes check size {size} counter {counter} iv {iv[:8].hex()}",
                      probe.hex("aes-check", raw.hex(), secret.hex(), nonce.hex(), str(counter), theirs.hex()), payload)
    frame = aes_frame(b"x" * 20, bytes(16), aes_key, hash_key, 1)
    check("wrong counter fails", probe.lines("aes-check", raw.hex(), secret.hex(), nonce.hex(), "0", frame.hex()), ["fail"])

    # ECC primitives.
    pub, priv = (bytes.fromhex(x) for x in probe.lines("ecc-gen"))
    key = ec.derive_private_key(int.from_bytes(priv, "big"), ec.SECP256R1())
    check("compressed point", key.public_key().public_bytes(
        encoding=__import__("cryptography.hazmat.primitives.serialization", fromlist=["Encoding"]).Encoding.X962,
        format=__import__("cryptography.hazmat.primitives.serialization", fromlist=["PublicFormat"]).PublicFormat.CompressedPoint),
        pub)
    digest = hashlib.sha3_256(b"an ephemeral key").digest()
    sig = probe.hex("ecc-sign", pub.hex(), priv.hex(), digest.hex())
    peer_pub = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), pub)
    try:
        peer_pub.verify(encode_dss_signature(int.from_bytes(sig[:32], "big"), int.from_bytes(sig[32:], "big")),
                        digest, ec.ECDSA(Prehashed(hashes.SHA3_256())))
    except Exception as e:  # noqa: BLE001
        failures.append(f"our signature refused by cryptography: {e!r}")
    other = ec.generate_private_key(ec.SECP256R1())
    other_pub = other.public_key().public_bytes(
        encoding=__import__("cryptography.hazmat.primitives.serialization", fromlist=["Encoding"]).Encoding.X962,
        format=__import__("cryptography.hazmat.primitives.serialization", fromlist=["PublicFormat"]).PublicFormat.CompressedPoint)
    r, s = decode_dss_signature(other.sign(digest, ec.ECDSA(Prehashed(hashes.SHA3_256()))))
    theirs = r.to_bytes(32, "big") + s.to_bytes(32, "big")
    check("their signature", probe.lines("ecc-verify", other_pub.hex(), digest.hex(), theirs.hex()), ["1"])
    check("foreign signature", probe.lines("ecc-verify", pub.hex(), digest.hex(), theirs.hex()), ["0"])
    check("ecdh ours", probe.hex("ecc-ecdh", pub.hex(), priv.hex(), other_pub.hex()), other.exchange(ec.ECDH(), peer_pub))
    check("ecdh theirs", other.exchange(ec.ECDH(), peer_pub), key.exchange(ec.ECDH(), other.public_key()))
    hash_text = probe.lines("ecc-hash", pub.hex())[0]
    check("hash text form", bool(re.fullmatch(r"[A-Za-z0-9]{22}", hash_text)), True)
    digest22 = hashlib.sha3_256(pub).digest()[:22]
    alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
    check("hash text", hash_text, "".join(alphabet[((b * 31) >> 7) & 63] for b in digest22))

    # A key set signed here: verified by ours; one whose signature covers another key is refused.
    eph = ec.generate_private_key(ec.SECP256R1())
    enc = __import__("cryptography.hazmat.primitives.serialization", fromlist=["Encoding"])
    eph_pub = eph.public_key().public_bytes(encoding=enc.Encoding.X962, format=enc.PublicFormat.CompressedPoint)
    r, s = decode_dss_signature(other.sign(hashlib.sha3_256(eph_pub).digest(), ec.ECDSA(Prehashed(hashes.SHA3_256()))))
    key_set = other_pub + eph_pub + r.to_bytes(32, "big") + s.to_bytes(32, "big")
    check("key set", probe.lines("ecc-verify-set", key_set.hex()), [probe.lines("ecc-hash", other_pub.hex())[0], eph_pub.hex()])
    forged = other_pub + pub + key_set[66:]
    check("forged key set", probe.lines("ecc-verify-set", forged.hex()), ["fail"])

    # The key store: the registry form reused by a second process, per executable path; the file
    # form when the file exists, without touching the registry.
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(tmp, "config"), XDG_DATA_HOME=os.path.join(tmp, "data"))
        store = Probe(args.build, env)
        exe_a, exe_b = os.path.join(tmp, "a", "prog"), os.path.join(tmp, "b", "prog")
        first = store.lines("ecc-store", exe_a)
        second = store.lines("ecc-store", exe_a)
        check("registry store reused", second[0], first[0])
        check("fresh ephemeral key per process", first[1][66:132] != second[1][66:132], True)
        set_bytes = bytes.fromhex(second[1])
        static_key = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), set_bytes[:33])
        try:
            static_key.verify(encode_dss_signature(int.from_bytes(set_bytes[66:98], "big"), int.from_bytes(set_bytes[98:], "big")),
                              hashlib.sha3_256(set_bytes[33:66]).digest(), ec.ECDSA(Prehashed(hashes.SHA3_256())))
        except Exception as e:  # noqa: BLE001
            failures.append(f"local key set refused by cryptography: {e!r}")
        check("another path, another key", store.lines("ecc-store", exe_b)[0] != first[0], True)
        registry = os.path.join(tmp, "config", "Orvandel", "registry.ini")
        before = open(registry, "rb").read()
        os.makedirs(os.path.join(tmp, "c"))
        exe_c = os.path.join(tmp, "c", "prog.exe")
        open(os.path.join(tmp, "c", "prog.ecc.ini"), "wb").close()
        made = store.lines("ecc-store", exe_c)
        check("file store reused", store.lines("ecc-store", exe_c)[0], made[0])
        check("registry untouched by the file form", open(registry, "rb").read(), before)
        check("file store private", oct(os.stat(os.path.join(tmp, "c", "prog.ecc.ini")).st_mode & 0o777), "0o600")
        check("unreadable store kept aside", any(n.endswith(".bak") for n in os.listdir(os.path.join(tmp, "c"))), True)

    if failures:
        print("\n".join(failures))
        return 1
    print("p2p frames and ECC: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
