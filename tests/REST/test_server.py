#!/usr/bin/env python3
"""HTTP(S) server on 127.0.0.1 for the web transport tests and benchmark.

Prints the port it listens on as the first line of standard output, then serves until killed.
Usage: test_server.py [--cert CERT --key KEY]

Routes (any method):
  /echo                      200, JSON: method, target, request line, headers in order, body as hex
  /status/<n>?body=<text>    status n with the given body
  /empty                     200 with an empty body
  /bytes/<n>                 200 with n bytes of the pattern i % 251
  /upload                    reads the body in large pieces, 200 with its length as text
  /silent?ms=<t>&header=1    (with header=1) sends a 200 header, then t ms of silence, then 2 bytes;
                             without header: t ms of silence before anything
  /trickle?ms=<t>&count=<c>  200 header, then one byte every t ms, c bytes in all; with hold=<h> the
                             header promises one byte more, and h ms of silence follow the last byte
  /close_mid                 200 header promising 100 bytes, 10 bytes, then a close
  /reset_mid                 the same, then a reset (RST) instead of a close
  /close_now                 closes the connection without any answer
  /redirect?to=<url>&code=<n>  status n (302) with Location <url>
  /loop                      302 to itself
  /malformed/<kind>          one of the raw answers in MALFORMED
A request line holding an absolute URL (what a client sends to a proxy) is served by its path.
"""
import binascii
import json
import os
import socket
import struct
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sim"))
from loopback_http import LoopbackHandler, serve  # noqa: E402

PATTERN = bytes(i % 251 for i in range(251 * 4096))

MALFORMED = {
    "garbage": b"NOT HTTP AT ALL\r\n\r\n",
    "bad_status": b"HTTP/1.1 abc OK\r\nContent-Length: 0\r\n\r\n",
    "no_blank_line": b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n",
    "negative_length": b"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nhello",
    "huge_length": b"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\nhello",
    "two_lengths": b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 7\r\n\r\nhello",
    "bad_chunk": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nZZ\r\nhello\r\n0\r\n\r\n",
    "short_chunk": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100\r\nhello",
    "huge_header": b"HTTP/1.1 200 OK\r\nX-Big: " + b"a" * (400 * 1024) + b"\r\nContent-Length: 2\r\n\r\nok",
    "many_headers": b"HTTP/1.1 200 OK\r\n" + b"X-H: v\r\n" * 40000 + b"Content-Length: 2\r\n\r\nok",
    "no_status_line": b"hello world",
    "nul_in_header": b"HTTP/1.1 200 OK\r\nX-A: a\x00b\r\nContent-Length: 2\r\n\r\nok",
    "status_999": b"HTTP/1.1 999 Whatever\r\nContent-Length: 2\r\n\r\nok",
    "status_1000": b"HTTP/1.1 1000 Whatever\r\nContent-Length: 2\r\n\r\nok",
    "only_interim": b"HTTP/1.1 100 Continue\r\n\r\n",
    "redirect_no_location": b"HTTP/1.1 302 Found\r\nContent-Length: 2\r\n\r\nok",
    "redirect_bad_location": b"HTTP/1.1 302 Found\r\nLocation: ht tp://\x01\r\nContent-Length: 2\r\n\r\nok",
    "until_close": b"HTTP/1.1 200 OK\r\n\r\nbody until close",
}


class Handler(LoopbackHandler):
    server_version = "zibtest"

    def route(self):
        target = urllib.parse.urlsplit(self.path)
        path = target.path
        query = dict(urllib.parse.parse_qsl(target.query, keep_blank_values=True))
        if path == "/upload":
            n = 0
            length = int(self.headers.get("Content-Length", "0"))
            while n < length:
                piece = self.rfile.read(min(length - n, 1 << 20))
                if not piece:
                    break
                n += len(piece)
            return self.send(200, str(n).encode())
        body = self.read_body()
        if path == "/echo":
            doc = {
                "method": self.command,
                "target": self.path,
                "request_line": self.requestline,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body_hex": binascii.hexlify(body).decode(),
            }
            return self.send(200, json.dumps(doc).encode(), "application/json")
        if path.startswith("/status/"):
            return self.send(int(path[8:]), query.get("body", "").encode("utf-8", "surrogateescape"))
        if path == "/empty":
            return self.send(200)
        if path.startswith("/bytes/"):
            n = int(path[7:])
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.send_header("Connection", "close")
            self.end_headers()
            while n > 0:
                piece = PATTERN[: min(n, len(PATTERN))]
                self.wfile.write(piece)
                n -= len(piece)
            self.close_connection = True
            return
        if path == "/silent":
            ms = int(query.get("ms", "1000"))
            if query.get("header") == "1":
                self.send_response(200)
                self.send_header("Content-Length", "2")
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.flush()
            time.sleep(ms / 1000.0)
            if query.get("header") == "1":
                self.wfile.write(b"ok")
            else:
                self.send(200, b"late")
            self.close_connection = True
            return
        if path == "/trickle":
            ms = int(query.get("ms", "100"))
            count = int(query.get("count", "10"))
            hold = int(query.get("hold", "0"))
            self.send_response(200)
            self.send_header("Content-Length", str(count + 1 if hold else count))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.flush()
            for _ in range(count):
                time.sleep(ms / 1000.0)
                self.wfile.write(b"t")
                self.wfile.flush()
            time.sleep(hold / 1000.0)
            self.close_connection = True
            return
        if path in ("/close_mid", "/reset_mid"):
            self.raw(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789")
            time.sleep(0.05)
            if path == "/reset_mid":
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return
        if path == "/close_now":
            self.close_connection = True
            return
        if path == "/redirect":
            code = int(query.get("code", "302"))
            return self.send(code, b"moved", extra=[("Location", query.get("to", "/echo"))])
        if path == "/loop":
            return self.send(302, b"moved", extra=[("Location", "/loop")])
        if path.startswith("/malformed/"):
            return self.raw(MALFORMED[path[11:]])
        return self.send(404, b"no route " + path.encode())


if __name__ == "__main__":
    serve(Handler)
