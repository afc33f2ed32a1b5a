#!/usr/bin/env python3
"""The exception hook and the crash page in real processes, checked from outside.

crash_hook_probe starts like the program and lets an exception reach the hook. What the process
leaves is read with python: the exit code, the error log's lines, the one page in the temporary
folder (its report decoded with json and object_pairs_hook, which keeps repeated members), the
address the shell was asked to open (a fake xdg-open on the PATH records it).

The page itself runs in Debian's chromium: `--headless --dump-dom` shows what it renders, and a
WebDriver session (chromedriver, spoken to with python's standard library) clicks "Upload" against
a fake report service on 127.0.0.1 that answers the CORS preflight and the POST, then against one
that fails. Without chromium the browser half is skipped with a note.
"""
import argparse
import glob
import http.server
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request


def fail(message):
    raise SystemExit("crash_page: " + message)


def check(condition, message):
    if not condition:
        fail(message)


def names(pairs):
    return [n for n, _ in pairs]


class Sandbox:
    """A temporary, data and fake-shell folder for one probe run."""

    def __init__(self, root, probe, service_url="", count_exceptions=None):
        self.root = tempfile.mkdtemp(dir=root)
        self.tmp = os.path.join(self.root, "tmp")
        self.data = os.path.join(self.root, "data")
        self.bin = os.path.join(self.root, "bin")
        for d in (self.tmp, self.data, self.bin, os.path.join(self.data, "Orvandel")):
            os.makedirs(d, exist_ok=True)
        self.opened = os.path.join(self.root, "opened")
        with open(os.path.join(self.bin, "xdg-open"), "w") as f:
            f.write('#!/bin/sh\necho "$1" >> "%s"\n' % self.opened)
        os.chmod(os.path.join(self.bin, "xdg-open"), 0o755)
        ini = ["[CrashReport]", "ServiceURL=" + service_url, "SupportMail=support@example.org"]
        if count_exceptions is not None:
            ini += ["[DEBUGGING]", "CountExceptions=" + count_exceptions]
        with open(os.path.join(self.data, "Orvandel", os.path.basename(probe) + ".ini"), "w") as f:
            f.write("\r\n".join(ini) + "\r\n")
        self.probe = probe

    def run(self, mode):
        env = dict(os.environ, TMPDIR=self.tmp, XDG_DATA_HOME=self.data, XDG_RUNTIME_DIR=self.root,
                   PATH=self.bin + os.pathsep + os.environ.get("PATH", ""), QT_QPA_PLATFORM="offscreen",
                   LC_ALL="C.UTF-8")
        # Under AddressSanitizer the probe's own crash hook must see SIGSEGV, as in a normal build.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":handle_segv=0"
        return subprocess.run([self.probe, mode], env=env, capture_output=True, timeout=60)

    def log_lines(self):
        logs = glob.glob(os.path.join(self.tmp, "orvandel-*", "error.log"))
        check(len(logs) == 1, "expected one error log, found %r" % logs)
        with open(logs[0], "rb") as f:
            text = f.read().decode("cp1252")
        return [l for l in text.split("\r\n") if re.match(r"\d\d/\d\d/\d\d - ", l)]

    def pages(self):
        return glob.glob(os.path.join(self.tmp, "orvandel-*", "report-*.html"))

    def opened_paths(self):
        for _ in range(50):  # the fake shell runs after the probe has gone
            if os.path.exists(self.opened):
                with open(self.opened) as f:
                    return f.read().split()
            time.sleep(0.1)
        return []


def report_of(page_text):
    start = page_text.rindex("report({") + len("report(")
    decoder = json.JSONDecoder(object_pairs_hook=list)
    report, end = decoder.raw_decode(page_text, start)
    rest = page_text[end:page_text.index(");", end)]
    return report, page_text[start:end], json.loads("[" + rest.lstrip(", ") + "]")


def check_crash(box, mode, expected_class, expected_message, status=1):
    result = box.run(mode)
    check(result.returncode == status,
          "%s: exit status %d, expected %d (stderr %r)" % (mode, result.returncode, status, result.stderr[-300:]))
    lines = box.log_lines()
    kinds = [l.split(" - ")[3] for l in lines]
    check(kinds == ["APP", "EXC"], "%s: log lines %r" % (mode, lines))
    check("Application Startup" in lines[0], "%s: no start line" % mode)
    check(" - EXC - %s - %s" % (expected_class, expected_message) in lines[1], "%s: EXC line %r" % (mode, lines[1]))
    pages = box.pages()
    check(len(pages) == 1, "%s: pages %r" % (mode, pages))
    check(re.search(r"/report-\d{8}-\d{6}\.html$", pages[0]), "%s: page name %s" % (mode, pages[0]))
    check((os.stat(pages[0]).st_mode & 0o777) == 0o600, "%s: page mode" % mode)
    check(box.opened_paths() == [pages[0]], "%s: shell opened %r" % (mode, box.opened_paths()))
    with open(pages[0], "rb") as f:
        raw = f.read()
    text = raw.decode("utf-8")
    check("\r\n" in text and "\n" not in text.replace("\r\n", ""), "%s: lines not joined with CR LF" % mode)
    report, report_text, settings = report_of(text)
    check("<" not in report_text and "\u2028" not in report_text, "%s: raw '<' in the script" % mode)
    members = names(report)
    check(members[:3] == ["Version", "Timestamp", "Exception"] and members[-1] == "Exception"
          and members.count("Exception") == 2, "%s: members %r" % (mode, members))
    first = dict(report[2][1])
    last = dict(report[-1][1])
    for section in (first, last):
        check(section["Class"] == expected_class and section["Message"] == expected_message,
              "%s: exception section %r" % (mode, section))
    check(settings[1] == "support@example.org", "%s: settings %r" % (mode, settings))
    return pages[0]


