#!/usr/bin/env python3
"""The remote-database proxy against those who are not the service, in processes on 127.0.0.1.

- A listener written here, which only records what a client sends it, poses as a service that
  speaks XorShift: `xkrproxy_client --mode xorshift --password ...` sends its identification and
  nothing else (no "OpenDB", no password) and ends with a clear error.
- `xkrproxy_service` A (its own key pair) serves the client, whose first connection remembers
  A's key. Then B, another service with another key pair, takes A's port: the client refuses it,
  with and without a password, naming the remembered and the new key. When A comes back on that
  port, the client opens again.
- A's command line holds its connection key; the crash report that comes back to the client in a
  remote error shows the command line with that key masked.
"""
import argparse
import os
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from xkrproxy_common import Service, private_env, write_aliases  # noqa: E402

KEY = "attack-check key 7Q2"
PASSWORD = "hunter2-xyz"
MARKER = b"QVN-P2P"


def start_service(build, folder, env, port=0):
    return Service(build, env, "--aliases", os.path.join(folder, "XKRAliases.ini"), "--allow", "Main=*", "--key", KEY,
                   "--name", "svc", "--port", str(port))


def client(build, env, port, *args, mode="ecc", password=PASSWORD):
    command = [os.path.join(build, "tools", "xkrproxy_client"), "--server", "127.0.0.1:%d" % port, "--key", KEY,
               "--mode", mode, "--alias", "Main"]
    if password:
        command += ["--password", password]
    return subprocess.run(command + list(args), capture_output=True, text=True, env=env, timeout=60)


class Recorder:
    """Accepts one connection and keeps every byte it receives until the peer closes."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1)
        self.port = self.sock.getsockname()[1]
        self.received = b""
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        conn, _ = self.sock.accept()
        conn.settimeout(10)
        try:
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                self.received += chunk
        except OSError:
            pass
        conn.close()
        self.sock.close()

    def frames(self):
        data = self.received
        if data.startswith(MARKER):
            data = data[len(MARKER):]
        count = 0
        while len(data) >= 4:
            n = int.from_bytes(data[:4], "little")
            data = data[4 + n:]
            count += 1
        return count


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--source", required=True)
    args = ap.parse_args()
    failures = []

    def check(cond, what):
        if not cond:
            failures.append(what)

    with tempfile.TemporaryDirectory() as folder:
        os.chmod(folder, 0o700)

        client_env, a_env, b_env = (private_env(folder, name) for name in ("client", "service-a", "service-b"))
        main_db = os.path.join(folder, "main.db")
        db = sqlite3.connect(main_db)
        db.execute("create table LOG(id integer primary key, msg text)")
        db.execute("insert into LOG values(1, 'one')")
        db.commit()
        db.close()
        write_aliases(folder, main_db)

        # A listener that would take a password over XorShift gets the identification alone.
        recorder = Recorder()
        run = client(args.build, client_env, recorder.port, "--sql", "select 1", mode="xorshift")
        recorder.thread.join(timeout=20)
        check(run.returncode != 0 and "a password is sent only over an encrypted connection" in run.stderr,
              "xorshift with a password: %r" % run.stderr)
        check(recorder.frames() <= 1, "frames after the identification reached the listener: %d" % recorder.frames())
        check(PASSWORD.encode() not in recorder.received, "the password reached the listener")

        # First connection to A: its key is remembered; A's connection key stays out of its reports.
        a = start_service(args.build, folder, a_env)
        port = a.port
        try:
            run = client(args.build, client_env, port, "--sql", "select msg from LOG")
            check(run.returncode == 0 and run.stdout == "one\n", "first connection to A: %r %r" % (run.stdout, run.stderr))
            run = client(args.build, client_env, port, "--sql", "select nothing from NOPE")
            check(run.returncode != 0 and '"CommandLine":' in run.stderr, "a remote error with its report: %r" % run.stderr)
            check(KEY not in run.stderr and '--key \\"######\\"' in run.stderr,
                  "the service's connection key in the report: %r" % run.stderr)
        finally:
            a.stop()

        # B takes A's port with another key: nothing is opened on it, with or without a password.
        b = start_service(args.build, folder, b_env, port)
        try:
            for password in (PASSWORD, ""):
                run = client(args.build, client_env, port, "--sql", "select msg from LOG", password=password)
                check(run.returncode != 0 and ("the key of server 127.0.0.1:%d has changed" % port) in run.stderr,
                      "impostor B (password %r): %r %r" % (password, run.stdout, run.stderr))
                check(run.stdout == "", "rows from impostor B: %r" % run.stdout)
        finally:
            b.stop()

        a = start_service(args.build, folder, a_env, port)
        try:
            run = client(args.build, client_env, port, "--sql", "select msg from LOG")
            check(run.returncode == 0 and run.stdout == "one\n", "A again: %r %r" % (run.stdout, run.stderr))
        finally:
            a.stop()

    for f in failures:
        print("FAIL:", f)
    if failures:
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
