#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Loopback HTTP(S) server for the transport tests.

Listens on 127.0.0.1 at an ephemeral port and prints "PORT <n>" on its
standard output once it accepts connections. Every request is recorded
before it is answered, as one file <record-dir>/<seq>.req holding exactly:

    <method> <target> <version>\r\n
    <name>: <value>\r\n            (each header, in the order received)
    \r\n
    <body bytes>

Routes (path part of the target; an absolute target means we act as proxy):
    /status/<code>   that status, body "status <code> body"
    /retry-after?<v> 503 with Retry-After: <v> (percent-decoded), body "busy"
    /redirect        302 to /landed, body "redirect body"
    /landed          "landed"
    /empty           200 with no body bytes
    /nul             "before\\0after"
    /bytes/<n>       n bytes of a-z, written in 16 KiB pieces
    /echo            the request body for a request with one, else the target
    /to/<code>?<url> that status with Location <url> (the rest of the target,
                     unchanged), body "redirect body"
    /slow/<ms>/<code>?<url>  as /to/<code>, after a pause of <ms> milliseconds
    /stream/<n>      n bytes of a-z without Content-Length, the end of the
                     body marked by closing the connection
    /announce/<n>    Content-Length n, then 10 bytes and the connection closed
    anything else    "hello"
    (no body is sent for HEAD, 204 and 304)
    proxy target     407 with Basic challenge until Proxy-Authorization comes,
                     then "proxied"

--mode hang accepts connections and never answers them.
--tls CERT KEY serves HTTPS instead of HTTP.
--keep-alive keeps connections open between requests (else every reply
closes its connection). Either way <record-dir>/<seq>.conn holds the number
of the connection that carried request <seq> (1 for the first accepted).
"""

import argparse
import os
import socket
import ssl
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import orphan_guard


class Recorder:
    def __init__(self, directory):
        self.directory = directory
        self.lock = threading.Lock()
        self.seq = 0
        self.connections = 0

    def new_connection(self):
        with self.lock:
            self.connections += 1
            return self.connections

    def save(self, raw, connection):
        with self.lock:
            self.seq += 1
            seq = self.seq
        base = os.path.join(self.directory, "%06d" % seq)
        with open(base + ".conn", "w") as f:
            f.write("%d\n" % connection)
        tmp = base + ".req.tmp"
        with open(tmp, "wb") as f:
            f.write(raw)
        # Readers only ever see whole records.
        os.rename(tmp, base + ".req")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Bounds a client that announces more body than it sends.
    timeout = 20
    tls_context = None
    recorder = None
    keep_alive = False

    def setup(self):
        self.connection_number = self.recorder.new_connection()
        if self.tls_context is not None:
            self.request.settimeout(self.timeout)
            self.request = self.tls_context.wrap_socket(self.request, server_side=True)
        super().setup()

    def log_message(self, *args):
        pass

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return body
                body += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length", "0") or "0")
        return self.rfile.read(length) if length > 0 else b""

    def end_reply(self):
        if not self.keep_alive:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()

    def reply(self, status, body, extra=()):
        self.send_response(status)
        for name, value in extra:
            self.send_header(name, value)
        if status in (204, 304):
            body = b""
        else:
            self.send_header("Content-Length", str(len(body)))
        self.end_reply()
        if self.command != "HEAD":
            self.wfile.write(body)

    def handle_any(self):
        body = self.read_body()
        raw = ("%s %s %s\r\n" % (self.command, self.path, self.request_version)).encode("latin-1")
        for name, value in self.headers.items():
            raw += ("%s: %s\r\n" % (name, value)).encode("latin-1", "surrogateescape")
        raw += b"\r\n" + body
        self.recorder.save(raw, self.connection_number)

        target = self.path
        if target.startswith("http://") or target.startswith("https://"):
            if self.headers.get("Proxy-Authorization"):
                return self.reply(200, b"proxied")
            return self.reply(407, b"proxy auth needed",
                              [("Proxy-Authenticate", 'Basic realm="loopback"')])
        path = target.split("?", 1)[0]
        if path == "/retry-after" and "?" in target:
            # 503 with the query, percent-decoded, as its Retry-After.
            value = urllib.parse.unquote(target.split("?", 1)[1])
            return self.reply(503, b"busy", [("Retry-After", value)])
        if path.startswith("/status/"):
            code = int(path[len("/status/"):])
            return self.reply(code, b"status %d body" % code)
        if path.startswith("/slow/") and "?" in target:
            _, _, delay, code = path.split("/")
            time.sleep(int(delay) / 1000.0)
            return self.reply(int(code), b"redirect body", [("Location", target.split("?", 1)[1])])
        if path.startswith("/to/") and "?" in target:
            code = int(path[len("/to/"):])
            return self.reply(code, b"redirect body", [("Location", target.split("?", 1)[1])])
        if path.startswith("/stream/") or path.startswith("/announce/"):
            streamed = path.startswith("/stream/")
            count = int(path.split("/")[2])
            self.send_response(200)
            if not streamed:
                self.send_header("Content-Length", str(count))
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            piece = bytes(97 + i % 26 for i in range(65536))
            sent, count = 0, count if streamed else min(count, 10)
            while sent < count:
                n = min(len(piece), count - sent)
                self.wfile.write(piece[:n])
                sent += n
            self.wfile.flush()
            return
        if path == "/redirect":
            return self.reply(302, b"redirect body", [("Location", "/landed")])
        if path == "/landed":
            return self.reply(200, b"landed")
        if path == "/empty":
            return self.reply(200, b"")
        if path == "/nul":
            return self.reply(200, b"before\0after")
        if path.startswith("/bytes/"):
            count = int(path[len("/bytes/"):])
            self.send_response(200)
            self.send_header("Content-Length", str(count))
            self.end_reply()
            if self.command == "HEAD":
                # The bytes would stay on a kept-alive connection and be
                # read as the next reply.
                return
            piece = bytes(97 + i % 26 for i in range(16384))
            sent = count if self.command == "HEAD" else 0
            while sent < count:
                n = min(len(piece), count - sent)
                self.wfile.write(piece[:n])
                self.wfile.flush()
                sent += n
            return
        if path == "/echo":
            return self.reply(200, body if body else target.encode("latin-1"))
        return self.reply(200, b"hello")

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = handle_any

    def handle(self):
        try:
            super().handle()
        except (OSError, ssl.SSLError, ValueError):
            # A client that refuses our certificate or goes away mid-request.
            pass


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = False

    def handle_error(self, request, client_address):
        pass


def hang(listener):
    held = []
    while True:
        conn, _ = listener.accept()
        held.append(conn)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--record-dir", required=True)
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    parser.add_argument("--mode", choices=["serve", "hang"], default="serve")
    parser.add_argument("--keep-alive", action="store_true")
    args = parser.parse_args()
    orphan_guard.start()

    if args.mode == "hang":
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))
        listener.listen(16)
        print("PORT %d" % listener.getsockname()[1], flush=True)
        hang(listener)
        return

    Handler.recorder = Recorder(args.record_dir)
    Handler.keep_alive = args.keep_alive
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls[0], args.tls[1])
        Handler.tls_context = context
    server = Server(("127.0.0.1", 0), Handler)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
