#!/usr/bin/env python3
"""Cross-check of the variant tools' JavaScript literals: node evaluates what tools/textformats_probe
writes for random texts (controls, quotes, backslashes, "</", the currency sign, non-ASCII and
astral characters, NUL), numbers and dates, and each value must come back as python expects:
the text up to its first NUL, the float itself (15 significant digits), the date's milliseconds
from 01/01/1970 (before 1970 too). Exit code 0 when everything matches.
"""
import argparse
import json
import math
import os
import random
import shutil
import subprocess
import sys

failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what)
    if not condition:
        failures.append(what)


def probe(exe, command, lines):
    data = "".join(line + "\n" for line in lines).encode()
    out = subprocess.run([exe, command], input=data, stdout=subprocess.PIPE, check=True).stdout.decode("utf-8")
    results = out.split("\n")[:-1]
    if len(results) != len(lines):
        raise SystemExit(f"{command}: {len(results)} answers for {len(lines)} lines")
    return results


def node_eval(literals):
    script = "const v = [" + ",\n".join(literals) + "];\n" \
             "process.stdout.write(JSON.stringify(v.map(x => x instanceof Date ? x.getTime() : " \
             "(typeof x === 'number' && !isFinite(x) ? String(x) : x))));"
    out = subprocess.run(["node", "-e", script], stdout=subprocess.PIPE, check=True).stdout
    return json.loads(out)


def random_text(rng):
    pool = ["\x00", "\x01", "\x08", "\t", "\n", "\x0b", "\x0c", "\r", "\x1f", '"', "'", "&", "\\", "/", "<",
            "</", "\u00a4", "\u00e9", "\u20ac", "\U0001F600", "\u2028", " ", "%", "(", ")", "+", "-", ".", "_",
            "a", "Z", "9", "~", "{", "}"]
    return "".join(rng.choice(pool) for _ in range(rng.randint(0, 24)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    args = parser.parse_args()
    exe = os.path.join(args.build, "tools", "textformats_probe")
    if shutil.which("node") is None:
        raise SystemExit("node is not installed (scripts/install-deps.sh installs nodejs)")
    rng = random.Random(1144)

    texts = [random_text(rng) for _ in range(400)] + ["", "a</b>", "\x00x", "it's", "\u00a4"]
    literals = probe(exe, "js-string", [t.encode("utf-8").hex() for t in texts])
    values = node_eval(literals)
    bad = [(t, l, v) for t, l, v in zip(texts, literals, values) if v != t.split("\x00")[0]]
    check(not bad, f"{len(texts)} string literals evaluate to their text" + (f" (first bad: {bad[0]!r})" if bad else ""))

    floats = [0.5, -0.25, 1e20, 1.5e-7, 123456789012345.0, 1e15, 0.1, 2.0 ** 0.5, -1e-300, 1e300]
    floats += [rng.uniform(-1e6, 1e6) for _ in range(100)] + [rng.uniform(-1, 1) * 10 ** rng.randint(-30, 30) for _ in range(100)]
    literals = probe(exe, "js-float", [repr(f) for f in floats] + ["nan", "inf", "-inf"])
    values = node_eval(literals)
    bad = [(f, l, v) for f, l, v in zip(floats, literals, values)
           if not isinstance(v, (int, float)) or not math.isclose(v, f, rel_tol=1e-14, abs_tol=0)]
    check(not bad, f"{len(floats)} float literals evaluate to their number" + (f" (first bad: {bad[0]!r})" if bad else ""))
    check(values[-3:] == ["NaN", "Infinity", "-Infinity"], "NaN and the infinities")

    # Days since 30/12/1899, both sides of 1970, on whole milliseconds.
    dates = []
    for _ in range(300):
        ms = rng.randint(-2208988800000, 4102444800000)
        dates.append((ms, 25569 + ms / 86400000))
    dates += [(123, 25569 + 0.123 / 86400), (-1, 25569 - 0.001 / 86400)]
    literals = probe(exe, "js-date", [repr(d) for _, d in dates])
    values = node_eval(literals)
    bad = [(ms, l, v) for (ms, _), l, v in zip(dates, literals, values) if v != ms]
    check(not bad, f"{len(dates)} date literals evaluate to their milliseconds" + (f" (first bad: {bad[0]!r})" if bad else ""))
    zero = probe(exe, "js-date", ["0"])[0]
    check(zero == '(new Date("!"))', "the date 0 is the Date of \"!\"")

    print(f"{len(failures)} failed" if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
