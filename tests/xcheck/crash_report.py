#!/usr/bin/env python3
"""Cross-check of the crash report and the error log against independent sources.

The report is read with python's json module and object_pairs_hook, which keeps the members in
their order and keeps repeated members (the crash page's report holds "Exception" twice). Its
values are compared with what python itself learns of the system (uname, os-release, the
password database, the host name, the executable's size and date, the monotonic clock), and
"ExceptAddr" is mapped back to the raising routine with addr2line. The error log's lines are
matched byte for byte, in the ANSI code page (cp1252), with the start and stop lines around them.
"""
import argparse
import datetime
import json
import os
import platform
import pwd
import re
import socket
import subprocess
import sys
import tempfile
import time


def fail(message):
    raise SystemExit("crash_report: " + message)


def check(condition, message):
    if not condition:
        fail(message)


def pairs(value):
    """The member names of an object read with object_pairs_hook=list."""
    return [name for name, _ in value]


def member(value, name):
    found = [v for n, v in value if n == name]
    check(len(found) == 1, f"{name} appears {len(found)} times in {pairs(value)}")
    return found[0]


class Probe:
    def __init__(self, exe, home):
        self.exe = exe
        self.env = {k: v for k, v in os.environ.items() if k not in ("SSH_CONNECTION", "SSH_CLIENT")}
        self.env.update({"TMPDIR": os.path.join(home, "tmp"), "XDG_DATA_HOME": os.path.join(home, "data"),
                         "XDG_CONFIG_HOME": os.path.join(home, "config"), "LC_ALL": "C.UTF-8"})
        for key in ("TMPDIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME"):
            os.makedirs(self.env[key], exist_ok=True)
        self.temp_folder = os.path.join(self.env["TMPDIR"], f"orvandel-{os.geteuid()}")

    def run(self, *args):
        out = subprocess.run([self.exe, *args], capture_output=True, env=self.env, timeout=60)
        if out.returncode != 0:
            fail(f"crash_probe {' '.join(args)} failed: {out.stdout!r} {out.stderr!r}")
        return out.stdout


