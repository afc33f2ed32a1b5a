#!/usr/bin/env python3
"""Writes the benchmark corpora (deterministic, cached by the benchmarks in the build folder).

  make_corpus.py db <out> <MiB>      an SQLite log database of about that size
  make_corpus.py mixed <out> <MiB>   half such a database, half log text, exactly that size
"""
import os
import random
import sqlite3
import sys

SOURCES = ["XKR.Pool", "Net.P2P", "App.Main", "DB.Query", "UI.Grid", "Crash.Report", "Sync.Peer"]
WORDS = ("connection query timeout user table index page cache pool thread frame packet "
         "request reply error warning opened closed started stopped").split()


def message(rnd):
    return "%s: %s %s %d in %d ms (%s)" % (rnd.choice(SOURCES), rnd.choice(WORDS), rnd.choice(WORDS),
                                           rnd.randrange(100000), rnd.randrange(5000), " ".join(rnd.choice(WORDS) for _ in range(rnd.randrange(2, 9))))


def make_db(path, size):
    if os.path.exists(path):
        os.remove(path)
    rnd = random.Random(1)
    con = sqlite3.connect(path)
    con.execute("PRAGMA page_size = 4096")
    con.execute("PRAGMA journal_mode = OFF")
    con.execute("PRAGMA synchronous = OFF")
    con.execute("CREATE TABLE events(id INTEGER PRIMARY KEY, at REAL, level INTEGER, source TEXT, thread INTEGER, message TEXT, data BLOB)")
    con.execute("CREATE INDEX events_at ON events(at)")
    con.execute("CREATE INDEX events_source ON events(source, level)")
    i = 0
    while os.path.getsize(path) < size:
        rows = []
        for _ in range(20000):
            blob = rnd.randbytes(rnd.randrange(8, 64)) if i % 5 == 0 else None
            rows.append((i, 45000 + i / 86400.0, rnd.randrange(5), rnd.choice(SOURCES), rnd.randrange(1, 40), message(rnd), blob))
            i += 1
        con.executemany("INSERT INTO events VALUES (?,?,?,?,?,?,?)", rows)
        con.commit()
    con.close()


def main():
    kind, out, mib = sys.argv[1], sys.argv[2], int(sys.argv[3])
    size = mib << 20
    if kind == "db":
        make_db(out, size)
        return
    make_db(out + ".db", size // 2)
    data = open(out + ".db", "rb").read()[: size // 2]
    os.remove(out + ".db")
    rnd = random.Random(2)
    text = []
    length = 0
    while length < size - len(data):
        line = "2024-05-%02d %02d:%02d:%02d [%d] %s\n" % (rnd.randrange(1, 29), rnd.randrange(24), rnd.randrange(60), rnd.randrange(60), rnd.randrange(1, 40), message(rnd))
        text.append(line)
        length += len(line)
    data += "".join(text).encode()[: size - len(data)]
    with open(out, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
