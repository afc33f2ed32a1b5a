#!/usr/bin/env python3
"""HTTP server on 127.0.0.1 for the background downloader's tests.

Prints its port on the first line of stdout and runs until stdin closes. Endpoints:
  /echo              the request as JSON: method, path, headers (in order), body (hex)
  /page              200, "text/html", a small page
  /hold?id=&ms=      holds the reply ms milliseconds; records the arrival order of ids and the
                     most holds handled at once
  /stats?reset=1     {"max": most holds at once, "order": [ids as they arrived]} (and resets)
  /slow?first=&ms=   `first` bytes at once, then nothing for ms milliseconds, then 10 more
  /big?size=         size bytes of a pattern
"""
import http.server
import json
import sys
import threading
import time
import urllib.parse

LOCK = threading.Lock()
ACTIVE = 0
MAX_ACTIVE = 0
ORDER = []


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def send(self, code, body=b"", headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_any(self):
        global ACTIVE, MAX_ACTIVE, ORDER
        url = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(url.query))
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        p = url.path
        if p == "/echo":
            out = {"method": self.command, "path": self.path,
                   "headers": [[k, v] for k, v in self.headers.items()], "body": body.hex()}
            self.send(200, json.dumps(out).encode(), [("Content-Type", "application/json")])
        elif p == "/page":
            self.send(200, b"<html><body>page</body></html>", [("Content-Type", "text/html")])
        elif p == "/hold":
            with LOCK:
                ACTIVE += 1
                MAX_ACTIVE = max(MAX_ACTIVE, ACTIVE)
                ORDER.append(int(q["id"]))
            try:
                time.sleep(int(q["ms"]) / 1000)
                self.send(200, q["id"].encode(), [("Content-Type", "text/plain")])
            finally:
                with LOCK:
                    ACTIVE -= 1
        elif p == "/stats":
            with LOCK:
                out = {"max": MAX_ACTIVE, "order": ORDER}
                if q.get("reset"):
                    MAX_ACTIVE = 0
                    ORDER = []
            self.send(200, json.dumps(out).encode(), [("Content-Type", "application/json")])
        elif p == "/slow":
            first = int(q["first"])
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(first + 10))
            self.end_headers()
            self.wfile.write(b"a" * first)
            self.wfile.flush()
            time.sleep(int(q["ms"]) / 1000)
            try:
                self.wfile.write(b"b" * 10)
            except OSError:
                pass
        elif p == "/big":
            size = int(q["size"])
            self.send(200, bytes(i % 251 for i in range(size)), [("Content-Type", "application/octet-stream")])
        else:
            self.send(404, b"no such endpoint")

    do_GET = do_any
    do_POST = do_any


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
