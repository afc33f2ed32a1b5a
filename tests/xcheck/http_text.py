#!/usr/bin/env python3
"""Cross-check of the HTTP text functions through tools/textformats_probe:
1. URLEncodeParam against urllib.parse.quote / quote_plus with the same safe set (python leaves '~'
   alone, the system encodes it) for flags 0, 1, 2 and 4 on random bytes;
2. URLDecodeBytes against urllib.parse.unquote_to_bytes on texts with valid escapes and '+';
3. HTTPDateText against email.utils.formatdate(usegmt=True), and HTTPDateFromLocal against
   python's own local-to-UTC conversion under a zone with daylight saving time, on dates in both
   halves of the year (the offset of that date applies, not today's);
4. a multipart body that curl -F posts to a listener on 127.0.0.1 (or, without curl, the capture in
   tests/fixtures/multipart-curl.bin), parsed into the names and data the form code gives.
Exit code 0 when everything matches.
"""
import argparse
import datetime
import email.utils
import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import urllib.parse
import zoneinfo

failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what)
    if not condition:
        failures.append(what)


def probe(exe, args, lines, env=None):
    data = "".join(line + "\n" for line in lines).encode("latin-1")
    out = subprocess.run([exe] + args, input=data, stdout=subprocess.PIPE, check=True, env=env).stdout.decode("latin-1")
    results = out.split("\n")[:-1]
    if len(results) != len(lines):
        raise SystemExit(f"{args}: {len(results)} answers for {len(lines)} lines")
    return results


def expected_encoding(data, flags):
    if flags & 1 and b"=" in data:
        i = data.index(b"=")
        return expected_encoding(data[:i], flags & ~1) + "=" + expected_encoding(data[i + 1:], flags & ~1)
    safe = "!*" + ("&" if flags & 2 else "") + ("/" if flags & 4 else "")
    quoted = urllib.parse.quote(data, safe=safe) if flags & 4 else urllib.parse.quote_plus(data, safe=safe)
    return quoted.replace("~", "%7E")


def capture_curl_body(tmp):
    """The raw body curl -F sends, read by a one-shot listener on the loopback."""
    with open(os.path.join(tmp, "a b.txt"), "wb") as f:
        f.write(b"line1\r\nline2\n\x00\xff end")
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    srv.settimeout(20)
    port = srv.getsockname()[1]
    body = {}

    def serve():
        conn, _ = srv.accept()
        conn.settimeout(20)
        data = b""
        while b"\r\n\r\n" not in data:
            data += conn.recv(65536)
        head, rest = data.split(b"\r\n\r\n", 1)
        length = int([l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0].split(b":")[1])
        while len(rest) < length:
            rest += conn.recv(65536)
        body["data"] = rest[:length]
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        conn.close()

    t = threading.Thread(target=serve)
    t.start()
    subprocess.run(["curl", "-s", "-o", "/dev/null", "--max-time", "20", "-F", "f=@a b.txt;type=text/plain",
                    "-F", "g=value one", f"http://127.0.0.1:{port}/up"], cwd=tmp, check=True)
    t.join(25)
    srv.close()
    return body["data"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    args = parser.parse_args()
    exe = os.path.join(args.build, "tools", "textformats_probe")
    rng = random.Random(1143)

    samples = [bytes(rng.randrange(256) for _ in range(rng.randint(0, 20))) for _ in range(300)]
    samples += [b"a b&c", b"x=y=z", b"/p q/", b"!*-._~", b""]
    for flags in (0, 1, 2, 4, 6, 7):
        got = probe(exe, ["url-encode", str(flags)], [s.hex() for s in samples])
        want = [expected_encoding(s, flags) for s in samples]
        bad = [(s, g, w) for s, g, w in zip(samples, got, want) if g != w]
        check(not bad, f"URLEncodeParam flags {flags} matches urllib.parse" + (f" (first bad: {bad[0]!r})" if bad else ""))

    alphabet = "ab+ %/=&~é"
    texts = []
    for s in samples[:200]:
        texts.append(urllib.parse.quote(s, safe="") + rng.choice(["", "+", "a+b"]))
    texts += ["".join(rng.choice(alphabet) for _ in range(10)).replace("%", "%25") for _ in range(50)]
    got = probe(exe, ["url-decode"], texts)
    want = [urllib.parse.unquote_to_bytes(t.replace("+", " ").encode("latin-1")).hex() for t in texts]
    check(got == want, f"URLDecodeBytes matches unquote_to_bytes on {len(texts)} texts")

    seconds = [0, 784111777, 951782400, 1709164800, 2147483647, 4102444799] + [rng.randint(0, 4102444799) for _ in range(200)]
    got = probe(exe, ["http-date"], [str(s) for s in seconds])
    want = [email.utils.formatdate(s, usegmt=True) for s in seconds]
    check(got == want, f"HTTPDateText matches email.utils.formatdate on {len(seconds)} dates")

    zone = "Europe/Paris"
    local = [(2024, 1, 15, 12, 0, 0), (2024, 7, 15, 12, 0, 0), (1999, 12, 31, 23, 59, 59), (2023, 3, 26, 1, 30, 0),
             (2023, 10, 29, 4, 0, 0)]
    local += [(rng.randint(1971, 2037), rng.randint(1, 12), rng.randint(1, 28), rng.randint(0, 23), rng.randint(0, 59),
               rng.randint(0, 59)) for _ in range(100)]
    env = dict(os.environ, TZ=zone)
    got = probe(exe, ["http-date-local"], [" ".join(map(str, t)) for t in local], env=env)
    tz = zoneinfo.ZoneInfo(zone)
    want = [email.utils.format_datetime(datetime.datetime(*t, tzinfo=tz).astimezone(datetime.timezone.utc), usegmt=True)
            for t in local]
    check(got == want, f"HTTPDateFromLocal uses the offset of each date ({zone}, {len(local)} dates)")

    fixture = os.path.join(args.source, "tests", "fixtures", "multipart-curl.bin")
    if shutil.which("curl"):
        with tempfile.TemporaryDirectory() as tmp:
            body = capture_curl_body(tmp)
        source = "curl -F"
    else:
        with open(fixture, "rb") as f:
            body = f.read()
        source = fixture
    out = subprocess.run([exe, "multipart"], input=body, stdout=subprocess.PIPE, check=True).stdout.decode()
    entries = [line.split("\t") for line in out.splitlines()]
    got = [(name, bytes.fromhex(data)) for name, data in entries]
    content = b"line1\r\nline2\n\x00\xff end"
    want = [("f_FILENAME", b"a b.txt"), ("f_CONTENTTYPE", b"text/plain"), ("f_DATA", content),
            ("f_DATASIZE", str(len(content)).encode()), ("g", b"value one"), ("gSIZE", b"9")]
    check(got == want, f"multipart body from {source} parses into its fields" + ("" if got == want else f": {got!r}"))

    print(f"{len(failures)} failed" if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
