#!/usr/bin/env python3
"""Peak memory of the remote-database proxy service while it streams one large blob.

A database holds one row with a blob of --mb MiB of random bytes (incompressible, so every
compression step gives up and keeps the bytes). `xkrproxy_service` serves it from an alias and
`xkrproxy_client --fetch` reads the row through it (its SHA3-256 must be the stored blob's); the
service's peak resident size (VmHWM) is read before it stops, and its resident size before the
query (VmRSS after the open) is its own footprint. The reference, on the same file in the same run: the `sqlite3` tool writing the
same column to /dev/null, its peak measured by the kernel (getrusage of the child).

    python3 bench/proxy_blob_memory.py --build build-rel [--mb 300]

Prints the blob size, the service's footprint, its peak during the fetch, the peak less the
footprint as a multiple of the blob, and the same for the sqlite3 tool.
"""
import argparse
import hashlib
import os
import resource
import sqlite3
import subprocess
import sys
import tempfile
import time

KEY = "bench key"
MiB = 1024 * 1024


def status(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise SystemExit("no %s for %d" % (field, pid))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build-rel")
    ap.add_argument("--mb", type=int, default=300)
    args = ap.parse_args()
    tools = os.path.join(args.build, "tools")
    with tempfile.TemporaryDirectory() as folder:
        os.chmod(folder, 0o700)
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(folder, "data"), XDG_CONFIG_HOME=os.path.join(folder, "config"),
                   TMPDIR=folder)
        db_file = os.path.join(folder, "blob.db")
        db = sqlite3.connect(db_file)
        db.execute("create table T(id integer primary key, b blob)")
        db.execute("insert into T values(1, randomblob(?))", (args.mb * MiB,))
        db.commit()
        # What the client must get back, byte for byte.
        digest = hashlib.sha3_256(db.execute("select b from T").fetchone()[0]).hexdigest()
        db.close()
        with open(os.path.join(folder, "XKRAliases.ini"), "w") as f:
            f.write("[Main]\r\nMIDDLEWARE=SQLite3\r\nDB_NAME=%s\r\n" % db_file)
        os.chmod(os.path.join(folder, "XKRAliases.ini"), 0o600)

        # The reference first: the kernel keeps the largest peak of the children waited for, so the
        # sqlite3 tool must be the first of them.
        subprocess.run(["sqlite3", "-cmd", ".output /dev/null", db_file, "select b from T"], check=True, timeout=300)
        reference = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024

        service = subprocess.Popen(
            [os.path.join(tools, "xkrproxy_service"), "--aliases", os.path.join(folder, "XKRAliases.ini"),
             "--allow", "Main=*", "--key", KEY], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        port = int(service.stdout.readline().split()[1])
        client = [os.path.join(tools, "xkrproxy_client"), "--server", "127.0.0.1:%d" % port, "--key", KEY, "--alias",
                  "Main"]
        # An open without the blob first: the service's footprint with the database open.
        subprocess.run(client + ["--fetch", "select id from T"], check=True, capture_output=True, env=env, timeout=120)
        footprint = status(service.pid, "VmRSS")
        start = time.monotonic()
        run = subprocess.run(client + ["--fetch", "select b from T"], capture_output=True, text=True, env=env,
                             timeout=900)
        seconds = time.monotonic() - start
        peak = status(service.pid, "VmHWM")
        service.stdin.write("quit\n")
        service.stdin.flush()
        service.wait(timeout=120)
        if run.returncode != 0 or run.stdout.split() != ["rows", "1", "bytes", str(args.mb * MiB), "sha3", digest]:
            raise SystemExit("fetch failed: %r %r" % (run.stdout, run.stderr))

        blob = args.mb * MiB
        print("blob                 %8.0f MiB" % (blob / MiB))
        print("service footprint    %8.0f MiB" % (footprint / MiB))
        print("service peak         %8.0f MiB  (fetch %.1f s)" % (peak / MiB, seconds))
        print("service peak - base  %8.0f MiB  = %.2f x the blob" % ((peak - footprint) / MiB, (peak - footprint) / blob))
        print("sqlite3 tool peak    %8.0f MiB  = %.2f x the blob" % (reference / MiB, reference / blob))
    return 0


if __name__ == "__main__":
    sys.exit(main())
