"""EscapeSQLLike and SQLQuotedStr checked against SQLite itself (python3's sqlite3 module).

For needles and haystacks full of %, _, / and quotes, the condition the main window builds,
   <haystack literal> LIKE '%<EscapeSQLLike(needle)>%' ESCAPE '/'
must agree with a plain substring test (ASCII case folded, as LIKE folds it), and
SQLQuotedStr(text) read back by SQLite must give the text itself (up to a NUL).
"""
import argparse
import os
import random
import sqlite3
import subprocess
import sys


def probe(build, texts):
    exe = os.path.join(build, "tools", "xkr_sql_probe")
    data = "".join(t.encode("utf-8").hex() + "\n" for t in texts)
    out = subprocess.run([exe], input=data.encode(), capture_output=True, check=True).stdout.decode()
    rows = [line.split("\t") for line in out.splitlines()]
    assert len(rows) == len(texts), (len(rows), len(texts))
    return [(bytes.fromhex(a).decode("utf-8"), bytes.fromhex(b).decode("utf-8")) for a, b in rows]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    args = parser.parse_args()

    rng = random.Random(20261215)
    alphabet = "%_/'ab/A%_'x "
    needles = ["", "%", "_", "/", "'", "//", "/%", "%/", "_%_", "a%b", "it's", "50%_a/b", "''", "/_", "x'%"]
    needles += ["".join(rng.choice(alphabet) for _ in range(rng.randint(1, 6))) for _ in range(150)]
    haystacks = ["", "50%_a/b", "it's", "abc", "a/%b", "A_B", "%%", "//__''", "x'% y"]
    haystacks += ["".join(rng.choice(alphabet) for _ in range(rng.randint(0, 12))) for _ in range(60)]

    escaped = probe(args.build, needles + haystacks + ["a\0b", "O'Brien"])
    db = sqlite3.connect(":memory:")
    failures = 0
    for needle, (esc, _) in zip(needles, escaped):
        for hay, (_, hay_literal) in zip(haystacks, escaped[len(needles):]):
            sql = "select %s like '%%%s%%' escape '/'" % (hay_literal, esc)
            got = bool(db.execute(sql).fetchone()[0])
            want = needle.lower() in hay.lower()
            if got != want:
                failures += 1
                if failures < 10:
                    print("mismatch: needle %r hay %r sql %r: sqlite %r, substring %r" % (needle, hay, sql, got, want))
    for text, (_, literal) in zip(needles + haystacks, escaped):
        back = db.execute("select " + literal).fetchone()[0]
        if back != text:
            failures += 1
            print("literal %r read back as %r" % (literal, back))
    nul_literal, obrien = escaped[-2][1], escaped[-1][1]
    if nul_literal != "'a'" or obrien != "'O''Brien'":
        failures += 1
        print("vectors:", nul_literal, obrien)
    print("%d needles x %d haystacks, %d failures" % (len(needles), len(haystacks), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
