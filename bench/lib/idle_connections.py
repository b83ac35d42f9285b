#!/usr/bin/env python3
"""Holds idle keep-alive connections to an HTTP server while something else measures it.

Opens COUNT connections to 127.0.0.1:PORT and sends one GET /v1/health on each, so that every
connection kept is known to be served and kept alive. It writes "COUNT ANSWERED SECONDS" to
READY_FILE (SECONDS: how long opening took), then leaves the connections idle until it gets
SIGUSR1, sends one more request on every kept connection and prints "answered N of ANSWERED in
SECONDS s" before closing them all.

    idle_connections.py PORT COUNT READY_FILE

One thread and one epoll set; at most WINDOW exchanges are in flight at once, so that opening
thousands of connections does not overrun the server's listen backlog.
"""
import errno
import os
import resource
import selectors
import signal
import socket
import sys
import time

REQUEST = b"GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
WINDOW = 256
ROUND_LIMIT_S = 60


class Exchange:
    """One request and its answer on one socket."""

    __slots__ = ("sock", "received")

    def __init__(self, sock):
        self.sock = sock
        self.received = b""

    def complete(self):
        """None while the answer is partial; otherwise True for a whole 200 the server keeps open."""
        end = self.received.find(b"\r\n\r\n")
        if end < 0:
            return None
        head = self.received[:end].decode("latin-1").lower().split("\r\n")
        length = 0
        for line in head[1:]:
            name, _, value = line.partition(":")
            if name.strip() == "content-length":
                length = int(value.strip())
        if len(self.received) < end + 4 + length:
            return None
        status = head[0].split()
        kept = not any(line.startswith("connection:") and "close" in line for line in head[1:])
        return len(status) >= 2 and status[1] == "200" and kept


def run_round(port, sockets):
    """Sends one request on each socket, opening it first where it is None; returns the sockets
    that got a whole 200 answer and stay open. The others are closed."""
    selector = selectors.DefaultSelector()
    queue = iter(sockets)
    kept = []
    in_flight = 0
    deadline = time.monotonic() + ROUND_LIMIT_S

    def start_next():
        nonlocal in_flight
        for sock in queue:
            if sock is None:
                sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                sock.setblocking(False)
                code = sock.connect_ex(("127.0.0.1", port))
                if code not in (0, errno.EINPROGRESS):
                    sock.close()
                    continue
                selector.register(sock, selectors.EVENT_WRITE, Exchange(sock))
            else:
                try:
                    sock.send(REQUEST)
                except OSError:
                    sock.close()
                    continue
                selector.register(sock, selectors.EVENT_READ, Exchange(sock))
            in_flight += 1
            return

    def finish(exchange, keep):
        nonlocal in_flight
        selector.unregister(exchange.sock)
        in_flight -= 1
        if keep:
            kept.append(exchange.sock)
        else:
            exchange.sock.close()
        start_next()

    for _ in range(WINDOW):
        start_next()
    while in_flight and time.monotonic() < deadline:
        for key, events in selector.select(timeout=1.0):
            exchange = key.data
            if events & selectors.EVENT_WRITE:
                # Connected or failed; a small request fits the fresh send buffer whole.
                if exchange.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                    finish(exchange, False)
                    continue
                try:
                    exchange.sock.send(REQUEST)
                except OSError:
                    finish(exchange, False)
                    continue
                selector.modify(exchange.sock, selectors.EVENT_READ, exchange)
                continue
            try:
                chunk = exchange.sock.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                chunk = b""
            if not chunk:
                finish(exchange, False)
                continue
            exchange.received += chunk
            try:
                done = exchange.complete()
            except ValueError:
                done = False
            if done is not None:
                finish(exchange, done)
    for key in list(selector.get_map().values()):
        key.fileobj.close()
    selector.close()
    return kept


def main():
    port, count, ready_file = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    # Blocked before the ready file exists, so a signal sent once it does is never lost.
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})
    start = time.monotonic()
    kept = run_round(port, [None] * count)
    with open(ready_file + ".part", "w") as out:
        out.write(f"{count} {len(kept)} {time.monotonic() - start:.1f}\n")
    # Renamed whole, so a reader never sees half a line.
    os.rename(ready_file + ".part", ready_file)
    signal.sigwait({signal.SIGUSR1})
    start = time.monotonic()
    again = run_round(port, kept)
    print(f"answered {len(again)} of {len(kept)} in {time.monotonic() - start:.1f} s", flush=True)
    for sock in again:
        sock.close()


if __name__ == "__main__":
    main()
