#!/usr/bin/env python3
"""Differential framing check of the HTTP server against node's own parser (llhttp, the parser of
node's `http` module, with no lenient flag, as node's server uses it).

A generated table of request byte streams (header name forms, blanks and tabs around the colon and
the value, obs-fold, bare LF and bare CR, NUL and control bytes, duplicate and conflicting
Content-Length and Transfer-Encoding, chunk sizes with extensions, signs, leading zeros and
overflow, trailers, pipelined requests, huge values, the request line's forms) goes to
`tools/http_echo`, which answers each request it accepts with what it parsed, and to llhttp. Each
stream is followed by a probe request and the client's end of the connection, so both sides see
where each request ends. For every stream the requests our server answered must be the first ones
llhttp parsed, with the same method, target, version, header lines and body; past them our server
may only refuse (a reply of status 400 or above, or none) and close. The script prints and fails on
every stream where llhttp refuses a request that we answer, or where both accept and the framing
differs. Two rules of ours read on where llhttp stops: a method that is a token but not one of
llhttp's is compared with llhttp's reading of the same stream under a method it knows, and, as a
kept-alive connection stays open whatever its later requests say, the bytes after a request that
ends the connection for llhttp ("Connection: close", HTTP/1.0 without keep-alive) are compared with
llhttp's reading of them as a connection of their own. Cases marked `accept` must also be answered
whole by our server (forms a strict peer accepts). Exit code 0 when nothing differs.
"""
import argparse
import concurrent.futures
import json
import os
import shutil
import socket
import subprocess
import sys
import time

MAX_HEADER = 64 * 1024  # THTTPServer::kDefaultMaxHeaderSize; llhttp gets the same limit

NODE_PARSER = r"""
const { HTTPParser, methods } = require('_http_common');
function parse(buf) {
  const p = new HTTPParser();
  const msgs = [];
  let cur = null;
  p[HTTPParser.kOnMessageBegin] = () => { cur = { headers: [], trailers: [], url: '', body: [], done: false }; };
  // Header lines come in batches; those after the head are the trailers of a chunked body.
  p[HTTPParser.kOnHeaders] = (headers, url) => {
    if (cur.done) { cur.trailers.push(...headers); return; }
    cur.headers.push(...headers);
    cur.url += url;
  };
  p[HTTPParser.kOnHeadersComplete] = (major, minor, headers, method, url) => {
    if (headers) cur.headers.push(...headers);
    if (url) cur.url += url;
    cur.method = methods[method];
    cur.version = 'HTTP/' + major + '.' + minor;
    cur.done = true;
    return 0;
  };
  p[HTTPParser.kOnBody] = (b) => { cur.body.push(Buffer.from(b)); };
  p[HTTPParser.kOnMessageComplete] = () => {
    msgs.push({ method: cur.method, url: Buffer.from(cur.url, 'latin1').toString('hex'), version: cur.version,
                headers: cur.headers.map((h) => Buffer.from(h, 'latin1').toString('hex')),
                body: Buffer.concat(cur.body).toString('hex') });
    cur = null;
  };
  p[HTTPParser.kOnExecute] = () => {};
  p.initialize(HTTPParser.REQUEST, {}, MAX_HEADER, HTTPParser.kLenientNone);
  let err = null;
  const r = p.execute(buf);
  if (r instanceof Error) {
    err = r.code;
    // Data after a request that ends the connection for llhttp: read as a connection of its own
    // (the error stands one byte past that request's end).
    if (err === 'HPE_CLOSED_CONNECTION' && r.bytesParsed >= 1) {
      const rest = parse(buf.subarray(r.bytesParsed - 1));
      return { msgs: msgs.concat(rest.msgs), err: rest.err, closes: 1 + (rest.closes || 0) };
    }
  } else if (r < buf.length) err = 'UPGRADE';  // the rest is another protocol's
  else { const f = p.finish(); if (f instanceof Error) err = f.code; }
  return { msgs, err };
}
const rl = require('readline').createInterface({ input: process.stdin });
rl.on('line', (line) => process.stdout.write(JSON.stringify(parse(Buffer.from(line.trim(), 'hex'))) + '\n'));
""".replace("MAX_HEADER", str(MAX_HEADER))

