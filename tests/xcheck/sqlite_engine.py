#!/usr/bin/env python3
"""Cross-checks the SQLite engine loader through tools/sqlite_engine_probe, each step in a fresh
process with a temporary folder of its own.

The bundle made by the build is read with zipfile and its digest with hashlib: the first entry is
Debian's libsqlite3 and the digest resource is its SHA3-256. The engine file name is computed here
from the digest. A missing, truncated or foreign engine file (or a planted symbolic link) is
replaced by the bundled bytes; an identical file is left untouched (same inode, same mtime); a
second load after the file was removed touches nothing; eight threads asking for the first load
extract once; a bundle whose library lacks the engine's entry points raises and a retry tries
again; the folder is 0700 and the file 0600.
"""
import argparse
import hashlib
import os
import stat
import subprocess
import sys
import tempfile
import zipfile

ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-_"
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def stem(digest):
    return "".join(ALPHABET[int(digest[2 * i:2 * i + 2], 16) % 64] for i in range(10))


def probe(exe, tmp, *args):
    env = dict(os.environ, TMPDIR=tmp, XDG_DATA_HOME=os.path.join(tmp, "data"))
    out = subprocess.run([exe, *args], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return out.returncode, out.stdout.splitlines()


def line(lines, key):
    return next((l[len(key) + 1:] for l in lines if l.startswith(key + " ")), None)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--source", required=True)
    a = ap.parse_args()
    exe = os.path.join(a.build, "tools", "sqlite_engine_probe")
    bundle_dir = os.path.join(a.build, "sqlite3-bundle")
    with zipfile.ZipFile(os.path.join(bundle_dir, "sqlite3.zip")) as z:
        library = z.read(z.infolist()[0])
    digest_text = open(os.path.join(bundle_dir, "sqlite3.sha3"), "rb").read()
    digest = hashlib.sha3_256(library).hexdigest()
    check(digest_text == (digest + "\r\n").encode(), "digest resource is the SHA3-256 of the first zip entry")
    debian = os.path.realpath("/usr/lib/x86_64-linux-gnu/libsqlite3.so.0")
    if os.path.exists(debian):
        check(open(debian, "rb").read() == library, "the bundle holds Debian's libsqlite3")

    base = tempfile.mkdtemp(prefix="sqlite-engine-")
    folder = os.path.join(base, "orvandel-%d" % os.geteuid())
    engine = os.path.join(folder, stem(digest) + ".so")

    rc, out = probe(exe, base, "sha3")
    check(rc == 0 and line(out, "sha3") == digest, "ResourceSQLiteSHA3 is the trimmed digest")

    # Missing: written, private, the bundled bytes.
    rc, out = probe(exe, base, "path")
    check(rc == 0 and line(out, "path") == engine, "engine path %r" % out)
    check(line(out, "extractions") == "1", "missing file is written")
    check(open(engine, "rb").read() == library, "written file holds the library")
    check(stat.S_IMODE(os.stat(folder).st_mode) == 0o700, "folder mode 0700")
    check(stat.S_IMODE(os.stat(engine).st_mode) == 0o600, "file mode 0600")
    check(sorted(os.listdir(folder)) in ([os.path.basename(engine)], sorted([os.path.basename(engine), "error.log"])),
          "no temporary file left: %r" % os.listdir(folder))

    # Identical: untouched (same inode, same modification time).
    before = os.stat(engine)
    rc, out = probe(exe, base, "path")
    after = os.stat(engine)
    check(line(out, "extractions") == "0", "identical file is reused")
    check((before.st_ino, before.st_mtime_ns) == (after.st_ino, after.st_mtime_ns), "identical file is untouched")
    # The probe removes the file between its two loads: the second load touches no file.
    rc, out = probe(exe, base, "load")
    check(out.count("load 1 3.40.1") == 2 and line(out, "extractions") == "0", "both loads succeed: %r" % out)
    check(not os.path.exists(engine), "second load does not look for the file")
    rc, out = probe(exe, base, "path")

    # Replaced: truncated, foreign, emptied, a symbolic link.
    foreign = open(os.path.realpath("/usr/lib/x86_64-linux-gnu/libz.so.1"), "rb").read()
    target = os.path.join(base, "target")
    for what, prepare in [
        ("truncated to 0 bytes", lambda: open(engine, "wb").close()),
        ("cut short", lambda: open(engine, "wb").write(library[:4096])),
        ("another library", lambda: open(engine, "wb").write(foreign)),
        ("a symbolic link to a copy", lambda: (open(target, "wb").write(library), os.unlink(engine),
                                               os.symlink(target, engine))),
    ]:
        if os.path.lexists(engine):
            os.chmod(engine, 0o600) if not os.path.islink(engine) else None
        prepare()
        rc, out = probe(exe, base, "load")
        check(rc == 0 and line(out, "extractions") == "1", "%s: replaced once (%r)" % (what, out))
        # The probe removed the file after loading; write it back for the next case.
        rc, out = probe(exe, base, "path")
        check(not os.path.islink(engine) and open(engine, "rb").read() == library, "%s: regular file again" % what)
    check(open(target, "rb").read() == library, "the link's target is left alone")

    # Eight threads, first load: one extraction.
    os.unlink(engine)
    rc, out = probe(exe, base, "threads")
    check(rc == 0 and line(out, "loaded") == "8" and line(out, "extractions") == "1", "threads: %r" % out)

    # A library without the engine's entry points: EOSError, unloaded, a retry tries again.
    zpath = os.path.join(base, "foreign.zip")
    with zipfile.ZipFile(zpath, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("libz.so.1", foreign)
    fdigest = hashlib.sha3_256(foreign).hexdigest()
    rc, out = probe(exe, base, "--bundle", zpath, "--sha3", fdigest, "load")
    check(rc == 1 and "error EOSError" in "\n".join(out) and "sqlite3_initialize" in "\n".join(out),
          "missing entry point raises EOSError: %r" % out)
    check(any(l.startswith("retry-error EOSError") for l in out), "a retry binds again: %r" % out)
    check(os.path.exists(os.path.join(folder, stem(fdigest) + ".so")), "foreign engine has a name of its own")

    # A damaged zip: the zip reader's error, nothing written.
    bad = os.path.join(base, "bad.zip")
    open(bad, "wb").write(open(zpath, "rb").read()[:100])
    rc, out = probe(exe, base, "--bundle", bad, "--sha3", "ab" * 32, "path")
    check(rc == 1 and any(l.startswith("error Exception Zip error") for l in out), "damaged zip: %r" % out)
    check(not os.path.exists(os.path.join(folder, stem("ab" * 32) + ".so")), "damaged zip writes nothing")

    subprocess.run(["rm", "-rf", base])
    if failures:
        print("%d failure(s)" % len(failures))
        return 1
    print("sqlite engine loader: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