class FakeService(http.server.BaseHTTPRequestHandler):
    answer = {"uuid": "0f8fad5b-d9cb-469f-a165-70867728950e", "ts": 1700000000}
    failing = False
    bodies = []

    def log_message(self, *args):
        pass

    def cors(self):
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Access-Control-Allow-Methods", "POST, OPTIONS")
        self.send_header("Access-Control-Allow-Headers", "Content-Type")
        self.send_header("Access-Control-Allow-Private-Network", "true")

    def do_OPTIONS(self):
        self.send_response(204)
        self.cors()
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        FakeService.bodies.append((self.path, self.headers.get("Content-Type"), body))
        payload = b'{"error":"nope"}' if FakeService.failing else json.dumps(FakeService.answer).encode()
        self.send_response(500 if FakeService.failing else 200)
        self.cors()
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDriver:
    """The few W3C WebDriver calls the checks need, over HTTP to chromedriver."""

    def __init__(self, chromedriver, chromium, profile):
        self.port = free_port()
        self.process = subprocess.Popen([chromedriver, "--port=%d" % self.port],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.base = "http://127.0.0.1:%d" % self.port
        for _ in range(100):
            try:
                self.call("GET", "/status")
                break
            except OSError:
                time.sleep(0.1)
        caps = {"capabilities": {"alwaysMatch": {"browserName": "chrome", "goog:chromeOptions": {
            "binary": chromium,
            "args": ["--headless", "--no-sandbox", "--disable-gpu", "--user-data-dir=" + profile,
                     "--disable-features=PrivateNetworkAccessRespectPreflightResults,BlockInsecurePrivateNetworkRequests"]}}}}
        self.session = self.call("POST", "/session", caps)["value"]["sessionId"]

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=60) as reply:
            return json.loads(reply.read() or b"{}")

    def s(self, method, path, body=None):
        return self.call(method, "/session/%s%s" % (self.session, path), body)

    def run(self, script):
        return self.s("POST", "/execute/sync", {"script": script, "args": []})["value"]

    def close(self):
        try:
            self.s("DELETE", "")
        finally:
            self.process.terminate()
            self.process.wait(timeout=10)


def wait_for(driver, script, seconds=10):
    deadline = time.time() + seconds
    while time.time() < deadline:
        value = driver.run(script)
        if value:
            return value
        time.sleep(0.1)
    return driver.run(script)


