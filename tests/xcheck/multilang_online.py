#!/usr/bin/env python3
"""Online translation and the dictionaries' write-back at shut-down, through tools/multilang_probe.

Online translation: a python HTTP server on 127.0.0.1 plays the translation service. The probe sets
its address as the main thread's and translates a sequence of texts; the server records every
request. Checked: the POST of the text as UTF-8 plain text (with "; charset=utf-8" only when it is
not ASCII), the reply body as the translation less a leading "!", "status:body" for another status,
"0:" and the error's text when nothing answers, the texts that never go online ("!" texts,
configuration texts), replies served from the cache (successes for 3 seconds, failures for 10) and
dates whose format and names are translated online.

Write-back: the probe collects a new text into a dictionary and ends; its shut-down writes the file.
When the file cannot be written, the copy lands in the per-user temporary folder and the failure is
a line of the process error log, which is still running when the dictionaries are written.
"""
import argparse
import http.server
import os
import socket
import subprocess
import sys
import tempfile
import threading

BOM = b"\xef\xbb\xbf"
TRANSLATIONS = {"Fermer": "!Close", "\u00c9t\u00e9": "Summer", "Ouvrir": "Open"}
ENGLISH_NAMES = {
    "janvier;f\u00e9vrier;mars;avril;mai;juin;juillet;ao\u00fbt;septembre;octobre;novembre;d\u00e9cembre":
        "January;February;March;April;May;June;July;August;September;October;November;December",
    "lundi;mardi;mercredi;jeudi;vendredi;samedi;dimanche":
        "Monday;Tuesday;Wednesday;Thursday;Friday;Saturday;Sunday",
}

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL:", message)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    requests = []

    def log_message(self, *args):
        pass

    def answer(self, code, text):
        body = text.encode("utf-8")
        self.send_response(code)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        Handler.requests.append((self.path, self.headers.get("Content-Type"), body))
        text = body.decode("utf-8")
        if self.path == "/tr":
            if text in TRANSLATIONS:
                self.answer(200, TRANSLATIONS[text])
            else:
                self.answer(404, "unknown")
        else:  # /date: English names, every other text as it is
            self.answer(200, ENGLISH_NAMES.get(text, text))

    def do_GET(self):
        self.answer(405, "POST only")


class Probe:
    def __init__(self, exe, home):
        self.exe = exe
        self.env = dict(os.environ)
        self.env.update({"TMPDIR": os.path.join(home, "tmp"), "XDG_DATA_HOME": os.path.join(home, "data"),
                         "XDG_CONFIG_HOME": os.path.join(home, "config"), "LC_ALL": "C.UTF-8"})
        for key in ("TMPDIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME"):
            os.makedirs(self.env[key], exist_ok=True)
        self.user_temp = os.path.join(self.env["TMPDIR"], f"orvandel-{os.geteuid()}")
        self.log_folder = os.path.join(home, "logs")
        os.makedirs(self.log_folder)
        settings = os.path.join(self.env["XDG_DATA_HOME"], "Orvandel")
        os.makedirs(settings)
        with open(os.path.join(settings, "multilang_probe.ini"), "w", newline="") as f:
            f.write(f"[Error.log]\r\nPath={self.log_folder}\r\nName=probe.log\r\n")

    def run(self, *args):
        out = subprocess.run([self.exe, *args], capture_output=True, env=self.env, timeout=120)
        check(out.returncode == 0, f"multilang_probe {args[0]} failed: {out.stderr!r}")
        return [t.decode("utf-8") for t in out.stdout.split(b"\0")[:-1]]

    def log(self):
        path = os.path.join(self.log_folder, "probe.log")
        return open(path, "rb").read().decode("cp1252") if os.path.exists(path) else ""


def read_bytes(path):
    return open(path, "rb").read() if os.path.isfile(path) else None


def posted(since):
    return [(path, ctype, body.decode("utf-8")) for path, ctype, body in Handler.requests[since:]]