PROBE = b"GET /probe HTTP/1.1\r\nHost: h\r\n\r\n"
HIDDEN = b"GET /hidden HTTP/1.1\r\nHost: h\r\n\r\n"
KEEP = [b"Host: h", b"Connection: keep-alive"]


def request(method=b"PUT", url=b"/", version=b"HTTP/1.1", headers=None, body=b"", eol=b"\r\n"):
    head = method + b" " + url + b" " + version + eol
    for line in KEEP if headers is None else headers:
        head += line + eol
    return head + eol + body


def hidden_body(n):
    """n bytes that begin with a whole request: read short, the rest is answered as a request."""
    return (HIDDEN + b"x" * n)[:n] if n >= len(HIDDEN) else b"y" * n


class Case:
    def __init__(self, label, stream, accept=False, node_stream=None):
        self.label, self.stream, self.accept = label, stream, accept
        # What llhttp reads instead, for a form that a stated rule of ours accepts and llhttp does not.
        self.node_stream = node_stream


def cases():
    out = []

    def add(label, stream, accept=False, node_stream=None, probe=True):
        out.append(Case(label, stream + (PROBE if probe else b""), accept,
                        None if node_stream is None else node_stream + (PROBE if probe else b"")))

    # ---- Content-Length: each name form, blanks and tabs around the colon and the value.
    names = [b"Content-Length", b"content-length", b"CONTENT-LENGTH", b"cOnTeNt-lEnGtH"]
    before = [b"", b" ", b"\t"]
    after = [b"", b" ", b"  ", b"\t", b" \t "]
    trail = [b"", b" ", b"\t", b" \t"]
    for i, name in enumerate(names):
        for b in before:
            for a in after:
                for t in (trail if i == 0 else trail[:2]):
                    n = [66, 910, 1234][(len(out)) % 3]
                    line = name + b + b":" + a + str(n).encode() + t
                    # Strict readers refuse a tab after the digits.
                    add(f"{line!r}", request(headers=KEEP + [line], body=hidden_body(n)), accept=not b and b"\t" not in t)
    # ---- Content-Length values.
    for value, body, ok in [
            (b"0", b"", True), (b"00", b"", True), (b"007", b"abcdefg", True), (b"5", b"abcde", True),
            (b"+5", b"abcde", False), (b"-5", b"abcde", False), (b"5 5", b"abcde", False), (b"5,5", b"abcde", False),
            (b"5, 5", b"abcde", False), (b"0x5", b"abcde", False), (b"", b"", False), (b" ", b"", False),
            (b"5a", b"abcde", False), (b"1e1", b"abcdeabcde", False), (b"\xd9\xa5", b"abcde", False),
            (b"5\x00", b"abcde", False), (b"\x005", b"abcde", False), (b"2147483648" + b"", b"abcde", False),
            (b"4294967301", b"abcde", False), (b"18446744073709551621", b"abcde", False),
            (b"99999999999999999999999999999", b"abcde", False), (b"0" * 5000 + b"5", b"abcde", False),
            (b"5" + b" " * 300, b"abcde", True)]:
        add(f"Content-Length value {value[:40]!r}", request(headers=KEEP + [b"Content-Length: " + value], body=body + HIDDEN),
            accept=ok)
    # ---- Repeated and conflicting lengths.
    for label, lines, body in [
            ("Content-Length twice, same value", [b"Content-Length: 5", b"Content-Length: 5"], b"abcde"),
            ("Content-Length twice, different", [b"Content-Length: 5", b"Content-Length: 6"], b"abcdef"),
            ("Content-Length twice, apart", [b"Content-Length: 5", b"X: y", b"content-length: 40"], hidden_body(40)),
            ("Content-Length 0 then 40", [b"Content-Length: 0", b"Content-Length: 40"], hidden_body(40)),
            ("Content-Length empty then 5", [b"Content-Length:", b"Content-Length: 5"], b"abcde"),
            ("Content-Length then Transfer-Encoding", [b"Content-Length: 40", b"Transfer-Encoding: chunked"],
             b"5\r\nabcde\r\n0\r\n\r\n" + hidden_body(40)),
            ("Transfer-Encoding then Content-Length", [b"Transfer-Encoding: chunked", b"Content-Length: 3"],
             b"5\r\nabcde\r\n0\r\n\r\n"),
            ("Transfer-Encoding then Content-Length 0", [b"Transfer-Encoding: chunked", b"Content-Length: 0"],
             b"%x\r\n" % len(HIDDEN) + HIDDEN + b"\r\n0\r\n\r\n")]:
        add(label, request(headers=KEEP + lines, body=body))
    # ---- Transfer-Encoding values and forms.
    chunked_body = b"5\r\nabcde\r\n%x\r\n" % len(HIDDEN) + HIDDEN + b"\r\n0\r\n\r\n"
    for value, ok in [(b"chunked", True), (b"Chunked", True), (b"CHUNKED", True), (b"chunked ", True),
                      (b"chunked\t", False), (b"\tchunked", True), (b"gzip, chunked", False), (b"chunked, gzip", False),
                      (b"gzip,chunked", False), (b"identity", False), (b"identity, chunked", False),
                      (b"chunked, chunked", False), (b"chunked,", False), (b"xchunked", False), (b"chunkedx", False),
                      (b"chunked;q=1", False), (b"", False), (b"chun\x00ked", False), (b"\"chunked\"", False)]:
        add(f"Transfer-Encoding {value!r}", request(headers=KEEP + [b"Transfer-Encoding: " + value], body=chunked_body),
            accept=ok)
    for label, lines, ok in [
            ("two Transfer-Encoding lines, chunked twice", [b"Transfer-Encoding: chunked", b"Transfer-Encoding: chunked"], False),
            ("two Transfer-Encoding lines, gzip then chunked", [b"Transfer-Encoding: gzip", b"Transfer-Encoding: chunked"], False),
            ("two Transfer-Encoding lines, chunked then gzip", [b"Transfer-Encoding: chunked", b"Transfer-Encoding: gzip"], False),
            ("Transfer-Encoding name in capitals", [b"TRANSFER-ENCODING: chunked"], True),
            ("Transfer-Encoding without a blank", [b"Transfer-Encoding:chunked"], True),
            ("Transfer-Encoding with a blank before the colon", [b"Transfer-Encoding : chunked"], False),
            ("Transfer-Encoding with a tab before the colon", [b"Transfer-Encoding\t: chunked"], False),
            ("Transfer-Encoding folded", [b"Transfer-Encoding:", b" chunked"], False),
            ("Transfer-Encoding value folded", [b"Transfer-Encoding: gzip,", b" chunked"], False)]:
        add(label, request(headers=KEEP + lines, body=chunked_body), accept=ok)
    add("chunked on an HTTP/1.0 request",
        request(version=b"HTTP/1.0", headers=KEEP + [b"Transfer-Encoding: chunked"], body=chunked_body))
    # ---- Chunk sizes, extensions, data ends, trailers.
    te = KEEP + [b"Transfer-Encoding: chunked"]
    for size, ok in [(b"3", True), (b"03", True), (b"003", True), (b"0" * 30 + b"3", True), (b"+3", False),
                     (b"-3", False), (b"0x3", False), (b" 3", False), (b"3 ", False), (b"3\t", False),
                     (b"3;ext", True), (b"3;ext=v", True), (b"3;ext=\"v\"", True), (b"3;a=1;b=2", True),
                     (b"3 ;ext", False), (b"3; ext", False), (b"3;", False), (b"3;ext=\"a;b\"", True),
                     (b"3;e=\"open", False), (b"3;e=v\x00", False), (b"3;e=\x7f", False), (b"3\x00", False),
                     (b"3g", False), (b"", False), (b";ext", False), (b"1" + b"0" * 16 + b"3", False),
                     (b"F" * 17, False), (b"1" + b"0" * 7 + b"3", False)]:
        add(f"chunk size {size[:40]!r}", request(headers=te, body=size + b"\r\nabc\r\n0\r\n\r\n"), accept=ok)
    for label, body, ok in [
            ("chunk sizes in capitals and lower case", b"A\r\n0123456789\r\na\r\nabcdefghij\r\n0\r\n\r\n", True),
            ("a request hidden in a chunk", b"%x\r\n" % len(HIDDEN) + HIDDEN + b"\r\n0\r\n\r\n", True),
            ("chunk data longer than its size", b"3\r\nabcd\r\n0\r\n\r\n", False),
            ("chunk data shorter than its size", b"5\r\nabc\r\n0\r\n\r\n", False),
            ("chunk data ended by a bare LF", b"3\r\nabc\n0\r\n\r\n", False),
            ("chunk size ended by a bare LF", b"3\nabc\r\n0\r\n\r\n", False),
            ("chunk size ended by a bare CR", b"3\rabc\r\n0\r\n\r\n", False),
            ("last chunk with an extension", b"3\r\nabc\r\n0;end=1\r\n\r\n", True),
            ("last chunk 000", b"3\r\nabc\r\n000\r\n\r\n", True),
            ("trailer line", b"3\r\nabc\r\n0\r\nX-Sum: 3\r\n\r\n", True),
            ("two trailer lines", b"3\r\nabc\r\n0\r\nX-Sum: 3\r\nX-Other: y\r\n\r\n", True),
            ("trailer Content-Length", b"3\r\nabc\r\n0\r\nContent-Length: 40\r\n\r\n", False),
            ("trailer Transfer-Encoding", b"3\r\nabc\r\n0\r\nTransfer-Encoding: chunked\r\n\r\n", False),
            ("trailer Host", b"3\r\nabc\r\n0\r\nHost: x\r\n\r\n", True),
            ("trailer without a colon", b"3\r\nabc\r\n0\r\nJunk\r\n\r\n", False),
            ("trailer with a blank before the colon", b"3\r\nabc\r\n0\r\nX : y\r\n\r\n", False),
            ("trailer folded", b"3\r\nabc\r\n0\r\nX: y\r\n z\r\n\r\n", False),
            ("trailer ended by a bare LF", b"3\r\nabc\r\n0\r\nX: y\n\r\n", False),
            ("end of trailers as a bare LF", b"3\r\nabc\r\n0\r\n\n", False),
            ("no end after the last chunk", b"3\r\nabc\r\n0\r\n", False),
            ("a trailer with a NUL", b"3\r\nabc\r\n0\r\nX: a\x00b\r\n\r\n", False),
            ("many small chunks", b"".join(b"1\r\n" + bytes([97 + i % 26]) + b"\r\n" for i in range(2000)) + b"0\r\n\r\n", True),
            ("a chunk line of 2000 bytes", b"3;" + b"e" * 2000 + b"\r\nabc\r\n0\r\n\r\n", False)]:
        add(label, request(headers=te, body=body), accept=ok)
    # ---- Header line forms.
    for label, line, ok in [
            ("a name with a blank", b"X Y: 1", False), ("a name with a NUL", b"X\x00Y: 1", False),
            ("a name with '('", b"X(: 1", False), ("a name with '@'", b"X@: 1", False),
            ("a name with a byte above 127", b"X\xe9: 1", False), ("an empty name", b": 1", False),
            ("a name of every token character", b"!#$%&'*+-.^_`|~09AZaz: 1", True),
            ("a value with a NUL", b"X: a\x00b", False), ("a value with 0x01", b"X: a\x01b", False),
            ("a value with DEL", b"X: a\x7fb", False), ("a value with ESC", b"X: a\x1bb", False),
            ("a value with bytes above 127", b"X: caf\xc3\xa9 \xff", True), ("a value with a bare CR", b"X: a\rb", False),
            ("a value with a bare LF", b"X: a\nb", False), ("a value with a tab inside", b"X: a\tb", True),
            ("a value of blanks", b"X:  \t ", True), ("an empty value", b"X:", True),
            ("a value with a colon", b"X: a:b", True), ("a line without a colon", b"Junk", False),
            ("a line ending in CR CR LF", b"X: a\r", False), ("a 1000-byte name", b"N" * 1000 + b": v", True),
            ("a Host with blanks and tabs", b"Host: \t h \t", True),
            ("a Cookie without a blank", b"Cookie:a=1; b=2", True),
            ("a Connection without a blank", b"Connection:keep-alive", True)]:
        add(label, request(headers=KEEP + [line, b"Content-Length: 5"], body=b"abcde" + HIDDEN), accept=ok)
    for label, headers, ok in [
            ("obs-fold of a plain value", KEEP + [b"X: a", b" b", b"Content-Length: 5"], False),
            ("obs-fold with a tab", KEEP + [b"X: a", b"\tb", b"Content-Length: 5"], False),
            ("obs-fold of Content-Length", KEEP + [b"Content-Length: 5", b" 0"], False),
            ("a folded Content-Length line", KEEP + [b"X: a", b" Content-Length: 5"], False),
            ("the first header line folded", [b" Host: h", b"Connection: keep-alive", b"Content-Length: 5"], False)]:
        add(label, request(headers=headers, body=b"abcde" + HIDDEN), accept=ok)
    # ---- Line ends.
    for label, stream, ok in [
            ("bare LF everywhere", request(headers=KEEP + [b"Content-Length: 5"], body=b"abcde", eol=b"\n"), False),
            ("bare CR everywhere", request(headers=KEEP + [b"Content-Length: 5"], body=b"abcde", eol=b"\r"), False),
            ("a request line ended by a bare LF",
             b"PUT / HTTP/1.1\nHost: h\r\nConnection: keep-alive\r\nContent-Length: 5\r\n\r\nabcde", False),
            ("a header line ended by a bare LF",
             b"PUT / HTTP/1.1\r\nHost: h\nConnection: keep-alive\r\nContent-Length: 5\r\n\r\nabcde", False),
            ("the blank line as a bare LF",
             b"PUT / HTTP/1.1\r\nConnection: keep-alive\r\nContent-Length: 5\r\n\nabcde", False),
            ("the blank line as LF CR LF", b"PUT / HTTP/1.1\r\nConnection: keep-alive\r\nContent-Length: 5\n\r\nabcde", False),
            ("a request line ended by CR CR LF", b"PUT / HTTP/1.1\r\r\nConnection: keep-alive\r\n\r\n", False),
            ("one empty line before the request", b"\r\n" + request(), False),
            ("a blank line alone", b"\r\n\r\n", False)]:
        add(label, stream, accept=ok)
    # ---- The request line's forms.
    for label, line, ok in [
            ("origin form", b"GET /a/b?x=1&y=2 HTTP/1.1", True), ("absolute form", b"GET http://h/p?q HTTP/1.1", True),
            ("authority form", b"CONNECT h:443 HTTP/1.1", False), ("asterisk form", b"OPTIONS * HTTP/1.1", True),
            ("HTTP/1.0", b"GET / HTTP/1.0", True), ("HTTP/0.9", b"GET / HTTP/0.9", False),
            ("HTTP/2.0", b"GET / HTTP/2.0", False), ("HTTP/1.2", b"GET / HTTP/1.2", False),
            ("HTTP/3.0", b"GET / HTTP/3.0", False), ("lower-case version", b"GET / http/1.1", False),
            ("version without minor", b"GET / HTTP/1", False), ("version 1.10", b"GET / HTTP/1.10", False),
            ("version 11", b"GET / HTTP/11", False), ("version with a suffix", b"GET / HTTP/1.1x", False),
            ("no version", b"GET /", False), ("two blanks after the method", b"GET  / HTTP/1.1", False),
            ("two blanks before the version", b"GET /  HTTP/1.1", False),
            ("a blank after the version", b"GET / HTTP/1.1 ", False), ("tabs between the parts", b"GET\t/\tHTTP/1.1", False),
            ("an extra part", b"GET / x HTTP/1.1", False), ("a target with a NUL", b"GET /a\x00b HTTP/1.1", False),
            ("a target with 0x01", b"GET /a\x01b HTTP/1.1", False), ("a target with DEL", b"GET /a\x7fb HTTP/1.1", False),
            ("a target with a byte above 127", b"GET /caf\xc3\xa9 HTTP/1.1", False),
            ("a target with '#'", b"GET /a#b HTTP/1.1", True),
            ("a target of every other visible character", b"GET /\"<>{}|\\^`[]!$&'()*+,;=:@~%41 HTTP/1.1", True), ("a target of 40000 bytes", b"GET /" + b"a" * 40000 + b" HTTP/1.1", True),
            ("a target with a tab", b"GET /a\tb HTTP/1.1", False), ("a method with '('", b"GE(T / HTTP/1.1", False),
            ("a method with a NUL", b"GE\x00T / HTTP/1.1", False), ("an empty target", b"GET  HTTP/1.1", False),
            ("a leading blank", b" GET / HTTP/1.1", False)]:
        add(label, line + b"\r\nHost: h\r\nConnection: keep-alive\r\n\r\n", accept=ok)
    # Methods that are tokens, which we pass to the handlers although llhttp knows only its own.
    for method in [b"get", b"Get", b"FOO", b"X-METHOD", b"PROPFIND2"]:
        body = b"Content-Length: 5\r\n\r\nabcde" + HIDDEN
        add(f"method {method!r}", method + b" / HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\n" + body, accept=True,
            node_stream=b"PUT / HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\n" + body)
    # ---- Pipelines.
    get = request(method=b"GET")
    for label, stream, ok in [
            ("two GETs", get + get, True), ("ten GETs", get * 10, True),
            ("a PUT with a body, then a GET", request(headers=KEEP + [b"Content-Length: 3"], body=b"abc") + get, True),
            ("a chunked PUT, then a GET", request(headers=te, body=b"3\r\nabc\r\n0\r\n\r\n") + get, True),
            ("a GET then a cut request", get + b"GET / HTTP/1.1\r\nHost", False),
            ("a GET then a request with a bad line", get + b"GET / HTTP/1.1\r\nX Y: 1\r\n\r\n", False),
            ("a GET then a body that stops", get + request(headers=KEEP + [b"Content-Length: 50"], body=HIDDEN), False),
            ("an HTTP/1.0 keep-alive pipeline", request(method=b"GET", version=b"HTTP/1.0") * 3, True),
            ("a GET whose body is announced", request(method=b"GET", headers=KEEP + [b"Content-Length: %d" % len(HIDDEN)], body=HIDDEN), True),
            ("200 pipelined GETs", get * 200, True),
            # The connection ends after a request that asks for it: what follows is no request.
            ("a GET, a GET asking to close, a GET",
             get + request(method=b"GET", headers=[b"Host: h", b"Connection: close"]) + get, True),
            ("a GET, a GET asking to close among other options, a GET",
             get + request(method=b"GET", headers=[b"Host: h", b"Connection: TE, Close"]) + get, True),
            ("a GET, an HTTP/1.0 GET without keep-alive, a GET",
             get + request(method=b"GET", version=b"HTTP/1.0", headers=[b"Host: h"]) + get, True),
            ("an upgrade, then bytes of the new protocol",
             request(method=b"GET", headers=KEEP[:1] + [b"Connection: upgrade", b"Upgrade: websocket"]) + get, True),
            ("an upgrade among the connection options",
             request(method=b"GET", headers=KEEP[:1] + [b"Connection: keep-alive, Upgrade", b"Upgrade: h2c"]) + get, True),
            ("an Upgrade line without the connection option",
             request(method=b"GET", headers=KEEP + [b"Upgrade: websocket"]) + get, True),
            ("a GET, an upgrade, then bytes of the new protocol",
             get + request(method=b"GET", headers=KEEP[:1] + [b"Connection: Upgrade", b"Upgrade: websocket"]) + get, True),
            ("a GET, a CONNECT, then tunnel bytes", get + b"CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n" + get, True),
            ("CONNECT, then tunnel bytes", b"CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\nConnection: keep-alive\r\n\r\n" + get,
             True)]:
        add(label, stream, accept=ok)
    # ---- Huge values, counts and sizes.
    for label, headers, ok in [
            ("a value of 40000 bytes", KEEP + [b"X: " + b"v" * 40000], True),
            ("a value of 70000 bytes", KEEP + [b"X: " + b"v" * 70000], False),
            ("2000 header lines", KEEP + [b"X-%d: %d" % (i, i) for i in range(2000)], True),
            ("20000 header lines", KEEP + [b"X: 1"] * 20000, False),
            ("a Content-Length among 3000 lines",
             KEEP + [b"X: 1"] * 1500 + [b"Content-Length: %d" % len(HIDDEN)] + [b"Y: 2"] * 1500, True)]:
        body = HIDDEN if any(h.startswith(b"Content-Length") for h in headers) else b""
        add(label, request(headers=headers, body=body), accept=ok)
    add("a body of 1 MB", request(headers=KEEP + [b"Content-Length: 1048576"], body=b"z" * 1048576), accept=True)
    return out


