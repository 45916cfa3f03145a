#!/usr/bin/python3
"""Memory benchmark: ostrel and opentracker filled over HTTP with the same peers side by side.

    apt-get install -y --no-install-recommends opentracker
    bench/http/memory.py --ostrel build/release/ostrel [--cpus 0,1]

Each tracker starts empty; --peers peers (1,000,000) in --torrents torrents (10,000) announce
once with event=started, each with an address of its own in "ip=" (opentracker, which takes no
"ip=", keeps them apart by their ports). Reported: the resident memory the fill added per peer,
the peers counted by a full scrape, and for ostrel (downloader_timeout_interval set to --expiry
seconds) the resident memory once every peer has expired. opentracker's peer timeout is built
in (tens of minutes), so its after-expiry figure is not waited for.
"""

import argparse
import os
import shutil
import sys
import tempfile
import time

import fill
import run


def mappings(pid):
    """Resident bytes of the process's mappings by kind: the main heap, the anonymous mappings
    (other threads' malloc arenas, large blocks and stacks; the 64 MB arena reservations apart),
    the binary and the libraries, the rest."""
    regions = []  # [start, end, permissions, name, resident bytes]
    with open("/proc/%d/smaps" % pid) as smaps:
        for line in smaps:
            fields = line.split()
            if not fields[0].endswith(":") or len(fields) < 2:
                start, end = (int(x, 16) for x in fields[0].split("-"))
                regions.append([start, end, fields[1], fields[5] if len(fields) > 5 else "", 0])
            elif fields[0] == "Rss:":
                regions[-1][4] = int(fields[1]) * 1024
    kinds = {}
    for i, (start, end, permissions, name, resident) in enumerate(regions):
        if name == "[heap]":
            kind = "main heap"
        elif name.startswith("["):
            kind = "stacks and kernel"
        elif name:
            kind = "files"
        elif (i + 1 < len(regions) and regions[i + 1][0] == end and regions[i + 1][2] == "---p"
              and regions[i + 1][3] == "" and (regions[i + 1][1] - start) % (64 << 20) == 0):
            # A thread's malloc arena: its used part, then the rest of its 64 MB reserved.
            kind = "other threads' malloc arenas"
        elif permissions == "---p":
            kind = "reserved, not resident"
        else:
            kind = "anonymous mappings (large blocks, stacks)"
        kinds[kind] = kinds.get(kind, 0) + resident
    return kinds


def measure(server, args, expire):
    base = fill.resident_bytes(server.process.pid)
    base_kinds = mappings(server.process.pid)
    started = time.monotonic()
    refused = fill.fill(server.port, args.peers, args.torrents, args.workers)
    took = time.monotonic() - started
    time.sleep(2)
    filled = fill.resident_bytes(server.process.pid)
    filled_kinds = mappings(server.process.pid)
    counted = fill.scraped_peers(server.port)
    result = {"base": base, "filled": filled, "refused": refused, "seconds": took,
              "counted": counted, "kinds": (base_kinds, filled_kinds)}
    if expire:
        deadline = time.monotonic() + 3 * args.expiry + 60
        while time.monotonic() < deadline:
            time.sleep(5)
            if fill.scraped_peers(server.port) == 0:
                break
        time.sleep(2)
        result["expired"] = fill.resident_bytes(server.process.pid)
        result["kinds"] += (mappings(server.process.pid),)
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ostrel", required=True)
    parser.add_argument("--no-opentracker", action="store_true")
    parser.add_argument("--peers", type=int, default=1000000)
    parser.add_argument("--torrents", type=int, default=10000)
    parser.add_argument("--workers", type=int, default=8)
    parser.add_argument("--expiry", type=int, default=120)
    parser.add_argument("--cpus", help="cores of both servers, as taskset takes them")
    args = parser.parse_args()
    root = tempfile.mkdtemp(prefix="ostrel-memory-bench-")
    results = {}
    try:
        settings = b"downloader_timeout_interval = %d\r\n" % args.expiry
        shape = run.Shape(args.torrents, args.peers, [], 1)
        candidates = [lambda: run.start_ostrel(root, os.path.abspath(args.ostrel), args.cpus,
                                               settings)]
        if not args.no_opentracker:
            candidates.append(lambda: run.start_opentracker(root, shape, args.cpus))
        for start in candidates:
            server = start()
            try:
                if not run.wait_listening(server.process, server.port):
                    sys.exit("%s does not answer:\n%s" % (server.name, server.console_text()))
                if server.name == "opentracker" and not run.wait_whitelist_loaded(server, shape, 60):
                    sys.exit("opentracker refuses the benchmark's hashes")
                results[server.name] = measure(server, args, server.name == "ostrel")
                r = results[server.name]
                kinds = r["kinds"]
                print("%s resident memory by mapping, MB (before / after the fill%s):"
                      % (server.name, " / after expiry" if len(kinds) > 2 else ""))
                for kind in sorted(set().union(*kinds)):
                    print("  %-34s%s" % (kind, " / ".join("%.1f" % (k.get(kind, 0) / 1e6)
                                                           for k in kinds)))
                print("%s: %d peers sent in %.0f s (%d refused), %s counted by a full scrape"
                      % (server.name, args.peers, r["seconds"], r["refused"], r["counted"]))
            finally:
                run.stop(server)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("\nmemory at %d peers in %d torrents, filled over HTTP, each peer with its own address"
          % (args.peers, args.torrents))
    print("%-44s%16s%16s" % ("", "ostrel", "opentracker"))

    def row(label, cell):
        print("%-44s%16s%16s" % (label, *[cell(results[name]) if name in results else "n/a"
                                          for name in ("ostrel", "opentracker")]))

    row("RSS before the fill", lambda r: "%.1f MB" % (r["base"] / 1e6))
    row("RSS after the fill", lambda r: "%.1f MB" % (r["filled"] / 1e6))
    row("RSS growth per peer", lambda r: "%.1f B" % ((r["filled"] - r["base"]) / args.peers))
    row("peers counted by a full scrape", lambda r: str(r["counted"]))
    row("RSS after every peer expired", lambda r: "%.1f MB" % (r["expired"] / 1e6)
        if "expired" in r else "not waited")
    row("  share of the fill given back", lambda r: "%.0f %%" % (
        100.0 * (r["filled"] - r["expired"]) / (r["filled"] - r["base"]))
        if "expired" in r else "")


if __name__ == "__main__":
    main()