def check_report(probe):
    t0_ms, mono0 = time.time() * 1000, time.monotonic() * 1000
    text = probe.run("report", "--password=hunter2", "--key", "two words", "-P2PConnectionKey=k9", "--mode", "ecc")
    t1_ms, mono1 = time.time() * 1000, time.monotonic() * 1000
    check(b"</script>" not in text and b"\\u003c/script>" in text, "'<' is not escaped")
    report = json.loads(text.decode("utf-8"), object_pairs_hook=list)
    check(pairs(report) == ["Version", "Timestamp", "Application", "OperatingSystem", "UserSession", "Exception"],
          f"top-level members {pairs(report)}")
    check(member(report, "Version") == "1.00", "Version")
    stamp = member(report, "Timestamp")
    check(isinstance(stamp, int) and t0_ms - 1 <= stamp <= t1_ms + 1, f"Timestamp {stamp} not in [{t0_ms}, {t1_ms}]")

    app = member(report, "Application")
    check(pairs(app) == ["ExeName", "Version", "FileDate", "FileSize", "CommandLine", "LaunchDateTime", "LaunchTicks"],
          f"Application members {pairs(app)}")
    check(member(app, "ExeName") == "crash_probe", "ExeName")
    check(re.fullmatch(r"\d+\.\d+\.\d+\.\d+ 64bit", member(app, "Version")), "Application Version")
    mtime = time.localtime(os.stat(probe.exe).st_mtime)
    check(member(app, "FileDate") == time.strftime("%d/%m/%Y %H:%M:%S", mtime), f"FileDate {member(app, 'FileDate')}")
    check(member(app, "FileSize") == os.path.getsize(probe.exe), "FileSize")
    # The report goes to peers: option values that are secrets (passwords, keys) are masked.
    check(member(app, "CommandLine") == probe.exe + ' report --password=###### --key "######" -P2PConnectionKey=###### --mode ecc',
          f"CommandLine {member(app, 'CommandLine')!r}")
    launch = datetime.datetime.strptime(member(app, "LaunchDateTime"), "%Y-%m-%d %H:%M:%S.%f").timestamp() * 1000
    check(t0_ms - 1000 <= launch <= t1_ms + 1000, "LaunchDateTime")
    ticks = int(member(app, "LaunchTicks"))
    check(mono0 - 1 <= ticks <= mono1 + 1, f"LaunchTicks {ticks} not in [{mono0}, {mono1}]")

    system = member(report, "OperatingSystem")
    check(pairs(system) == ["Version", "CSDVersion", "VersionNumber", "ProductType", "Build"],
          f"OperatingSystem members {pairs(system)}")
    uname = os.uname()
    release = platform.freedesktop_os_release()
    name = release.get("PRETTY_NAME") or f"{release.get('NAME', '')} {release.get('VERSION', '')}".strip()
    check(member(system, "Version") == f"{uname.sysname} {name}", f"OS Version {member(system, 'Version')!r}")
    check(member(system, "CSDVersion") == uname.version, "CSDVersion")
    numbers = [int(n) for n in re.match(r"(\d+)\.(\d+)(?:\.(\d+))?", uname.release).groups(default="0")]
    check(member(system, "VersionNumber") == f"{numbers[0]}.{numbers[1]}", "VersionNumber")
    check(member(system, "Build") == numbers[2], "Build")
    server = "server" in release.get("VARIANT_ID", "")
    check(member(system, "ProductType") == ("Server" if server else "Workstation"), "ProductType")

    session = member(report, "UserSession")
    check(pairs(session) == ["UserName", "ComputerName", "DomainName", "TSESession", "TSEComputerName", "Paths"],
          f"UserSession members {pairs(session)}")
    check(member(session, "UserName") == pwd.getpwuid(os.geteuid()).pw_name, "UserName")
    check(member(session, "ComputerName") == socket.gethostname().split(".")[0], "ComputerName")
    check(member(session, "TSESession") == "N" and member(session, "TSEComputerName") == "", "TSE members")
    paths = member(session, "Paths")
    check(pairs(paths) == ["Windows", "System", "Temp", "ProgramFiles"], f"Paths members {pairs(paths)}")
    check(all(isinstance(v, str) for _, v in paths), "Paths are strings")
    check(member(paths, "Temp") == os.path.realpath(probe.temp_folder) + "/", f"Temp {member(paths, 'Temp')!r}")

    exc = member(report, "Exception")
    check(pairs(exc) == ["DateTime", "Class", "Message", "ExceptAddr", "InnerException", "Ticks"],
          f"Exception members {pairs(exc)}")
    written = datetime.datetime.strptime(member(exc, "DateTime"), "%Y-%m-%d %H:%M:%S.%f").timestamp() * 1000
    check(t0_ms - 1000 <= written <= t1_ms + 1000, "Exception DateTime")
    check(member(exc, "Class") == "EConvertError", "Class")
    check(member(exc, "Message") == "'12,5\u20ac' is not a valid integer value\r\n</script><!--", "Message")
    middle = member(exc, "InnerException")
    check(pairs(middle) == ["Class", "Message", "InnerException"], f"first inner members {pairs(middle)}")
    check(member(middle, "Class") == "EFOpenError" and member(middle, "Message") == 'Cannot open file "C:\\x.sql3"',
          "first inner exception")
    innermost = member(middle, "InnerException")
    check(pairs(innermost) == ["Class", "Message"], f"second inner members {pairs(innermost)}")
    check(member(innermost, "Message") == "List index out of bounds (3) \u00e9", "second inner exception")
    check(int(member(app, "LaunchTicks")) <= int(member(exc, "Ticks")) <= mono1 + 1, "Exception Ticks")

    address = member(exc, "ExceptAddr")
    check(re.fullmatch(r"[0-9A-F]{8}", address), f"ExceptAddr {address!r}")
    # -i lists the inlined routines at the address too; the raising routine is the outermost one.
    where = subprocess.run(["addr2line", "-f", "-i", "-C", "-e", probe.exe, "0x" + address], capture_output=True,
                           text=True, timeout=60)
    routines = where.stdout.splitlines()[0::2]
    check(routines and "RaiseProbeError" in routines[-1], f"ExceptAddr {address} maps to {where.stdout!r}")


