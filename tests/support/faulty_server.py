#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A loopback HTTP peer that misbehaves on purpose, for kelvorin's tests.

Usage: faulty_server.py MODE

Binds an ephemeral port on 127.0.0.1 and prints it as the first line of
standard output; later lines report events ("client-closed", ...). Runs
until it is terminated.

Modes:
  ok            answers every request with 200 and the body "ok"
  refused       prints a port on which nothing listens, then exits
  close-early   announces 100000 body bytes, sends 1000, closes
  garbage       answers with bytes that are not HTTP, then closes
  redirect-loop answers every request with a 302 to /loop, on one
                kept-alive connection; reports "redirected-N" every 100 in
                one chain (from a request for another path on)
  error         answers with 404 and a body
  big           answers with a body of BIG_BYTES bytes (default 100 MiB)
  silent        reads the request and never answers; reports whether the
                client gave up first ("client-closed") or the server did
  connect-hang  listens but never accepts, with a full backlog, so that a
                further connect never completes
"""
import os
import signal
import socket
import sys
import threading
import time

import orphan_guard

BIG_BYTES = int(os.environ.get("BIG_BYTES", str(100 * 1024 * 1024)))
SILENT_LIMIT = 120  # seconds a silent connection is held at most


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def read_request(conn):
    """Reads the request head and, within a few seconds, the body that
    Content-Length announces: a reply sent over unread bytes would make the
    kernel reset the connection and lose the reply."""
    data = b""
    conn.settimeout(30)
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        data += chunk
        if len(data) > 1 << 20:
            return data
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            try:
                length = int(value.strip())
            except ValueError:
                length = 0
    conn.settimeout(2)
    try:
        while len(body) < length:
            chunk = conn.recv(65536)
            if not chunk:
                break
            body += chunk
    except socket.timeout:
        pass
    conn.settimeout(30)
    return data


def reply(conn, status, body, extra=b""):
    head = (b"HTTP/1.1 " + status + b"\r\nContent-Length: " + str(len(body)).encode() +
            b"\r\nConnection: close\r\n" + extra + b"\r\n")
    conn.sendall(head + body)


def handle(conn, mode, port):
    try:
        first = read_request(conn)
        if first is None:
            return
        if mode == "ok":
            reply(conn, b"200 OK", b"ok")
        elif mode == "close-early":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + b"x" * 1000)
        elif mode == "garbage":
            conn.sendall(b"\x00\xff\xfeSSH-2.0-not-http\r\n\x01\x02\r\n\r\n" + os.urandom(4096))
        elif mode == "redirect-loop":
            # Keep-alive: one connection can carry the loop for ever, so
            # only the client's own bound ends it. A client that keeps its
            # connections sends further requests on the same one: a request
            # for anything but /loop starts a new chain, counted afresh.
            served = 0
            request = first
            while request is not None:
                target = (request.split(b"\r\n", 1)[0].split(b" ") + [b"", b""])[1]
                if target != b"/loop":
                    served = 0
                served += 1
                if served % 100 == 0:
                    say("redirected-%d" % served)
                conn.sendall(b"HTTP/1.1 302 Found\r\nContent-Length: 5\r\n"
                             b"Location: http://127.0.0.1:%d/loop\r\n\r\nagain" % port)
                request = read_request(conn)
        elif mode == "error":
            reply(conn, b"404 Not Found", b"no such page")
        elif mode == "big":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
                         % BIG_BYTES)
            block = b"x" * (1 << 20)
            left = BIG_BYTES
            while left > 0:
                n = min(left, len(block))
                conn.sendall(block[:n])
                left -= n
        elif mode == "silent":
            conn.settimeout(SILENT_LIMIT)
            try:
                while conn.recv(65536):
                    pass
                say("client-closed")
            except (socket.timeout, ConnectionError):
                say("server-gave-up")
    except (ConnectionError, socket.timeout, BrokenPipeError):
        pass
    finally:
        try:
            conn.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        conn.close()


def main():
    mode = sys.argv[1]
    # The default action ends every thread at once; a Python-level handler
    # would wait for the main thread, which may sit in accept() for ever.
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    orphan_guard.start()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    port = listener.getsockname()[1]
    if mode == "refused":
        listener.close()
        say(str(port))
        return
    if mode == "connect-hang":
        # A backlog of 0 admits one pending connection; two of our own fill
        # it, and the kernel then drops every further SYN.
        listener.listen(0)
        fillers = []
        for _ in range(2):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            try:
                s.connect(("127.0.0.1", port))
            except BlockingIOError:
                pass
            fillers.append(s)
        time.sleep(0.5)
        say(str(port))
        while True:
            time.sleep(3600)
    listener.listen(64)
    say(str(port))
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=handle, args=(conn, mode, port), daemon=True).start()


if __name__ == "__main__":
    main()