def check_in_browser(root, probe, chromium, chromedriver):
    port = free_port()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), FakeService)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        box = Sandbox(root, probe, service_url="http://127.0.0.1:%d/" % port)
        page = check_crash(box, "qt", "EConvertError", "probe failure </script><b>x</b>")
        dom = subprocess.run([chromium, "--headless", "--no-sandbox", "--disable-gpu",
                              "--user-data-dir=" + os.path.join(root, "dump-profile"), "--dump-dom",
                              "file://" + page], capture_output=True, timeout=120).stdout.decode("utf-8")
        check(re.search(r"<title>Crash report \d{4}-\d\d-\d\d \d\d:\d\d:\d\d</title>", dom), "dump-dom: title")
        check("Upload Report to Orvandel" in dom, "dump-dom: upload button")
        check("&lt;/script&gt;&lt;b&gt;x&lt;/b&gt;" in dom and "<b>x</b>" not in dom, "dump-dom: the message is not inert")
        for row in ("ExeName", "Version", "CommandLine", "LaunchDateTime", "DateTime", "Class", "Message"):
            check('<td class="name">%s</td>' % row in dom, "dump-dom: Summary row " + row)
        for tab in ("forms", "clicktrace"):
            check(re.search(r'<span class="tab-header" data-tab="%s" style="display: none;">' % tab, dom),
                  "dump-dom: tab %s not hidden" % tab)

        driver = WebDriver(chromedriver, chromium, os.path.join(root, "driver-profile"))
        try:
            driver.s("POST", "/url", {"url": "file://" + page})
            driver.run("document.getElementById('upload-button').click(); return true;")
            shown = wait_for(driver, "return getComputedStyle(document.getElementById('upload-success')).display == 'block';")
            check(shown, "upload: no success block (error block: %r)" % driver.run(
                "return getComputedStyle(document.getElementById('upload-error')).display;"))
            check(len(FakeService.bodies) == 1, "upload: %d posts" % len(FakeService.bodies))
            path, content_type, body = FakeService.bodies[0]
            check(path == "/crash.report.vlm" and content_type == "application/json", "upload: %s %s" % (path, content_type))
            sent = json.loads(body, object_pairs_hook=list)
            check(names(sent)[0:3] == ["Version", "Timestamp", "Exception"], "upload: body members %r" % names(sent))
            check(dict(dict(sent)["Exception"])["Message"] == "probe failure </script><b>x</b>", "upload: body message")
            uuid = FakeService.answer["uuid"]
            check(driver.run("return document.getElementById('upload-uuid').textContent;") == uuid, "upload: uuid shown")
            href = driver.run("return document.getElementById('support-mail').getAttribute('href');")
            check(href.startswith("mailto:support%40example.org?subject=Kelda%20crash%20report%20" + uuid + "&body=Crash%20report:%20" + uuid),
                  "upload: mail link " + href)
            check(driver.run("return getComputedStyle(document.getElementById('upload-block')).display;") == "none",
                  "upload: button still shown")
            driver.run("document.querySelector('.tab-header[data-tab=raw]').click(); return true;")
            check(driver.run("return getComputedStyle(document.getElementById('raw')).display;") == "block", "raw tab")
            check(driver.run("return document.querySelectorAll('#raw-report b, #raw-report script').length;") == 0,
                  "raw report: markup from the report")

            FakeService.failing = True
            driver.s("POST", "/url", {"url": "file://" + page})
            driver.run("document.getElementById('upload-button').click(); return true;")
            error = wait_for(driver, "return getComputedStyle(document.getElementById('upload-error')).display == 'block';")
            check(error, "failed upload: no error block")
            check(driver.run("return document.getElementById('upload-error').textContent;") == "Failed to upload error :/",
                  "failed upload: text")
        finally:
            driver.close()
    finally:
        server.shutdown()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    args = parser.parse_args()
    probe = os.path.join(args.build, "tools", "crash_hook_probe")
    root = tempfile.mkdtemp(prefix="crash_page-")
    try:
        box = Sandbox(root, probe)
        check_crash(box, "qt", "EConvertError", "probe failure </script><b>x</b>")
        box = Sandbox(root, probe)
        check_crash(box, "thread", "std::runtime_error", "worker failure")

        # A fatal signal: the page prepared at start-up, with the crash's time, ends by the signal.
        box = Sandbox(root, probe)
        before = time.time()
        page = check_crash(box, "segv", "SIGSEGV", "Segmentation fault", status=-11)
        check(box.log_lines()[1].endswith(" - EXC - SIGSEGV - Segmentation fault"), "segv: EXC line")
        with open(page, "rb") as f:
            report = dict(report_of(f.read().decode("utf-8"))[0])
        check(before - 1 <= report["Timestamp"] / 1000 <= time.time() + 1, "segv: Timestamp %r" % report["Timestamp"])
        section = dict(report["Exception"])
        stamp = re.search(r"report-(\d{8})-(\d{6})\.html$", page).groups()
        check(re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}", section["DateTime"])
              and re.sub(r"[-: ]", "", section["DateTime"][:19]) == "".join(stamp),
              "segv: DateTime %r, page %s" % (section["DateTime"], page))
        check(section["ExceptAddr"] == "00000000" and section["Ticks"].isdigit(), "segv: section %r" % section)
        check(names(report["Application"])[0] == "ExeName", "segv: application section %r" % report["Application"])

        # A stack overflow on the main thread leaves no room on its stack: the handler runs on an
        # alternate one, and the crash leaves the same line and page.
        box = Sandbox(root, probe)
        check_crash(box, "overflow", "SIGSEGV", "Segmentation fault", status=-11)

        box = Sandbox(root, probe)
        result = box.run("caught")
        check(result.returncode == 0, "caught: exit code %d" % result.returncode)
        kinds = [l.split(" - ")[4] for l in box.log_lines()]
        check(kinds == ["Application Startup", "Application Shutdown"], "caught: lines %r" % kinds)
        check(box.pages() == [], "caught: a page was written")

        for setting, expected in ((None, b"installed 1 count 2"), ("N", b"installed 0 count 0")):
            box = Sandbox(root, probe, count_exceptions=setting)
            out = box.run("count").stdout.strip()
            check(out == expected, "counter with CountExceptions=%s: %r" % (setting, out))

        chromium, chromedriver = shutil.which("chromium"), shutil.which("chromedriver")
        if chromium and chromedriver:
            check_in_browser(root, probe, chromium, chromedriver)
        else:
            print("crash_page: chromium or chromedriver missing, browser checks skipped")
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("crash_page: ok")


if __name__ == "__main__":
    main()
