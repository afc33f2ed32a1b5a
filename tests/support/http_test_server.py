#!/usr/bin/env python3
"""HTTP server on 127.0.0.1 for the HTTP client's tests.

Prints its port on the first line of stdout and runs until stdin closes (the test process
ending closes it too, so no server outlives its test). Endpoints:
  /echo            the request as JSON: method, path, headers (in order), body (hex)
  /status?code=&reason=   that status and reason phrase
  /headers         a few headers of its own, body "abc"
  /slow?first=&total=&delay=   Content-Length total, `first` bytes at once, the rest after delay ms
  /late?delay=     "late" after delay ms
  /gzip, /deflate  a text body, compressed when the request accepts that coding
  /auth            Basic alice:s3cret, else 401 with a challenge
  /big?size=       size bytes of a pattern
  /redirect        302 to /echo
  /concurrency?reset=1   the most requests that were being handled at once (and reset it)
  /idle            answers once no other request is being handled
"""
import base64
import gzip
import http.server
import json
import os
import sys
import threading
import time
import urllib.parse
import zlib

LOCK = threading.Lock()
ACTIVE = 0
MAX_ACTIVE = 0
TEXT = b"compressed transfer text " * 200


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def send(self, code, body=b"", headers=(), reason=None):
        self.send_response(code, reason)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        # The request stops counting before its last bytes leave: a client that has its whole
        # answer may start its next request at once, before this thread runs again.
        if self.command == "HEAD":
            self.uncount()
        self.end_headers()
        if self.command != "HEAD":
            self.uncount()
            self.wfile.write(body)

    def uncount(self):
        global ACTIVE
        if self.counted:
            self.counted = False
            with LOCK:
                ACTIVE -= 1

    def handle_one_request(self):
        global ACTIVE, MAX_ACTIVE
        with LOCK:
            ACTIVE += 1
            MAX_ACTIVE = max(MAX_ACTIVE, ACTIVE)
        self.counted = True
        try:
            super().handle_one_request()
        finally:
            self.uncount()

    def do_any(self):
        url = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(url.query))
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        p = url.path
        if p == "/echo":
            out = {"method": self.command, "path": self.path,
                   "headers": [[k, v] for k, v in self.headers.items()], "body": body.hex()}
            self.send(200, json.dumps(out).encode(), [("Content-Type", "application/json")])
        elif p == "/status":
            self.send(int(q["code"]), b"status", reason=q.get("reason"))
        elif p == "/headers":
            self.send(200, b"abc", [("Content-Type", "text/plain; charset=utf-8"), ("X-Custom", "yes")])
        elif p == "/slow":
            first, total = int(q["first"]), int(q["total"])
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(total))
            self.end_headers()
            self.wfile.write(b"a" * first)
            self.wfile.flush()
            time.sleep(int(q["delay"]) / 1000)
            try:
                self.wfile.write(b"b" * (total - first))
            except OSError:
                pass
        elif p == "/late":
            time.sleep(int(q["delay"]) / 1000)
            self.send(200, b"late", [("Content-Type", "text/plain")])
        elif p in ("/gzip", "/deflate"):
            coding = p[1:]
            accepted = self.headers.get("Accept-Encoding") or ""
            if coding in accepted:
                data = gzip.compress(TEXT) if coding == "gzip" else zlib.compress(TEXT)
                self.send(200, data, [("Content-Type", "text/plain"), ("Content-Encoding", coding)])
            else:
                self.send(200, TEXT, [("Content-Type", "text/plain")])
        elif p == "/auth":
            expected = "Basic " + base64.b64encode(b"alice:s3cret").decode()
            if self.headers.get("Authorization") == expected:
                self.send(200, b"welcome", [("Content-Type", "text/plain")])
            else:
                self.send(401, b"who?", [("WWW-Authenticate", 'Basic realm="tests"')])
        elif p == "/big":
            size = int(q["size"])
            self.send(200, bytes(i % 251 for i in range(size)), [("Content-Type", "application/octet-stream")])
        elif p == "/redirect":
            self.send(302, b"", [("Location", "/echo")])
        elif p == "/concurrency":
            global MAX_ACTIVE
            with LOCK:
                value = MAX_ACTIVE
                if q.get("reset"):
                    MAX_ACTIVE = 0
            self.send(200, str(value).encode())
        elif p == "/idle":
            while True:
                with LOCK:
                    if ACTIVE <= 1:
                        break
                time.sleep(0.01)
            self.send(200, b"idle")
        else:
            self.send(404, b"no such endpoint")

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = do_any


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()
    os._exit(0)


if __name__ == "__main__":
    main()
