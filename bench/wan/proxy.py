#!/usr/bin/env python3
"""A wide-area link between a client and a local service, for benchmarks.

Listens on 127.0.0.1, relays every connection to TARGET, and delivers each piece of data the
way a link of one-way delay D and bandwidth B would: pieces leave in turn at B per direction
(all connections share the link), and arrive D after they left. A new connection carries
nothing until its set-up round trips are over: one for TCP, two more with --tls (a TLS 1.3
handshake as the issue measured it). Nothing of TCP's congestion control is modelled.

Prints "listening PORT" first, then one line "connection N" per accepted connection; on
SIGTERM or SIGINT prints "bytes UP DOWN" (client to service, service to client) and ends.

  proxy.py --target 127.0.0.1:8080 --delay-ms 25 --mbit 200 [--tls] [--port 0]
"""
import argparse
import collections
import signal
import socket
import sys
import threading
import time

PIECE = 256 * 1024


class Link:
    """One direction of the link: the time at which it is free again, shared by all
    connections."""

    def __init__(self, bytes_per_second, delay):
        self.rate = bytes_per_second
        self.delay = delay
        self.free_at = 0.0
        self.bytes = 0
        self.lock = threading.Lock()

    def arrival(self, size, not_before):
        with self.lock:
            start = max(time.monotonic(), self.free_at, not_before)
            self.free_at = start + size / self.rate
            self.bytes += size
            return self.free_at + self.delay


class Direction:
    """Relays one direction of one connection: a reader that stamps each piece with its
    arrival time, and a writer that hands it over then."""

    def __init__(self, source, sink, link, ready_at, done):
        self.source, self.sink, self.link, self.ready_at = source, sink, link, ready_at
        self.queue = collections.deque()
        self.wake = threading.Condition()
        self.done = done
        threading.Thread(target=self.read, daemon=True).start()
        threading.Thread(target=self.write, daemon=True).start()

    def read(self):
        while True:
            try:
                data = self.source.recv(PIECE)
            except OSError:
                data = b""
            at = self.link.arrival(len(data), self.ready_at) if data else None
            with self.wake:
                if not data:
                    # The end of the stream arrives after the data before it.
                    last = self.queue[-1][0] if self.queue else time.monotonic()
                    self.queue.append((max(last, time.monotonic() + self.link.delay), b""))
                else:
                    self.queue.append((at, data))
                self.wake.notify()
            if not data:
                return

    def write(self):
        while True:
            with self.wake:
                while not self.queue:
                    self.wake.wait()
                at, data = self.queue.popleft()
            pause = at - time.monotonic()
            if pause > 0:
                time.sleep(pause)
            try:
                if not data:
                    self.sink.shutdown(socket.SHUT_WR)
                    break
                self.sink.sendall(data)
            except OSError:
                break
        self.done()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--target", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--delay-ms", type=float, default=25)
    parser.add_argument("--mbit", type=float, default=200)
    parser.add_argument("--tls", action="store_true")
    args = parser.parse_args()
    host, port = args.target.rsplit(":", 1)
    delay = args.delay_ms / 1000
    rate = args.mbit * 1e6 / 8
    up, down = Link(rate, delay), Link(rate, delay)
    setup_rtts = 3 if args.tls else 1

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(128)
    print("listening", listener.getsockname()[1], flush=True)

    def finish(*_):
        print("bytes", up.bytes, down.bytes, flush=True)
        sys.exit(0)

    signal.signal(signal.SIGTERM, finish)
    signal.signal(signal.SIGINT, finish)
    count = 0
    while True:
        client, _ = listener.accept()
        count += 1
        print("connection", count, flush=True)
        service = socket.create_connection((host, int(port)))
        for s in (client, service):
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        ready_at = time.monotonic() + setup_rtts * 2 * delay
        ended = [0]
        lock = threading.Lock()

        def done(client=client, service=service, ended=ended, lock=lock):
            with lock:
                ended[0] += 1
                if ended[0] < 2:
                    return
            client.close()
            service.close()

        Direction(client, service, up, ready_at, done)
        Direction(service, client, down, 0.0, done)


if __name__ == "__main__":
    main()
