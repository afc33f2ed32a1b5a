#!/usr/bin/env python3
"""A proxy fetch whose service goes away, or misbehaves, in the middle of the result.

`xkrproxy_service` (XorShift, 127.0.0.1, ephemeral port) serves a table of some 32 MB (random bytes), more than
the sockets between it and the client hold. `xkrproxy_client --fetch` reaches it through a relay
written here, which passes the bytes of both directions on unchanged and reads the service's
frames (the marker, then int32 LE lengths) to act once the first row batch has gone to the client:

- pass: nothing; the client reads every row (the relay itself loses nothing);
- close: closes both connections, as a service that ends the connection would;
- kill: stops reading, kills the service (SIGKILL), passes on what the sockets still held, then
  closes the client's side as the dead service's system did;
- refuse: passes on a frame length above what a frame may hold (the client refuses that frame);
- silent: passes nothing more, in either direction, and keeps both connections open.

In every case but the first the client must fail with a clear error (the connection lost, the
frame refused, the rows timed out) and never print a row count: a cut result read as its end
would be a failure reported as success.
"""
import argparse
import hashlib
import os
import signal
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from xkrproxy_common import Service, private_env, write_aliases  # noqa: E402

MARKER = b"QVN-P2P"
ROWS = 16000
VALUE = 2000


def hang_up(sock):
    """Ends the connection now (FIN), also while another thread waits in recv on it."""
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    sock.close()


class Relay:
    """Accepts the client's connections and passes each on to the service; see the module text.

    Every connection meets the same behaviour: the client opens its query again on a new
    connection when the first one is lost while the query opens, and a service that misbehaves
    does so on that one too (the killed service's port then refuses the relay)."""

    def __init__(self, service_port, mode, on_first_batch=None):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.service_port = service_port
        self.mode = mode
        self.on_first_batch = on_first_batch
        self.acted = threading.Event()  # on some connection, after its first batch
        self.stopped = threading.Event()
        self.sockets = []
        self.lock = threading.Lock()
        threading.Thread(target=self.run, daemon=True).start()

    def keep(self, sock):
        with self.lock:
            self.sockets.append(sock)
        return sock

    def run(self):
        while not self.stopped.is_set():
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(self.keep(client),), daemon=True).start()

    def serve(self, client):
        try:
            service = self.keep(socket.create_connection(("127.0.0.1", self.service_port)))
        except OSError:
            hang_up(client)  # the service is gone
            return
        went_silent = threading.Event()
        threading.Thread(target=self.upstream, args=(client, service, went_silent), daemon=True).start()
        try:
            self.downstream(client, service, went_silent)
        except OSError:
            pass

    def upstream(self, client, service, went_silent):
        """Client to service, unchanged, until either side ends (or the relay went silent)."""
        try:
            while True:
                chunk = client.recv(65536)
                if not chunk or went_silent.is_set():
                    break
                service.sendall(chunk)
        except OSError:
            pass

    def downstream(self, client, service, went_silent):
        buf = b""
        started = False
        while True:
            chunk = service.recv(65536)
            if not chunk:
                break
            buf += chunk
            if not started:
                if len(buf) < len(MARKER):
                    continue
                client.sendall(buf[:len(MARKER)])
                buf = buf[len(MARKER):]
                started = True
            # Whole frames only, so that what the relay adds falls between two of them.
            while len(buf) >= 4 and len(buf) >= 4 + struct.unpack_from("<i", buf)[0]:
                n = 4 + struct.unpack_from("<i", buf)[0]
                frame, buf = buf[:n], buf[n:]
                client.sendall(frame)
                if n > 200000 and self.mode != "pass":
                    first = not self.acted.is_set()
                    self.acted.set()
                    return self.act(client, service, buf, first, went_silent)
        hang_up(client)

    def act(self, client, service, pending, first, went_silent):
        if self.mode == "close":
            hang_up(service)
            hang_up(client)
        elif self.mode == "kill":
            if first:
                self.on_first_batch()
            client.sendall(pending)
            try:
                while True:
                    chunk = service.recv(65536)
                    if not chunk:
                        break
                    client.sendall(chunk)
            except OSError:
                pass
            hang_up(client)
        elif self.mode == "refuse":
            client.sendall(struct.pack("<i", 0x7FFFFFF0))
            self.stopped.wait(120)  # until the client has ended
        elif self.mode == "silent":
            went_silent.set()
            self.stopped.wait(120)

    def close(self):
        self.stopped.set()
        self.listener.close()
        with self.lock:
            for sock in self.sockets:
                hang_up(sock)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--source", required=True)
    args = ap.parse_args()
    failures = []

    def check(cond, what):
        print(("ok   " if cond else "FAIL ") + what.split("\n")[0][:200])
        if not cond:
            failures.append(what)

    with tempfile.TemporaryDirectory() as folder:
        os.chmod(folder, 0o700)

        client_env, service_env = private_env(folder, "client"), private_env(folder, "service")
        db_file = os.path.join(folder, "big.db")
        db = sqlite3.connect(db_file)
        # Random values: the batches stay as large on the wire as they are (no compression gains).
        db.execute("create table BIG(id integer primary key, v blob)")
        db.execute("with recursive c(x) as (select 1 union all select x+1 from c where x<?) "
                   "insert into BIG select x, randomblob(?) from c", (ROWS, VALUE))
        db.commit()
        values = hashlib.sha3_256()
        for (v,) in db.execute("select v from BIG order by id"):
            values.update(v)
        digest = values.hexdigest()
        db.close()
        write_aliases(folder, db_file)
        expected = {
            "pass": None,
            "close": ("Query aborted, connection lost", "P2P Connection Lost."),
            "kill": ("Query aborted, connection lost", "P2P Connection Lost."),
            "refuse": ("Input packet is too long.",),
            "silent": ("Data retrieval timed out.",),
        }
        for mode, errors in expected.items():
            service = Service(args.build, service_env, "--aliases", os.path.join(folder, "XKRAliases.ini"), "--allow",
                              "Main=*", "--mode", "xorshift", "--name", "svc")
            relay = Relay(service.port, mode, on_first_batch=lambda: (service.proc.send_signal(signal.SIGKILL),
                                                                       service.proc.wait(timeout=30)))
            try:
                run = subprocess.run([os.path.join(args.build, "tools", "xkrproxy_client"), "--server",
                                      "127.0.0.1:%d" % relay.port, "--mode", "xorshift", "--alias", "Main",
                                      # A short wait only where the silence is what is tested: under load
                                      # the other cases must end with their own error, not the wait's.
                                      "--timeout", "2" if mode == "silent" else "60",
                                      "--fetch", "select id, v from BIG order by id"],
                                     capture_output=True, text=True, env=client_env, timeout=120)
            finally:
                relay.close()
                if service.proc.poll() is None:
                    service.stop()
            if errors is None:
                check(run.returncode == 0 and run.stdout == "rows %d bytes %d sha3 %s\n" % (ROWS, ROWS * VALUE, digest),
                      "%s: every row through the relay: %r %r" % (mode, run.stdout, run.stderr))
                continue
            check(relay.acted.is_set(), "%s: the relay acted after the first batch" % mode)
            check(run.returncode != 0 and "rows" not in run.stdout,
                  "%s: the fetch fails instead of ending early: rc %d %r" % (mode, run.returncode, run.stdout))
            check(any(e in run.stderr for e in errors), "%s: the error says why: %r" % (mode, run.stderr))

    if failures:
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
