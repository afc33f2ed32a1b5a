#!/usr/bin/env python3
"""The remote-database proxy in two processes on 127.0.0.1.

`xkrproxy_service` (an HTTP server with its peer-to-peer node, the proxy request packet
registered, an alias file of one SQLite database and a query-log writer) serves `xkrproxy_client`
(a "P2PProxy" connexion). Checked here with python's sqlite3 module and the sqlite3 tool as
independent readers:
- the rows of "select * from LOG order by ROWID" as the client prints them equal those of
  `sqlite3 -csv` on the same file (commas, quotes, line breaks, NULL, non-ASCII text);
- with ASYNCQUERIES, an update inside a transaction leaves one QUERIES row per changed id, all of
  that transaction, and one TRANSACTIONS row counting them;
- after a restart of the service on the same log, a new transaction gets a fresh TRANSACTIONS id
  and the old row is untouched.
"""
import argparse
import csv
import io
import os
import sqlite3
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from xkrproxy_common import Service, write_aliases  # noqa: E402

KEY = "two-process key"


def start_service(build, folder, env):
    return Service(build, env, "--aliases", os.path.join(folder, "XKRAliases.ini"), "--querylog",
                   os.path.join(folder, "ql.db"), "--allow", "Main=*", "--key", KEY, "--name", "svc")


def client(build, env, port, *actions, asynchronous=False):
    args = [os.path.join(build, "tools", "xkrproxy_client"), "--server", "127.0.0.1:%d" % port, "--key", KEY,
            "--alias", "Main"]
    if asynchronous:
        args.append("--async")
    run = subprocess.run(args + list(actions), capture_output=True, text=True, env=env, timeout=60)
    if run.returncode != 0:
        raise SystemExit("xkrproxy_client failed: " + run.stderr)
    return run.stdout


def rows(text):
    return [row for row in csv.reader(io.StringIO(text))]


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
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(folder, "data"), XDG_CONFIG_HOME=os.path.join(folder, "config"),
                   TMPDIR=folder)
        main_db = os.path.join(folder, "main.db")
        db = sqlite3.connect(main_db)
        db.execute("create table LOG(id integer primary key, msg text, n integer)")
        db.executemany("insert into LOG values(?,?,?)",
                       [(1, "plain", 10), (2, "a, comma", 20), (3, 'a "quote"', 30), (4, None, 40),
                        (5, "line\nbreak", None), (6, "déjà vu €", 60)])
        db.commit()
        db.close()
        write_aliases(folder, main_db, "QueryLogDB=main\r\n")
        log = os.path.join(folder, "ql.db")

        service = start_service(args.build, folder, env)
        try:
            sql = "select * from LOG order by ROWID"
            got = client(args.build, env, service.port, "--sql", sql)
            want = subprocess.run(["sqlite3", "-csv", main_db, sql], capture_output=True, text=True,
                                  check=True).stdout
            check(rows(got) == rows(want), "rows through the proxy differ:\n%r\n%r" % (got, want))
            client(args.build, env, service.port, "--begin", "--exec", "update LOG set n=n+1 where n>=20",
                   "--commit", asynchronous=True)
            # An action the client does not know, once the connection is open, ends it with its name.
            odd = subprocess.run([os.path.join(args.build, "tools", "xkrproxy_client"), "--server",
                                  "127.0.0.1:%d" % service.port, "--key", KEY, "--alias", "Main", "--frob"],
                                 capture_output=True, text=True, env=env, timeout=60)
            check(odd.returncode == 1 and "unknown action --frob" in odd.stderr + odd.stdout,
                  "an unknown action: exit %d, %r" % (odd.returncode, odd.stderr + odd.stdout))
        finally:
            service.stop()
        q = sqlite3.connect(log)
        trans = q.execute("select ID, NB_QUERIES, STARTED, STOPPED from TRANSACTIONS").fetchall()
        check(len(trans) == 1 and trans[0][1] == 4, "one transaction of four changes: %r" % trans)
        queries = q.execute("select TRANS_ID, OP, OP_ID from QUERIES order by OP_ID").fetchall()
        check(trans and queries == [(trans[0][0], 1, i) for i in (2, 3, 4, 6)],
              "one QUERIES row per changed id: %r" % queries)
        q.close()

        service = start_service(args.build, folder, env)
        try:
            client(args.build, env, service.port, "--begin", "--exec", "update LOG set n=0 where id=1", "--commit")
        finally:
            service.stop()
        q = sqlite3.connect(log)
        after = q.execute("select ID, NB_QUERIES, STARTED, STOPPED from TRANSACTIONS order by ID").fetchall()
        check(len(after) == 2 and after[0] == trans[0] and after[1][0] > trans[0][0] and after[1][1] == 1,
              "a fresh transaction after the restart, the old row untouched: %r" % after)
        q.close()

    for f in failures:
        print("FAIL:", f)
    if failures:
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
