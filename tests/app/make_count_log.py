#!/usr/bin/env python3
"""Makes small error-log databases with python's own sqlite3 module, for the analyzer's listing
tests: rows whose classes and programs give known counts, texts that test the filters' quoting and
LIKE escapes, LOG_TIME ties, and optional damage.

  make_count_log.py [--rows N] [--version 1.0|1.1|1.2] [--no-summary] OUTPUT

Row i (ROWID i + 1) of N:
  ENTRY_CLASS 'A' for the first row, 'C' for the last, 'B' for the others;
  PROG_NAME 'Q' for the last row, 'P' for the others (so 'P' matches N - 1 rows);
  LOG_TIME 45000 + i / 1440 (one minute apart), except that rows 10 and 11 share row 10's time;
  CLIENT_NAME "O'Brien" for row 5, else 'PC-<i mod 7>'; CLIENT_IP NULL for row 6;
  SUMMARY '50% done' (row 1), '500 done' (row 2), 'a_b' (row 3), 'axb' (row 4), 'A/B' (row 7),
  else 'event <i>'.
--no-summary leaves the SUMMARY column out (a log whose listing fails).
"""
import argparse
import os
import sqlite3

parser = argparse.ArgumentParser()
parser.add_argument("--rows", type=int, default=100)
parser.add_argument("--version", default="1.2")
parser.add_argument("--no-summary", action="store_true")
parser.add_argument("output")
args = parser.parse_args()

if os.path.exists(args.output):
    os.remove(args.output)
db = sqlite3.connect(args.output)
newer = args.version != "1.0"
threads = args.version == "1.2"
columns = ["LOG_TIME FLOAT", "CLIENT_TIME FLOAT", "CLIENT_IP VARCHAR(50)", "CLIENT_NAME VARCHAR(50)",
           "MACHINE_USER VARCHAR(50)"]
if newer:
    columns += ["TSE_CLIENT_NAME VARCHAR(50)"]
columns += ["PROG_NAME VARCHAR(50)", "PROG_VERSION VARCHAR(50)"]
if newer:
    columns += ["PROG_PID INTEGER"]
if threads:
    columns += ["THREAD_ID INTEGER"]
columns += ["USER_NAME VARCHAR(50)", "ENTRY_CLASS VARCHAR(50)"]
if not args.no_summary:
    columns += ["SUMMARY VARCHAR(255)"]
columns += ["DETAILS TEXT"]
db.execute("CREATE TABLE LOG (%s)" % ", ".join(columns))
db.execute("CREATE TABLE LOG_ATTACH (LOG_ROWID INTEGER, NAME VARCHAR(255), DATA BLOB)")
db.execute("CREATE TABLE LOG_VERSION (VERSION VARCHAR(10))")
db.execute("INSERT INTO LOG_VERSION VALUES (?)", (args.version,))

summaries = {1: "50% done", 2: "500 done", 3: "a_b", 4: "axb", 7: "A/B"}
rows = []
n = args.rows
for i in range(n):
    t = 45000 + (10 if i == 11 else i) / 1440.0
    row = {"LOG_TIME": t, "CLIENT_TIME": t, "CLIENT_IP": None if i == 6 else "10.0.0.%d" % (i % 5),
           "CLIENT_NAME": "O'Brien" if i == 5 else "PC-%d" % (i % 7), "MACHINE_USER": "user%d" % (i % 3),
           "TSE_CLIENT_NAME": "TSE-%d" % (i % 2), "PROG_NAME": "Q" if i == n - 1 else "P",
           "PROG_VERSION": "1.%d" % (i % 4), "PROG_PID": 1000 + i, "THREAD_ID": 2000 + i,
           "USER_NAME": "prog%d" % (i % 2), "ENTRY_CLASS": "A" if i == 0 else "C" if i == n - 1 else "B",
           "SUMMARY": summaries.get(i, "event %d" % i), "DETAILS": None}
    rows.append(row)
names = [c.split()[0] for c in columns]
db.executemany("INSERT INTO LOG (ROWID, %s) VALUES (?, %s)" % (", ".join(names), ", ".join("?" * len(names))),
               [[i + 1] + [r[c] for c in names] for i, r in enumerate(rows)])
db.commit()
db.close()
