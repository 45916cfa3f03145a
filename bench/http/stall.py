#!/usr/bin/python3
"""Stall probe: the longest wait of one announce while ostrel saves and expires at scale.

    bench/http/stall.py --ostrel build/release/ostrel [--cpus 0,1]

ostrel starts with save_dfile_interval = --save seconds and downloader_timeout_interval =
--expiry seconds and is filled over HTTP with --peers peers (1,000,000) in --torrents torrents
(10,000). Then one announce goes every millisecond on one kept-alive connection for --duration
seconds, long enough for several saves and expiry passes (the first passes find everybody
present, a later one expires the fill); p50, p99, p99.9 and the longest reply are printed, and
the --longest longest replies with the monotonic time they were sent, to find in a profile
(perf record -k CLOCK_MONOTONIC -p <pid of ostrel>) what the tracker did then.
"""

import argparse
import os
import shutil
import socket
import statistics
import sys
import tempfile
import time

import fill
import run


def probe(port, duration):
    times = []
    path = fill.fill_path(1 << 30, 1).replace("&event=started", "")
    request = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % path).encode()
    sock = socket.create_connection(("127.0.0.1", port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    buffer = b""
    end = time.monotonic() + duration
    next_send = time.monotonic()
    while time.monotonic() < end:
        sent = time.monotonic()
        started = time.perf_counter()
        sock.sendall(request)
        reply, buffer = run.read_reply(sock, buffer)
        times.append((time.perf_counter() - started, sent))
        if reply.closes:
            sock.close()
            sock, buffer = socket.create_connection(("127.0.0.1", port)), b""
        next_send += 0.001
        pause = next_send - time.monotonic()
        if pause > 0:
            time.sleep(pause)
        else:
            next_send = time.monotonic()
    sock.close()
    return times


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ostrel", required=True)
    parser.add_argument("--peers", type=int, default=1000000)
    parser.add_argument("--torrents", type=int, default=10000)
    parser.add_argument("--workers", type=int, default=8)
    parser.add_argument("--save", type=int, default=10)
    parser.add_argument("--expiry", type=int, default=60)
    parser.add_argument("--duration", type=int, default=150)
    parser.add_argument("--cpus", help="cores of ostrel, as taskset takes them")
    parser.add_argument("--longest", type=int, default=5,
                        help="how many of the longest replies to list with the time they were "
                             "sent (CLOCK_MONOTONIC, as perf record -k CLOCK_MONOTONIC gives it)")
    args = parser.parse_args()
    root = tempfile.mkdtemp(prefix="ostrel-stall-probe-")
    try:
        settings = (b"save_dfile_interval = %d\r\ndownloader_timeout_interval = %d\r\n"
                    % (args.save, args.expiry))
        server = run.start_ostrel(root, os.path.abspath(args.ostrel), args.cpus, settings)
        try:
            if not run.wait_listening(server.process, server.port):
                sys.exit("ostrel does not answer:\n%s" % server.console_text())
            started = time.monotonic()
            fill.fill(server.port, args.peers, args.torrents, args.workers)
            print("filled in %.0f s; %s peers counted; probing for %d s"
                  % (time.monotonic() - started, fill.scraped_peers(server.port), args.duration))
            replies = probe(server.port, args.duration)
            times = sorted(took for took, _ in replies)
            longest = sorted(replies, reverse=True)[:args.longest]
            left = fill.scraped_peers(server.port)
        finally:
            run.stop(server)
    finally:
        shutil.rmtree(root, ignore_errors=True)

    def at(share):
        return times[min(len(times) - 1, int(share * len(times)))] * 1000

    print("%d announces, one a millisecond on a kept-alive connection, saves every %d s, expiry "
          "passes every %d s; %s peers left at the end" % (len(times), args.save, args.expiry,
                                                         left))
    print("p50 %.3f ms  p99 %.3f ms  p99.9 %.3f ms  longest %.3f ms  (mean %.3f ms)"
          % (at(0.5), at(0.99), at(0.999), times[-1] * 1000, statistics.mean(times) * 1000))
    for took, sent in longest:
        print("  %.3f ms, sent at %.6f" % (took * 1000, sent))


if __name__ == "__main__":
    main()