def check_online(probe, port):
    base = f"http://127.0.0.1:{port}"
    got = probe.run("online", base + "/tr",
                    "app:Fermer", "app:\u00c9t\u00e9", "app:Inconnu", "app:!Brut", "cfg:Fermer", "app:",
                    "app:Fermer", "app:Inconnu", "sleep:3300", "app:Fermer", "app:Inconnu")
    check(got == ["Close", "Summer", "404:unknown", "Brut", "Fermer", "", "Close", "404:unknown",
                  "Close", "404:unknown"], f"online translations {got}")
    check(posted(0) == [("/tr", "text/plain", "Fermer"),
                        ("/tr", "text/plain; charset=utf-8", "\u00c9t\u00e9"),
                        ("/tr", "text/plain", "Inconnu"),
                        ("/tr", "text/plain", "Fermer")],
          f"requests {posted(0)} (the success expires after 3 s, the failure lives 10 s)")

    # Translated dates: the format and every name list go to the service on each call.
    since = len(Handler.requests)
    got = probe.run("online", base + "/date", "date:dddd d mmmm yyyy, HH:nn", "date:!dd/mm/yyyy")
    check(got == ["Tuesday 2 January 2024, 10:30", "02/01/2024"], f"translated dates {got}")
    texts = [body for _, _, body in posted(since)]
    check("dddd d mmmm yyyy, HH:nn" in texts and "!dd/mm/yyyy" not in texts
          and all(names in texts for names in ENGLISH_NAMES), f"date requests {texts}")
    # The date routines' display form goes through the translation layer from its start-up on.
    since = len(Handler.requests)
    got = probe.run("online", base + "/date", "display:", "display:0")
    check(got == ["02/01/2024", "N/A"], f"display dates {got}")
    texts = [body for _, _, body in posted(since)]
    check("dd/mm/yyyy" in texts and "N/A" in texts, f"display requests {texts}")

    # Nothing answers: "0:" and the client's error text.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        closed = s.getsockname()[1]
    got = probe.run("online", f"http://127.0.0.1:{closed}/tr", "app:Fermer")
    check(len(got) == 1 and got[0].startswith("0:") and len(got[0]) > 2, f"no service: {got}")


def check_write_back(probe, home):
    folder = os.path.join(home, "dictionaries")
    os.makedirs(folder)
    got = probe.run("collect", folder, "1033", "Bonjour", "Attention !")
    check(got == ["Bonjour", "Attention !"], f"collected {got}")
    written = read_bytes(os.path.join(folder, "multilang_probe-0409.LAND"))
    check(written == BOM + b"u0409\r\nAttention!=Attention!\r\nBonjour=Bonjour\r\n", f"written {written!r}")

    # The German file's name is taken by a folder: the copy goes to the per-user temporary folder
    # and the error log has the failure.
    target = os.path.join(folder, "multilang_probe-0407.LAND")
    os.makedirs(target)
    got = probe.run("collect", folder, "1031", "Bonjour")
    check(got == ["Bonjour"], f"collected {got}")
    copy = os.path.join(probe.user_temp, "multilang_probe-0407.LAND")
    check(read_bytes(copy) == BOM + b"u0407\r\nBonjour=Bonjour\r\n",
          "copy in the per-user temporary folder")
    log = probe.log()
    line = (" - EXC - EMultiLang - Echec de l'enregistrement du fichier de traduction \"" + target +
            "\"\r\nEnregistrement d'une copie \u00e0 l'emplacement \"" + copy + "\"")
    check(line in log, f"error log {log!r}")
    check(line in log and log.index(line) < log.rindex("Application Shutdown"),
          "the failure is logged before the shut-down line")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--source", required=True)
    args = ap.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        with tempfile.TemporaryDirectory() as home:
            probe = Probe(os.path.join(args.build, "tools", "multilang_probe"), home)
            check_online(probe, server.server_address[1])
            check_write_back(probe, home)
    finally:
        server.shutdown()
    print("multilang online cross-check:", "ok" if not failures else f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
