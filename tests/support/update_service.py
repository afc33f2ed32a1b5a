#!/usr/bin/env python3
"""A stand-in update service on 127.0.0.1 for the updater's tests.

Prints its port on the first line of stdout and runs until stdin closes. The test puts the
documents it serves:
  PUT /<path>      stores the body as the answer to GET /<path> (any query); the request header
                   X-Delay (ms) makes the answer wait that long
  GET /<path>      the stored body with status 200, else 404; the request target is recorded
  GET /_requests   the recorded targets as a JSON array (then forgotten)
"""
import http.server
import json
import sys
import threading
import time
import urllib.parse

LOCK = threading.Lock()
DOCS = {}
REQUESTS = []


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def send(self, code, body=b""):
        self.send_response(code)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_PUT(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        path = urllib.parse.urlsplit(self.path).path
        with LOCK:
            DOCS[path] = (body, int(self.headers.get("X-Delay", "0")))
        self.send(204)

    def do_GET(self):
        path = urllib.parse.urlsplit(self.path).path
        if path == "/_requests":
            with LOCK:
                body = json.dumps(REQUESTS).encode()
                REQUESTS.clear()
            self.send(200, body)
            return
        with LOCK:
            REQUESTS.append(self.path)
            doc = DOCS.get(path)
        if doc is None:
            self.send(404, b"not here")
            return
        time.sleep(doc[1] / 1000.0)
        self.send(200, doc[0])


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()


if __name__ == "__main__":
    main()
