#!/usr/bin/env python3
"""Memory of a peer-to-peer node while peers that cannot prove their key send huge frames.

`p2p_node` (an HTTP server with its node, ECC_AES mode, a connection key) takes --peers peers at
once. Each identifies itself the way any peer can, with a signed key set of its own (python's
`cryptography`, P-256, ECDSA over a prehashed SHA3-256 digest), but does not know the connection
key: its first frame after the identification cannot pass its tag check. It declares that frame
at --mb MiB and streams its bytes in 1 MiB writes until the node drops it. The node's resident
size before the peers came (VmRSS) is its footprint; its peak (VmHWM) is read after the last
peer was dropped.

    python3 bench/p2p_unproved_peer_memory.py --build build-rel [--peers 3] [--mb 380]

Prints the node's footprint and peak, the peak less the footprint, and per peer the bytes of its
frame that the node took in before it ended the connection.
"""
import argparse
import base64
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import Prehashed, decode_dss_signature

from proxy_blob_memory import status
# The wire formats as the cross-check's peer writes them.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "xcheck"))
from p2p_peers import MARKER, constants, data_string, integer, packet, scramble  # noqa: E402

MiB = 1024 * 1024


def compressed_point(key):
    return key.public_key().public_bytes(serialization.Encoding.X962, serialization.PublicFormat.CompressedPoint)


def signed_key_set():
    """Static key, ephemeral key, the static key's signature over SHA3-256 of the ephemeral one."""
    static, ephemeral = ec.generate_private_key(ec.SECP256R1()), ec.generate_private_key(ec.SECP256R1())
    digest = hashes.Hash(hashes.SHA3_256())
    digest.update(compressed_point(ephemeral))
    r, s = decode_dss_signature(static.sign(digest.finalize(), ec.ECDSA(Prehashed(hashes.SHA3_256()))))
    return compressed_point(static) + compressed_point(ephemeral) + r.to_bytes(32, "big") + s.to_bytes(32, "big")


def identification(key_set):
    return packet(b"TPOIdentification", integer(3) + data_string(b"impostor") + integer(0) + data_string(b",ADV,SLZ,")
                  + data_string(key_set) + data_string(b""))


def huge_frame_peer(port, mult, frame_bytes, result):
    """Identifies itself, then declares a frame of frame_bytes and sends until dropped."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    frame = scramble(identification(signed_key_set()), 0x2545F491, mult)
    sock.sendall(MARKER + struct.pack("<i", len(frame)) + frame)
    got = 0
    while got < 11:  # the node's marker and the length of its identification
        chunk = sock.recv(65536)
        if not chunk:
            break
        got += len(chunk)
    # The node reads its input in order: the identification has executed before it looks at the
    # length that follows.
    chunk = b"\0" * MiB
    sent = 0
    try:
        sock.sendall(struct.pack("<i", frame_bytes))
        while sent < frame_bytes:
            n = min(MiB, frame_bytes - sent)
            sock.sendall(chunk[:n])
            sent += n
    except (BrokenPipeError, ConnectionResetError, socket.timeout):
        pass
    result.append(sent)
    sock.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build-rel")
    ap.add_argument("--peers", type=int, default=3)
    ap.add_argument("--mb", type=int, default=380)
    args = ap.parse_args()
    mult = constants(args.build)
    with tempfile.TemporaryDirectory() as folder:
        os.chmod(folder, 0o700)
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(folder, "data"),
                   XDG_CONFIG_HOME=os.path.join(folder, "config"), TMPDIR=folder)
        node = subprocess.Popen([os.path.join(args.build, "tools", "p2p_node"), "--mode", "ecc", "--key",
                                 base64.b64encode(b"the node's connection key").decode(), "--name", "node"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        try:
            port = int(node.stdout.readline().split()[1])
            footprint = status(node.pid, "VmRSS")
            results = []
            peers = [threading.Thread(target=huge_frame_peer, args=(port, mult, args.mb * MiB, results))
                     for _ in range(args.peers)]
            for peer in peers:
                peer.start()
            for peer in peers:
                peer.join()
            time.sleep(0.5)
            peak = status(node.pid, "VmHWM")
        finally:
            node.stdin.write("quit\n")
            node.stdin.flush()
            node.wait(timeout=30)
    print("%d peers, each declaring a frame of %d MiB with a key that cannot pass" % (args.peers, args.mb))
    print("node footprint   %8.1f MB" % (footprint / 1e6))
    print("node peak        %8.1f MB" % (peak / 1e6))
    print("peak - footprint %8.1f MB" % ((peak - footprint) / 1e6))
    for i, sent in enumerate(sorted(results)):
        print("peer %d: %d of %d bytes of its frame sent before it was dropped" % (i + 1, sent, args.mb * MiB))
    return 0


if __name__ == "__main__":
    sys.exit(main())
