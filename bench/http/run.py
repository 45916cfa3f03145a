#!/usr/bin/python3
"""HTTP announce benchmark: ostrel and opentracker side by side under the same load.

Run as root from the checkout, after a build:

    apt-get install -y --no-install-recommends wrk opentracker
    bench/http/run.py --ostrel build/release/ostrel

It starts both trackers on 127.0.0.1 at free ports: ostrel from a copy of the binary in a scratch
directory with a vorn.cfg of "port", "bind = 127.0.0.1" and "vorn_max_conns = 1024" (the program
adds every other default), and Debian's opentracker as an unprivileged user ("otuser", made when
missing) with a whitelist of the benchmark's 1,000 info hashes, without which that build refuses
every torrent. Then, for each tracker:

1. warm-up: every one of the 100,000 peers announces once with event=started, from four
   processes over keep-alive connections, so that each torrent holds its 100 peers before any
   figure is taken;
2. idle latency: one announce on a new connection to the otherwise idle server, from connect to
   the last byte of the reply; best and median of 20;
3. wrk with announce.lua for --duration seconds in two modes: "close" sends "Connection: close",
   so every request has a connection of its own, and "keep-alive" sends "Connection: keep-alive"
   and reuses connections. The trackers take turns, never under load at the same time.

It prints requests/s and the p50/p99 latency wrk measured (--latency) in one table, with error
and failure counts: a figure made of refused announces is no figure. Without --ostrel, or when
the ostrel binary does not answer on its port, only opentracker is measured. --threads and the
connection counts default to a 2-core machine: -t2, 32 connections with close, 64 with keep-alive.
--cpus pins both servers to the same cores (taskset), so that the ratio is per core, and
--wrk-cpus pins wrk to others: --cpus 0,1 --wrk-cpus 2-5.
"""

import argparse
import multiprocessing
import os
import pwd
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
LUA = os.path.join(HERE, "announce.lua")
TORRENTS = 1000
PEERS = 100000
UNPRIVILEGED_USER = "otuser"