def parse_echo(body):
    seen = {"headers": []}
    for line in body.split(b"\n"):
        parts = line.split(b" ")
        if parts[0] in (b"method", b"url", b"version", b"body") and len(parts) == 2:
            seen[parts[0].decode()] = bytes.fromhex(parts[1].decode())
        elif parts[0] == b"field" and len(parts) == 3:
            seen["headers"] += [bytes.fromhex(parts[1].decode()), bytes.fromhex(parts[2].decode())]
    if "method" not in seen:
        return None  # a reply that is not an echo (OPTIONS answers itself)
    return seen


def ours(port, stream):
    """What our server answered: the echoed requests, then how it ended."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(stream)
        s.shutdown(socket.SHUT_WR)
        data, end = b"", "closed"
        try:
            while True:
                chunk = s.recv(1 << 20)
                if not chunk:
                    break
                data += chunk
        except socket.timeout:
            return [], "hung", data[:200]
        except ConnectionResetError:
            end = "reset"  # closed with bytes of ours unread
    msgs = []
    while data:
        head_end = data.find(b"\r\n\r\n")
        if head_end < 0:
            return msgs, "garbled", data[:200]
        head = data[:head_end].split(b"\r\n")
        status = int(head[0].split(b" ")[1])
        length = 0
        for line in head[1:]:
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":", 1)[1])
        body = data[head_end + 4:head_end + 4 + length]
        data = data[head_end + 4 + length:]
        if status == 100:
            continue
        if status >= 400:
            end = f"refused {status}: {body[:80]!r}"
            if data:
                return msgs, "garbled", data[:200]
            break
        msgs.append(parse_echo(body))
    return msgs, end, b""


def same(o, n):
    """Differences between a request we answered and llhttp's message."""
    if o is None:
        return []
    diffs = []
    if o["url"].hex() != n["url"]:
        diffs.append(f"target {o['url'][:60]!r} vs {bytes.fromhex(n['url'])[:60]!r}")
    if o["version"].decode("latin1") != n["version"]:
        diffs.append(f"version {o['version']!r} vs {n['version']}")
    theirs = [bytes.fromhex(h) for h in n["headers"]]
    if o["headers"] != theirs:
        pairs = list(zip(o["headers"][0::2], o["headers"][1::2]))
        other = list(zip(theirs[0::2], theirs[1::2]))
        first = next((i for i, (a, b) in enumerate(zip(pairs, other)) if a != b), min(len(pairs), len(other)))
        diffs.append(f"header lines from #{first}: {pairs[first:first + 1]!r} vs {other[first:first + 1]!r}")
    if o["body"].hex() != n["body"]:
        diffs.append(f"body of {len(o['body'])} bytes {o['body'][:40]!r} vs {len(n['body']) // 2} bytes "
                     f"{bytes.fromhex(n['body'][:80])!r}")
    return diffs


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--verbose", action="store_true", help="also list the streams only we refuse")
    args = parser.parse_args()
    if shutil.which("node") is None:
        raise SystemExit("node is not installed (scripts/install-deps.sh installs nodejs)")
    table = cases()
    started = time.monotonic()

    node = subprocess.run(["node", "-e", NODE_PARSER], input="".join(
        (c.node_stream or c.stream).hex() + "\n" for c in table).encode(), stdout=subprocess.PIPE, check=True)
    theirs = [json.loads(line) for line in node.stdout.decode().splitlines()]
    if len(theirs) != len(table):
        raise SystemExit(f"node answered {len(theirs)} streams of {len(table)}")

    server = subprocess.Popen([os.path.join(args.build, "tools", "http_echo")], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE)
    try:
        first = server.stdout.readline().decode().split()
        if len(first) != 2 or first[0] != "port":
            raise SystemExit(f"http_echo did not start: {first!r}")
        port = int(first[1])
        with concurrent.futures.ThreadPoolExecutor(max_workers=6) as pool:
            answers = list(pool.map(lambda c: ours(port, c.stream), table))
    finally:
        server.stdin.close()
        server.wait(timeout=30)

    failures, stricter = [], []
    for case, (o_msgs, o_end, rest), n in zip(table, answers, theirs):
        n_msgs, n_err = n["msgs"], n["err"]
        problems = []
        if o_end in ("hung", "garbled"):
            problems.append(f"our reply is {o_end}: {rest!r}")
        for i, (o, m) in enumerate(zip(o_msgs, n_msgs)):
            problems += [f"request {i + 1}: {d}" for d in same(o, m)]
            if case.node_stream is None and o is not None and o["method"].decode("latin1") != m["method"]:
                problems.append(f"request {i + 1}: method {o['method']!r} vs {m['method']}")
        if len(o_msgs) > len(n_msgs):
            problems.append(f"we answered {len(o_msgs)} requests, llhttp parsed {len(n_msgs)} "
                            f"({n_err or 'waiting for more'}) and refuses the rest")
        # Ending the connection at an upgrade is no refusal.
        if case.accept and (len(o_msgs) < len(n_msgs) or n_err not in (None, "UPGRADE")):
            problems.append(f"a form a strict peer accepts: we answered {len(o_msgs)} of {len(n_msgs)} requests, "
                            f"then {o_end}; llhttp: {n_err or 'ok'}")
        if problems:
            failures.append((case.label, problems))
        elif len(o_msgs) < len(n_msgs):
            stricter.append((case.label, f"we answered {len(o_msgs)} of {len(n_msgs)}, then {o_end}"))

    for label, problems in failures:
        print(f"FAIL {label}")
        for p in problems:
            print(f"       {p}")
    if args.verbose:
        for label, what in stricter:
            print(f"ours stricter: {label}: {what}")
    print(f"{len(table)} streams in {time.monotonic() - started:.1f} s: {len(failures)} differ, "
          f"{len(stricter)} refused by us alone")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