def check_page_report(probe):
    report = json.loads(probe.run("report", "--twice").decode("utf-8"), object_pairs_hook=list)
    check(pairs(report) == ["Version", "Timestamp", "Exception", "Application", "OperatingSystem", "UserSession",
                            "Exception"], f"page report members {pairs(report)}")
    sections = [v for n, v in report if n == "Exception"]
    for section in sections:
        check(pairs(section) == ["DateTime", "Class", "Message", "ExceptAddr", "InnerException", "Ticks"],
              "page report Exception members")
    check(member(sections[0], "Class") == member(sections[1], "Class")
          and member(sections[0], "Message") == member(sections[1], "Message"), "the two Exception members differ")


def check_log(probe):
    log = os.path.join(probe.temp_folder, "error.log")
    if os.path.exists(log):
        os.remove(log)
    probe.run("log", "MSG", "caf\u00e9 \u20ac \u0416", "DB_NAME=a.sql3,PASSWORD=hunter2\r\nsecond line")
    data = open(log, "rb").read()
    exe = re.escape(probe.exe.encode())
    stamp = rb"\d\d/\d\d/\d\d - \d\d:\d\d:\d\d - "
    version = rb"\d+\.\d+\.\d+\.\d+"
    expected = (stamp + exe + rb" - APP - Application Startup - " + exe + rb" v" + version + b"\r\n" +
                stamp + exe + b" - MSG - caf\xe9 \x80 \\? - DB_NAME=a.sql3,PASSWORD=######\r\nsecond line\r\n" +
                stamp + exe + b" - APP - Application Shutdown - " + exe + b"\r\n\r\n")
    check(re.fullmatch(expected, data), f"error.log reads {data!r}")
    line_time = datetime.datetime.strptime(data[:19].decode(), "%d/%m/%y - %H:%M:%S")
    check(abs((datetime.datetime.now() - line_time).total_seconds()) < 120, "line time")
    check(os.stat(log).st_mode & 0o777 == 0o600, "error.log mode")

    # The switch file beside the executable silences the start and stop lines.
    switch = probe.exe + ".skipstartstoplog"
    os.remove(log)
    open(switch, "w").close()
    try:
        probe.run("log", "ERR", "shown", "")
    finally:
        os.remove(switch)
    data = open(log, "rb").read()
    check(re.fullmatch(stamp + exe + rb" - ERR - shown\r\n", data), f"with the switch file error.log reads {data!r}")


def check_settings(probe):
    """The log's folder, name and size come from the program's settings file."""
    settings = os.path.join(probe.env["XDG_DATA_HOME"], "Orvandel", "crash_probe.ini")
    os.makedirs(os.path.dirname(settings), exist_ok=True)
    folder = os.path.join(probe.env["XDG_DATA_HOME"], "logs")
    os.makedirs(folder)
    with open(settings, "w") as f:
        f.write(f"[Error.log]\r\nPath={folder}\r\nName=probe.log\r\nRotateSizeMB=0\r\n")
    out = probe.run("logfile").decode().splitlines()
    check(out == [os.path.join(folder, "probe.log"), "1"], f"configured log {out}")
    check(b" - APP - Application Startup - " in open(os.path.join(folder, "probe.log"), "rb").read(), "start line")

    with open(settings, "w") as f:
        f.write(f"[Error.log]\r\nPath={folder}/missing\r\n")
    log = os.path.join(probe.temp_folder, "error.log")
    os.remove(log)
    out = probe.run("logfile").decode().splitlines()
    check(out == [log, "512"], f"log with a missing folder {out}")
    first = open(log, "rb").read().split(b"\r\n")[0]
    check(first.endswith(b" - MSG - Incorrect [Error.log] Path value in .ini file"), f"warning line {first!r}")
    os.remove(settings)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--source", required=True)
    args = ap.parse_args()
    exe = os.path.realpath(os.path.join(args.build, "tools", "crash_probe"))
    with tempfile.TemporaryDirectory() as home:
        probe = Probe(exe, home)
        check_report(probe)
        check_page_report(probe)
        check_log(probe)
        check_settings(probe)
    print("crash report and error log: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