# The same formulas as announce.lua.
def info_hash(t):
    b = [(t * 7919 + j * 104729 + t * j * 31 + 90) % 256 for j in range(20)]
    b[0], b[1] = (t // 256) % 256, t % 256
    return bytes(b)


def peer_id(p):
    b = list(b"-WK0001-") + [(p * 48271 + j * 16807 + p * j * 13) % 256 for j in range(8, 20)]
    b[8], b[9], b[10] = (p // 65536) % 256, (p // 256) % 256, p % 256
    return bytes(b)


UNRESERVED = set(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~")


def escape(data):
    return "".join(chr(c) if c in UNRESERVED else "%%%02X" % c for c in data)


def announce_path(p, event=None):
    path = ("/announce?info_hash=%s&peer_id=%s&port=%d&uploaded=0&downloaded=0&left=%s"
            "&compact=1&numwant=50" % (escape(info_hash(p % TORRENTS)), escape(peer_id(p)),
                                       10000 + p // TORRENTS, "0" if p % 5 == 0 else "1048576"))
    return path + ("&event=" + event if event else "")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(process, port, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


class Reply:
    def __init__(self, status, body, closes):
        self.status, self.body, self.closes = status, body, closes


def read_reply(sock, buffer):
    """Reads one HTTP reply; returns (Reply, rest of buffer). Ends at Content-Length or EOF."""
    while b"\r\n\r\n" not in buffer:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("connection closed before the reply header ended")
        buffer += chunk
    head, _, buffer = buffer.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        headers[name.strip().lower()] = value.strip().lower()
    closes = headers.get(b"connection") == b"close" or lines[0].startswith(b"HTTP/1.0")
    if b"content-length" in headers:
        length = int(headers[b"content-length"])
        while len(buffer) < length:
            chunk = sock.recv(65536)
            if not chunk:
                raise ConnectionError("connection closed inside the reply body")
            buffer += chunk
        return Reply(status, buffer[:length], closes), buffer[length:]
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return Reply(status, buffer, True), b""
        buffer += chunk


def warm_up_share(port, first, step):
    """Peers first, first + step, ... announce once, started; returns the refused count."""
    refused = 0
    sock, buffer = None, b""
    # A server that closes every kept connection gets a new connection per announce, asked for
    # with "Connection: close", instead of a failed reuse each time.
    reuse = True
    for p in range(first, PEERS, step):
        request = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: %s\r\n\r\n"
                   % (announce_path(p, "started"), port, "keep-alive" if reuse else "close")
                   ).encode()
        for attempt in range(2):
            reused = sock is not None
            if sock is None:
                sock, buffer = socket.create_connection(("127.0.0.1", port)), b""
            try:
                sock.sendall(request)
                reply, buffer = read_reply(sock, buffer)
                break
            except (ConnectionError, BrokenPipeError):
                sock.close()
                sock = None
                if not reused:
                    raise
                reuse = False
        if reply.status != 200 or b"failure reason" in reply.body:
            refused += 1
        if reply.closes or not reuse:
            sock.close()
            sock = None
    if sock is not None:
        sock.close()
    return refused


def warm_up(port, workers=4):
    """Every peer announces once, started, from a few processes; returns the refused count."""
    with multiprocessing.Pool(workers) as pool:
        return sum(pool.starmap(warm_up_share, [(port, k, workers) for k in range(workers)]))


def idle_latency(port, rounds=20):
    """Seconds for single announces on new connections: (best, median)."""
    times = []
    for i in range(rounds):
        request = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n"
                   % (announce_path(i * 4999 % PEERS), port)).encode()
        started = time.perf_counter()
        with socket.create_connection(("127.0.0.1", port)) as sock:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            sock.sendall(request)
            reply, _ = read_reply(sock, b"")
        times.append(time.perf_counter() - started)
        if reply.status != 200 or b"failure reason" in reply.body:
            raise RuntimeError("idle announce refused: %r" % reply.body[:200])
    return min(times), statistics.median(times)


def pinned(command, cpus):
    """The command run on the given cores (a taskset list), or as it is."""
    return (["taskset", "-c", cpus] + command) if cpus else command


def run_wrk(port, mode, threads, connections, duration, log, cpus=None):
    command = pinned(["wrk", "-t%d" % threads, "-c%d" % connections, "-d%ds" % duration, "--latency",
               "-s", LUA, "http://127.0.0.1:%d" % port, "--", mode], cpus)
    result = subprocess.run(command, capture_output=True, text=True, timeout=duration + 120)
    log.write("$ %s\n%s%s\n" % (" ".join(command), result.stdout, result.stderr))
    match = re.search(r"^RESULT (.*)$", result.stdout, re.M)
    if result.returncode != 0 or not match:
        raise RuntimeError("wrk failed:\n%s%s" % (result.stdout, result.stderr))
    fields = dict(item.split("=") for item in match.group(1).split())
    figures = {key: int(value) for key, value in fields.items()}
    figures["rps"] = figures["requests"] / (figures["duration_us"] / 1e6)
    return figures


class Server:
    def __init__(self, name, workdir):
        self.name = name
        self.workdir = workdir
        os.makedirs(workdir)
        self.port = free_port()
        self.process = None
        self.console = os.path.join(workdir, "console.txt")
        self.note = ""

    def console_text(self):
        try:
            return open(self.console, "rb").read().decode("utf-8", "replace")
        except OSError:
            return ""


def start_ostrel(root, binary, cpus=None, settings=b""):
    server = Server("ostrel", os.path.join(root, "ostrel"))
    copy = os.path.join(server.workdir, "ostrel")
    shutil.copy2(binary, copy)
    with open(os.path.join(server.workdir, "vorn.cfg"), "wb") as cfg:
        cfg.write(b"port = %d\r\nbind = 127.0.0.1\r\nvorn_max_conns = 1024\r\n" % server.port)
        cfg.write(settings)
    with open(server.console, "wb") as console:
        server.process = subprocess.Popen(pinned([copy], cpus), cwd="/", stdin=subprocess.DEVNULL,
                                          stdout=console, stderr=subprocess.STDOUT)
    return server


def start_opentracker(root, cpus=None, torrents=TORRENTS):
    server = Server("opentracker", os.path.join(root, "opentracker"))
    try:
        pwd.getpwnam(UNPRIVILEGED_USER)
    except KeyError:
        subprocess.run(["useradd", "-r", "-s", "/usr/sbin/nologin", UNPRIVILEGED_USER], check=True)
    whitelist = os.path.join(server.workdir, "whitelist.txt")
    with open(whitelist, "w") as f:
        for t in range(torrents):
            f.write(info_hash(t).hex() + "\n")
    for path in (root, server.workdir, whitelist):
        os.chmod(path, 0o755 if os.path.isdir(path) else 0o644)
    with open(server.console, "wb") as console:
        server.process = subprocess.Popen(
            pinned(["setpriv", "--reuid=" + UNPRIVILEGED_USER, "--regid=" + UNPRIVILEGED_USER,
                    "--clear-groups", "opentracker", "-i", "127.0.0.1", "-p", str(server.port),
                    "-P", str(server.port), "-w", whitelist], cpus),
            cwd=server.workdir, stdin=subprocess.DEVNULL, stdout=console,
            stderr=subprocess.STDOUT)
    return server


def wait_whitelist_loaded(server, timeout=10.0):
    # opentracker reads its whitelist in the background after it starts listening.
    deadline = time.monotonic() + timeout
    request = ("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
               % announce_path(0, "stopped")).encode()
    while time.monotonic() < deadline:
        with socket.create_connection(("127.0.0.1", server.port)) as sock:
            sock.sendall(request)
            reply, _ = read_reply(sock, b"")
        if b"failure reason" not in reply.body:
            return True
        time.sleep(0.1)
    return False


def stop(server):
    if server.process is None or server.process.poll() is not None:
        return
    server.process.send_signal(signal.SIGINT if server.name == "ostrel" else signal.SIGTERM)
    try:
        status = server.process.wait(timeout=20)
        if server.name == "ostrel" and status != 0:
            print("ostrel exited with status %d after SIGINT" % status)
    except subprocess.TimeoutExpired:
        print("%s did not stop within 20 s; killed" % server.name)
        server.process.kill()
        server.process.wait()


def cell_ms(us):
    return "%.2f" % (us / 1000.0)


def print_table(servers, results, args):
    rows = []
    for mode, connections in (("close", args.close_connections),
                              ("keep-alive", args.keepalive_connections)):
        label = "%s (-t%d -c%d)" % (mode, args.threads, connections)
        rows.append((label + " req/s", lambda r, m=mode: "%.0f" % r[m]["rps"]))
        rows.append(("  p50 / p99 ms", lambda r, m=mode: "%s / %s" % (
            cell_ms(r[m]["p50_us"]), cell_ms(r[m]["p99_us"]))))
        rows.append(("  socket errors / refused", lambda r, m=mode: "%d / %d" % (
            sum(r[m][k] for k in ("connect_errors", "read_errors", "write_errors", "timeouts")),
            r[m]["failures"] + r[m]["status_errors"])))
    rows.append(("idle announce best / median ms", lambda r: "%.3f / %.3f" % (
        r["idle"][0] * 1000, r["idle"][1] * 1000)))
    rows.append(("warm-up %d announces, refused" % PEERS,
                 lambda r: "%d in %.1f s" % (r["warmup"][0], r["warmup"][1])))
    width = max(len(label) for label, _ in rows) + 2
    print()
    print("announce benchmark: %d torrents, %d peers, numwant=50, compact=1, %d s per run, %d cores"
          % (TORRENTS, PEERS, args.duration, os.cpu_count()))
    print("servers on cores %s, wrk on cores %s" % (args.cpus or "any", args.wrk_cpus or "any"))
    print("".ljust(width) + "".join(s.name.rjust(22) for s in servers))
    for label, cell in rows:
        line = label.ljust(width)
        for s in servers:
            r = results.get(s.name)
            line += (cell(r) if r and "keep-alive" in r else s.note or "n/a").rjust(22)
        print(line)
    print("socket errors: wrk's connect, read and write errors and timeouts. A server that closes")
    print("  a connection without a \"Connection: close\" header costs one read error per request")
    print("  (wrk then reconnects), so such a server's keep-alive row is new connections too.")
    print("close: with two wrk threads the load generator is the limit for both servers; use")
    print("  --threads 6 --close-connections 96 to load the servers rather than the client.")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ostrel", help="path of the built ostrel binary")
    parser.add_argument("--no-opentracker", action="store_true")
    parser.add_argument("--duration", type=int, default=10, help="seconds per wrk run")
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--close-connections", type=int, default=32)
    parser.add_argument("--keepalive-connections", type=int, default=64)
    parser.add_argument("--keep", action="store_true", help="keep the scratch directory")
    parser.add_argument("--cpus", help="cores of both servers, as taskset takes them: 0,1")
    parser.add_argument("--wrk-cpus", help="cores of wrk: 2-5")
    args = parser.parse_args()

    for tool in ["wrk"] + ([] if args.no_opentracker else ["opentracker"]):
        if shutil.which(tool) is None:
            sys.exit("%s is not installed (apt-get install %s)" % (tool, tool))
    root = tempfile.mkdtemp(prefix="ostrel-http-bench-")
    log_path = os.path.join(root, "wrk.log")
    servers = []
    results = {}
    try:
        if args.ostrel:
            servers.append(start_ostrel(root, os.path.abspath(args.ostrel), args.cpus))
        if not args.no_opentracker:
            servers.append(start_opentracker(root, args.cpus))
        ready = []
        for server in servers:
            if not wait_listening(server.process, server.port):
                server.note = "not listening"
                print("%s does not answer on port %d; console:\n%s"
                      % (server.name, server.port, server.console_text()))
            elif server.name == "opentracker" and not wait_whitelist_loaded(server):
                server.note = "whitelist?"
                print("opentracker still refuses the benchmark's hashes")
            else:
                ready.append(server)
        for server in ready:
            started = time.monotonic()
            refused = warm_up(server.port)
            results[server.name] = {"warmup": (refused, time.monotonic() - started)}
            results[server.name]["idle"] = idle_latency(server.port)
            print("%s: warm-up done (%d refused), idle announce best %.3f ms"
                  % (server.name, refused, results[server.name]["idle"][0] * 1000))
        with open(log_path, "w") as log:
            for mode, connections in (("close", args.close_connections),
                                      ("keep-alive", args.keepalive_connections)):
                for server in ready:
                    figures = run_wrk(server.port, mode, args.threads, connections,
                                      args.duration, log, args.wrk_cpus)
                    results[server.name][mode] = figures
                    print("%s %s: %.0f req/s" % (server.name, mode, figures["rps"]))
        print_table(servers, results, args)
        print("\nwrk output: %s" % (log_path if args.keep else "(use --keep to keep it)"))
    finally:
        for server in servers:
            stop(server)
        if not args.keep:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
