#!/usr/bin/env python3
"""Peer-to-peer nodes in two processes, and a peer written here from the wire formats.

Two `p2p_node` processes (an HTTP server with its node, 127.0.0.1, ephemeral ports) exchange ping,
KnownMachines, LocalTime, the crypt service with and without a connection key, and a static
route, while curl still gets HTTP on the same port. Then a peer written
here from the formats alone (the marker, int32 LE lengths, XorShift frames with python-xxhash's
XXH32 check byte, "RAW" compressed strings and binary filer values) identifies itself to a node
in XorShift mode and gets exactly one pong per ping; a first frame that is not its identification
ends the connection.

Then hostile peers: one that names itself after another machine is not recorded in the known
machines (its key was never verified); one that declares a frame above the node's MaxFrameSize
setting is dropped before it sends the frame; one that identifies and then stays silent is
closed after the SilenceTimeout setting, while one that only answers pings stays; and one that the
node dials hangs up right after its identification, which the tool reports without touching the
connection that freed itself.
"""
import argparse
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import time

try:
    import xxhash
except ImportError:  # a python without the Debian module: run the system one, which has it
    if sys.executable != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3", *sys.argv])
    raise

MARKER = b"QVN-P2P"


class Node:
    def __init__(self, build, env, *args):
        self.proc = subprocess.Popen([os.path.join(build, "tools", "p2p_node"), *args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, env=env)
        self.port = int(self.read().split()[1])

    def read(self):
        line = self.proc.stdout.readline().strip()
        if not line:
            raise SystemExit("p2p_node ended early")
        return line

    def ask(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        return self.read()

    def close(self):
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
        except BrokenPipeError:
            pass
        self.proc.wait(timeout=20)


# ---- the wire, from the formats

def constants(build):
    text = open(os.path.join(build, "generated", "NetConstants.h")).read()
    return int(re.search(r"VT_P2P_XORSHIFT_M UINT32_C\((0x[0-9A-Fa-f]+)\)", text).group(1), 16)


def xorshift(payload, seed, mult):
    x = (seed * mult) & (2**64 - 1)
    out = bytearray()
    i = 0

    def step():
        nonlocal x
        x ^= (x << 13) & (2**64 - 1)
        x ^= x >> 17
        x ^= (x << 5) & (2**64 - 1)
        return x & 0xFFFFFFFF

    while i + 4 <= len(payload):
        out += (int.from_bytes(payload[i:i + 4], "little") ^ step()).to_bytes(4, "little")
        i += 4
    for b in payload[i:]:
        out.append(b ^ (step() & 0xFF))
    return bytes(out)


def scramble(payload, seed, mult):
    body = seed.to_bytes(4, "little") + xorshift(payload, seed, mult)
    return body + bytes([xxhash.xxh32(body, seed=0).intdigest() & 0xFF])


def unscramble(frame, mult):
    if len(frame) < 5 or frame[-1] != xxhash.xxh32(frame[:-1], seed=0).intdigest() & 0xFF:
        raise ValueError("frame check failed")
    return xorshift(frame[4:-1], int.from_bytes(frame[:4], "little"), mult)


def data_string(b):
    return (bytes([6, len(b)]) + b) if len(b) <= 255 else (bytes([12]) + struct.pack("<i", len(b)) + b)


def integer(v):
    return bytes([2]) + struct.pack("<b", v) if -128 <= v <= 127 else bytes([3]) + struct.pack("<h", v)


def packet(class_name, values=b"", sync=False):
    # "ClassName", then the base class's version 0 and "Synchronize", then the class's values.
    return b"RAW" + data_string(class_name) + integer(0) + bytes([9 if sync else 8]) + values


def identification(name=b"pypeer", port=0):
    return packet(b"TPOIdentification", integer(3) + data_string(name) + integer(port) + data_string(b",ADV,SLZ,")
                  + data_string(b"") + data_string(b""))


def read_value(buf, at):
    tag = buf[at]
    at += 1
    if tag in (8, 9):
        return tag == 9, at
    if tag == 2:
        return struct.unpack_from("<b", buf, at)[0], at + 1
    if tag == 3:
        return struct.unpack_from("<h", buf, at)[0], at + 2
    if tag == 4:
        return struct.unpack_from("<i", buf, at)[0], at + 4
    if tag == 6:
        n = buf[at]
        return buf[at + 1:at + 1 + n], at + 1 + n
    if tag in (12, 20):
        n = struct.unpack_from("<i", buf, at)[0]
        return buf[at + 4:at + 4 + n], at + 4 + n
    raise ValueError(f"tag {tag}")


def class_of(payload):
    if payload[:3] != b"RAW":
        raise ValueError("expected an uncompressed packet, got " + payload[:3].decode(errors="replace"))
    name, _ = read_value(payload, 3)
    return name


class WirePeer:
    def __init__(self, port, mult, sock=None):
        self.sock = sock or socket.create_connection(("127.0.0.1", port), timeout=5)
        self.sock.settimeout(5)
        self.mult = mult
        self.buf = b""
        self.seed = 0x01020304

    def send_frame(self, payload, with_marker=False):
        self.seed = (self.seed * 69069 + 1) & 0xFFFFFFFF
        frame = scramble(payload, self.seed, self.mult)
        self.sock.sendall((MARKER if with_marker else b"") + struct.pack("<i", len(frame)) + frame)

    def fill(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            self.buf += chunk

    def read_payload(self, first=False):
        if first:
            self.fill(7)
            assert self.buf[:7] == MARKER, self.buf[:7]
            self.buf = self.buf[7:]
        self.fill(4)
        n = struct.unpack_from("<i", self.buf)[0]
        self.fill(4 + n)
        frame, self.buf = self.buf[4:4 + n], self.buf[4 + n:]
        return unscramble(frame, self.mult)

    def closed(self):
        try:
            while True:
                self.fill(len(self.buf) + 1)
        except (EOFError, ConnectionResetError):
            return True
        except socket.timeout:
            return False

    def answer_pings(self, seconds):
        """Answers every ping for so long; False when the node closed the connection meanwhile."""
        end = time.time() + seconds
        self.sock.settimeout(0.2)
        try:
            while time.time() < end:
                try:
                    if class_of(self.read_payload()) == b"TPOPing":
                        self.send_frame(packet(b"TPOPong"))
                except socket.timeout:
                    continue
        except (EOFError, ConnectionResetError, BrokenPipeError):
            return False
        return True


def hostile_peers(build, mult, tmp, check):
    """Peers that try to cost the node memory, threads or its directory of machines."""
    data = os.path.join(tmp, "limits-data")
    os.makedirs(os.path.join(data, "Orvandel"), mode=0o700)
    with open(os.path.join(data, "Orvandel", "p2p_node.ini"), "w") as f:
        f.write("[P2P]\nMaxFrameSize=100000\nSilenceTimeout=3\n")
    env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(tmp, "limits-config"), XDG_DATA_HOME=data)
    node = Node(build, env, "--mode", "xorshift", "--name", "guarded")
    try:
        impostor = WirePeer(node.port, mult)
        impostor.send_frame(identification(b"fakedb"), with_marker=True)
        impostor.read_payload(first=True)
        time.sleep(0.3)
        machines = node.ask("machines")
        check("an unverified peer is not recorded", "fakedb" not in machines, machines)
        impostor.sock.close()

        # Declares a frame above MaxFrameSize and holds its bytes back: dropped at once, not held.
        greedy = WirePeer(node.port, mult)
        greedy.send_frame(identification(), with_marker=True)
        greedy.read_payload(first=True)
        greedy.sock.sendall(struct.pack("<i", 100001) + b"x" * 1000)
        check("a frame above MaxFrameSize ends the connection", greedy.closed())
        fits = WirePeer(node.port, mult)
        fits.send_frame(identification(), with_marker=True)
        fits.read_payload(first=True)
        fits.send_frame(packet(b"TPOPing", b"", False) + b"\0" * 90000)
        names = [class_of(fits.read_payload()) for _ in range(2)]
        check("a frame within MaxFrameSize is read", b"TPOPong" in names, str(names))
        fits.sock.close()

        silent, lively = WirePeer(node.port, mult), WirePeer(node.port, mult)
        for peer in (silent, lively):
            peer.send_frame(identification(), with_marker=True)
            peer.read_payload(first=True)
        silent.sock.settimeout(1)
        check("a silent peer is not closed before the silence limit", not silent.closed())
        check("a peer that answers pings outlives the silence limit", lively.answer_pings(4.5))
        silent.sock.settimeout(10)
        check("a silent peer is closed", silent.closed())
        lively.sock.close()
    finally:
        node.close()

    # The node dials a peer that hangs up right after its identification: the connection frees
    # itself while the tool waits for it, and the tool must neither read it afterwards nor stop.
    dialer = Node(build, env, "--mode", "xorshift", "--name", "dialer")
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    listener.settimeout(10)
    try:
        port = listener.getsockname()[1]
        for _ in range(3):
            dialer.proc.stdin.write(f"connect 127.0.0.1:{port}\n")
            dialer.proc.stdin.flush()
            conn, _ = listener.accept()
            peer = WirePeer(None, mult, conn)
            peer.read_payload(first=True)
            peer.send_frame(identification(b"hangup"), with_marker=True)
            conn.close()
            reply = dialer.read()
            check("a peer that hangs up", re.fullmatch(rf"connected 127\.0\.0\.1:{port}|failed", reply) is not None,
                  reply)
            answers = [dialer.ask("ping") for _ in range(3)]
            check("the ended connection is not used", "error: not connected" in answers, str(answers))
    finally:
        listener.close()
        dialer.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--source", required=True)
    args = ap.parse_args()
    mult = constants(args.build)
    failures = []

    def check(what, ok, detail=""):
        if not ok:
            failures.append(f"{what}: {detail}")

    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(tmp, "config"), XDG_DATA_HOME=os.path.join(tmp, "data"))
        for key in ("c2VjcmV0IGtleQ==", ""):
            server = Node(args.build, env, "--key", key, "--name", "server")
            client = Node(args.build, env, "--key", key, "--name", "client")
            try:
                reply = client.ask(f"connect 127.0.0.1:{server.port}")
                check("connect", reply == f"connected 127.0.0.1:{server.port}", reply)
                check("ping", client.ask("ping").startswith("pong "))
                known = client.ask("known")
                # The server's own entry (its address and port) came with its reply.
                check("known machines", re.search(rf"(^| |;)server=[0-9.]+:{server.port}(;|$)", known) is not None, known)
                reply = client.ask("localtime")
                stamp = re.findall(r"(\d+\.\d+)", reply)
                check("local time", len(stamp) == 2 and abs(float(stamp[0]) - float(stamp[1])) < 5 / 86400, reply)
                plain = b"value to protect".hex()
                sealed = client.ask(f"crypt e {plain}").split(" ")
                if key:
                    check("crypt with a key", len(sealed) == 2 and len(sealed[1]) == 2 * 80, str(sealed))
                    # Same executable, user and data folder: the client's own key is the server's.
                    check("crypt round trip", client.ask(f"local d {sealed[1]}") == f"local {plain}")
                    check("decrypt request", client.ask(f"crypt d {sealed[1]}") == f"crypt {plain}")
                    route = client.ask("route")
                    check("static route", route.startswith("route 127.0.0.1:"), route)
                else:
                    check("crypt without a key is refused", sealed == ["crypt"], str(sealed))
                if key:
                    page = subprocess.run(["curl", "-s", f"http://127.0.0.1:{server.port}/hello"], capture_output=True,
                                          text=True, timeout=20).stdout
                    check("HTTP on the peers' port", page == "hello from p2p_node", page)
            finally:
                client.close()
                server.close()

        # The peer written here, in XorShift mode.
        node = Node(args.build, env, "--mode", "xorshift", "--name", "xnode")
        try:
            peer = WirePeer(node.port, mult)
            peer.send_frame(identification(), with_marker=True)
            first = peer.read_payload(first=True)
            check("node identification first", class_of(first) == b"TPOIdentification", repr(first[:40]))
            pongs = pings = 0
            for _ in range(5):
                peer.send_frame(packet(b"TPOPing"))
            deadline = time.time() + 3
            peer.sock.settimeout(0.5)
            while time.time() < deadline and pongs < 5:
                try:
                    name = class_of(peer.read_payload())
                except socket.timeout:
                    continue
                pongs += name == b"TPOPong"
                pings += name == b"TPOPing"
            check("one pong per ping", pongs == 5, f"{pongs} pongs")
            peer.sock.settimeout(1)
            try:
                while True:
                    name = class_of(peer.read_payload())
                    pongs += name == b"TPOPong"
            except (socket.timeout, EOFError):
                pass
            check("no extra pong", pongs == 5, f"{pongs} pongs")
            peer.sock.close()

            rogue = WirePeer(node.port, mult)
            rogue.sock.settimeout(3)
            rogue.send_frame(packet(b"TPOCryptRequest", integer(0) + integer(1) + data_string(b"x") + bytes([9])),
                             with_marker=True)
            rogue.read_payload(first=True)
            check("a first frame that is no identification ends the connection", rogue.closed())
        finally:
            node.close()

        hostile_peers(args.build, mult, tmp, check)

    if failures:
        print("\n".join(failures))
        return 1
    print("p2p peers: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
