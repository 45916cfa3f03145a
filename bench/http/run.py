#!/usr/bin/python3
"""HTTP benchmark: ostrel and opentracker side by side under the same load.

Run as root from the checkout, after a build:

    apt-get install -y --no-install-recommends wrk opentracker
    bench/http/run.py --ostrel build/release/ostrel
    bench/http/run.py --ostrel build/release/ostrel --shape scrape \
        --server-cores 0-3 --client-cores 4-7
    bench/http/run.py --ostrel build/release/ostrel --shape multi-scrape \
        --server-cores 0-3 --client-cores 4-7

It starts both trackers on 127.0.0.1 at free ports: ostrel from a copy of the binary in a scratch
directory with a vorn.cfg of "port", "bind = 127.0.0.1" and "vorn_max_conns = 1024" (the program
adds every other default), and Debian's opentracker as an unprivileged user ("otuser", made when
missing) with a whitelist of the benchmark's info hashes, without which that build refuses
every torrent. Two shapes of peer table:

- announce (the default): 1,000 torrents of 100 peers; wrk runs announce.lua in two modes,
  "close" (a "Connection: close" header, so every request has a connection of its own) and
  "keep-alive" (connections reused);
- scrape: 100,000 torrents of 10 peers; wrk runs announce.lua and then scrape.lua (a scrape of
  one random torrent per request), both keep-alive, and the table gives the scrape's requests/s
  over the announce's on the same server: a scrape of one torrent must not cost more than an
  announce, however many torrents there are;
- multi-scrape: the same table; wrk runs scrape.lua with 64 info hashes a request (keep-alive),
  each reply checked for 64 entries, against the target of 5,000 requests/s.

For each tracker:

1. warm-up: every peer announces once with event=started, from a few processes over keep-alive
   connections, so that each torrent holds all its peers before any figure is taken;
2. idle latency: one announce on a new connection to the otherwise idle server, from connect to
   the last byte of the reply; best and median of 20;
3. the wrk runs of the shape, for --duration seconds each. The trackers take turns, never under
   load at the same time.

It prints requests/s and the p50/p99 latency wrk measured (--latency) in one table, with the
trackers' CPU time per request (the whole process, and its main thread alone) and error and
failure counts: a figure made of refused requests is no figure. On a machine shared with other
work, requests/s move with the other load from run to run while the CPU time per request stays
steady; --repeat N runs N rounds and gives the median of each figure. Without --ostrel, or when
the ostrel binary does not answer on its port, only opentracker is measured. --threads and the
connection counts default to a 2-core machine: -t2, 32 connections with close, 64 with
keep-alive (-t4 for the scrape shape). --server-cores and --client-cores pin the trackers and
the load (wrk and the warm-up) to CPU lists with taskset, so that both trackers run on the same
cores and the load generator does not take theirs. --accept-encoding gzip sends that header with
every wrk request, as libtorrent and the curl-based clients do, so that each reply is compressed
(the failure check of the scripts does not read compressed bodies; the status is still checked);
--access-log has ostrel write its access log.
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
UNPRIVILEGED_USER = "otuser"


class Shape:
    """A peer table (torrents, peers) and the wrk runs over it: (script, connection mode)."""

    def __init__(self, torrents, peers, runs, threads, hashes=1, target=None):
        self.torrents, self.peers, self.runs, self.threads = torrents, peers, runs, threads
        # Info hashes a scrape names, and the scrape's requests/s that must be reached.
        self.hashes, self.target = hashes, target


SHAPES = {
    "announce": Shape(1000, 100000, [("announce", "close"), ("announce", "keep-alive")], 2),
    "scrape": Shape(100000, 1000000, [("announce", "keep-alive"), ("scrape", "keep-alive")], 4),
    "multi-scrape": Shape(100000, 1000000, [("scrape", "keep-alive")], 4, hashes=64,
                          target=5000),
}


# The same formulas as common.lua.
def info_hash(t):
    b = [(t * 7919 + j * 104729 + t * j * 31 + 90) % 256 for j in range(20)]
    b[0], b[1], b[2] = (t // 65536) % 256, (t // 256) % 256, t % 256
    return bytes(b)


def peer_id(p):
    b = list(b"-WK0001-") + [(p * 48271 + j * 16807 + p * j * 13) % 256 for j in range(8, 20)]
    b[8], b[9], b[10] = (p // 65536) % 256, (p // 256) % 256, p % 256
    return bytes(b)


UNRESERVED = set(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~")


def escape(data):
    return "".join(chr(c) if c in UNRESERVED else "%%%02X" % c for c in data)


def announce_path(shape, p, event=None):
    path = ("/announce?info_hash=%s&peer_id=%s&port=%d&uploaded=0&downloaded=0&left=%s"
            "&compact=1&numwant=50" % (escape(info_hash(p % shape.torrents)), escape(peer_id(p)),
                                       10000 + p // shape.torrents,
                                       "0" if p % 5 == 0 else "1048576"))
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


def warm_up_share(port, shape, first, step, cores):
    """Peers first, first + step, ... announce once, started; returns the refused count."""
    if cores:
        os.sched_setaffinity(0, cores)
    refused = 0
    sock, buffer = None, b""
    # A server that closes every kept connection gets a new connection per announce, asked for
    # with "Connection: close", instead of a failed reuse each time.
    reuse = True
    for p in range(first, shape.peers, step):
        request = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: %s\r\n\r\n"
                   % (announce_path(shape, p, "started"), port, "keep-alive" if reuse else "close")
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


def warm_up(port, shape, cores, workers):
    """Every peer announces once, started, from a few processes; returns the refused count."""
    with multiprocessing.Pool(workers) as pool:
        return sum(pool.starmap(warm_up_share,
                                [(port, shape, k, workers, cores) for k in range(workers)]))


def idle_latency(port, shape, rounds=20):
    """Seconds for single announces on new connections: (best, median)."""
    times = []
    for i in range(rounds):
        request = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n"
                   % (announce_path(shape, i * 4999 % shape.peers), port)).encode()
        started = time.perf_counter()
        with socket.create_connection(("127.0.0.1", port)) as sock:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            sock.sendall(request)
            reply, _ = read_reply(sock, b"")
        times.append(time.perf_counter() - started)
        if reply.status != 200 or b"failure reason" in reply.body:
            raise RuntimeError("idle announce refused: %r" % reply.body[:200])
    return min(times), statistics.median(times)


def pinned(cores, command):
    """`command` run by taskset on the CPU list `cores` ("0-3"), or as it is without one."""
    return ["taskset", "-c", cores] + command if cores else command


def cpu_seconds(pid, tid=None):
    """CPU time (user and system) of a process, or of one of its threads, so far."""
    path = "/proc/%d/task/%d/stat" % (pid, tid) if tid else "/proc/%d/stat" % pid
    try:
        with open(path) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run_wrk(port, server_pid, shape, script, mode, threads, connections, duration, cores, log,
            accept_encoding=None):
    command = pinned(cores, [
        "wrk", "-t%d" % threads, "-c%d" % connections, "-d%ds" % duration, "--latency",
        "-s", os.path.join(HERE, script + ".lua"), "http://127.0.0.1:%d" % port, "--", mode,
        str(shape.torrents), str(shape.peers), str(shape.hashes), accept_encoding or ""])
    before = cpu_seconds(server_pid), cpu_seconds(server_pid, server_pid)
    result = subprocess.run(command, capture_output=True, text=True, timeout=duration + 300)
    after = cpu_seconds(server_pid), cpu_seconds(server_pid, server_pid)
    log.write("$ %s\n%s%s\n" % (" ".join(command), result.stdout, result.stderr))
    match = re.search(r"^RESULT (.*)$", result.stdout, re.M)
    if result.returncode != 0 or not match:
        raise RuntimeError("wrk failed:\n%s%s" % (result.stdout, result.stderr))
    fields = dict(item.split("=") for item in match.group(1).split())
    figures = {key: int(value) for key, value in fields.items()}
    figures["rps"] = figures["requests"] / (figures["duration_us"] / 1e6)
    # The server's CPU time per answered request, all threads and the main thread alone: on a
    # shared machine a steadier figure of what a request costs than requests/s. (The server is
    # idle while wrk builds its requests, before the run.)
    answered = max(figures["requests"], 1)
    figures["cpu_us"] = (after[0] - before[0]) * 1e6 / answered
    figures["main_cpu_us"] = (after[1] - before[1]) * 1e6 / answered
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


def start_ostrel(root, binary, cores, settings=b""):
    """`settings`: more lines of vorn.cfg ("key = value\r\n")."""
    server = Server("ostrel", os.path.join(root, "ostrel"))
    copy = os.path.join(server.workdir, "ostrel")
    shutil.copy2(binary, copy)
    with open(os.path.join(server.workdir, "vorn.cfg"), "wb") as cfg:
        cfg.write(b"port = %d\r\nbind = 127.0.0.1\r\nvorn_max_conns = 1024\r\n" % server.port)
        cfg.write(settings)
    with open(server.console, "wb") as console:
        server.process = subprocess.Popen(pinned(cores, [copy]), cwd="/", stdin=subprocess.DEVNULL,
                                          stdout=console, stderr=subprocess.STDOUT)
    return server


def start_opentracker(root, shape, cores):
    server = Server("opentracker", os.path.join(root, "opentracker"))
    try:
        pwd.getpwnam(UNPRIVILEGED_USER)
    except KeyError:
        subprocess.run(["useradd", "-r", "-s", "/usr/sbin/nologin", UNPRIVILEGED_USER], check=True)
    whitelist = os.path.join(server.workdir, "whitelist.txt")
    with open(whitelist, "w") as f:
        for t in range(shape.torrents):
            f.write(info_hash(t).hex() + "\n")
    for path in (root, server.workdir, whitelist):
        os.chmod(path, 0o755 if os.path.isdir(path) else 0o644)
    with open(server.console, "wb") as console:
        server.process = subprocess.Popen(
            pinned(cores, ["setpriv", "--reuid=" + UNPRIVILEGED_USER,
                           "--regid=" + UNPRIVILEGED_USER, "--clear-groups", "opentracker",
                           "-i", "127.0.0.1", "-p", str(server.port), "-P", str(server.port),
                           "-w", whitelist]),
            cwd=server.workdir, stdin=subprocess.DEVNULL, stdout=console,
            stderr=subprocess.STDOUT)
    return server


def wait_whitelist_loaded(server, shape, timeout=30.0):
    # opentracker reads its whitelist in the background after it starts listening; the last
    # torrent's hash is accepted once all of it is read.
    deadline = time.monotonic() + timeout
    request = ("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
               % announce_path(shape, shape.torrents - 1, "stopped")).encode()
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


def connections_of(args, mode):
    return args.close_connections if mode == "close" else args.keepalive_connections


def run_label(script, mode, shape):
    if script != "scrape":
        return "announce " + mode
    return "%s scrape %s" % ("one-hash" if shape.hashes == 1 else "%d-hash" % shape.hashes, mode)


def median_of(runs, key):
    return statistics.median(figures[key] for figures in runs)


def print_table(servers, results, args, shape, threads):
    rows = []
    for script, mode in shape.runs:
        run = (script, mode)
        label = "%s (-t%d -c%d)" % (run_label(script, mode, shape), threads,
                                    connections_of(args, mode))
        rows.append((label + " req/s", lambda r, k=run: "%.0f" % median_of(r[k], "rps")))
        rows.append(("  p50 / p99 ms", lambda r, k=run: "%s / %s" % (
            cell_ms(median_of(r[k], "p50_us")), cell_ms(median_of(r[k], "p99_us")))))
        rows.append(("  CPU us per request (main thread)", lambda r, k=run: "%.1f (%.1f)" % (
            median_of(r[k], "cpu_us"), median_of(r[k], "main_cpu_us"))))
        rows.append(("  socket errors / refused", lambda r, k=run: "%d / %d" % (
            sum(f[e] for f in r[k]
                for e in ("connect_errors", "read_errors", "write_errors", "timeouts")),
            sum(f["failures"] + f["status_errors"] for f in r[k]))))
    if shape.target:
        rows.append(("%s req/s >= %d" % (run_label(*shape.runs[-1], shape), shape.target),
                     lambda r: "yes" if median_of(r[shape.runs[-1]], "rps") >= shape.target
                     else "no"))
    if ("scrape", "keep-alive") in shape.runs and ("announce", "keep-alive") in shape.runs:
        rows.append(("scrape / announce req/s (>= 1)", lambda r: "%.2f" % (
            median_of(r[("scrape", "keep-alive")], "rps") /
            median_of(r[("announce", "keep-alive")], "rps"))))
        rows.append(("scrape / announce CPU (<= 1)", lambda r: "%.2f" % (
            median_of(r[("scrape", "keep-alive")], "cpu_us") /
            median_of(r[("announce", "keep-alive")], "cpu_us"))))
    rows.append(("idle announce best / median ms", lambda r: "%.3f / %.3f" % (
        r["idle"][0] * 1000, r["idle"][1] * 1000)))
    rows.append(("warm-up %d announces, refused" % shape.peers,
                 lambda r: "%d in %.1f s" % (r["warmup"][0], r["warmup"][1])))
    width = max(len(label) for label, _ in rows) + 2
    complete = shape.runs[-1]
    print()
    print("%s benchmark: %d torrents, %d peers, numwant=50, compact=1, %d s per run, %d cores"
          % (args.shape, shape.torrents, shape.peers, args.duration, os.cpu_count()))
    if args.repeat > 1:
        print("medians of %d rounds; errors and refusals summed over them" % args.repeat)
    if args.accept_encoding:
        print("every request sends \"Accept-Encoding: %s\"" % args.accept_encoding)
    if args.access_log:
        print("ostrel writes its access log")
    if args.server_cores or args.client_cores:
        print("pinned: trackers on cores %s, load on cores %s"
              % (args.server_cores or "any", args.client_cores or "any"))
    print("".ljust(width) + "".join(s.name.rjust(22) for s in servers))
    for label, cell in rows:
        line = label.ljust(width)
        for s in servers:
            r = results.get(s.name)
            line += (cell(r) if r and complete in r else s.note or "n/a").rjust(22)
        print(line)
    print("socket errors: wrk's connect, read and write errors and timeouts. A server that closes")
    print("  a connection without a \"Connection: close\" header costs one read error per request")
    print("  (wrk then reconnects), so such a server's keep-alive row is new connections too.")
    if ("announce", "close") in shape.runs:
        print("close: with two wrk threads the load generator is the limit for both servers; use")
        print("  --threads 6 --close-connections 96 to load the servers rather than the client.")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ostrel", help="path of the built ostrel binary")
    parser.add_argument("--no-opentracker", action="store_true")
    parser.add_argument("--shape", choices=sorted(SHAPES), default="announce",
                        help="announce: 1,000 torrents x 100 peers, announces with close and "
                        "keep-alive; scrape: 100,000 torrents x 10 peers, keep-alive announces "
                        "and one-hash scrapes; multi-scrape: the same table, scrapes of 64 "
                        "hashes")
    parser.add_argument("--duration", type=int, default=10, help="seconds per wrk run")
    parser.add_argument("--threads", type=int,
                        help="wrk threads (2; 4 for the scrape shapes)")
    parser.add_argument("--close-connections", type=int, default=32)
    parser.add_argument("--keepalive-connections", type=int, default=64)
    parser.add_argument("--server-cores", help="CPU list for both trackers (taskset -c), e.g. 0-3")
    parser.add_argument("--client-cores", help="CPU list for wrk and the warm-up, e.g. 4-7")
    parser.add_argument("--warmup-workers", type=int, default=4,
                        help="processes that send the warm-up announces")
    parser.add_argument("--repeat", type=int, default=1,
                        help="rounds of runs; the table gives the median of each figure")
    parser.add_argument("--accept-encoding", metavar="CODING",
                        help="send \"Accept-Encoding: CODING\" (e.g. gzip) with every request of "
                        "the wrk runs, as libtorrent and the curl-based clients do, so that the "
                        "figures include compressing each reply")
    parser.add_argument("--access-log", action="store_true",
                        help="ostrel writes its access log (vorn_access_log_dir, in the scratch "
                        "directory), a line for every request")
    parser.add_argument("--keep", action="store_true", help="keep the scratch directory")
    args = parser.parse_args()
    shape = SHAPES[args.shape]
    threads = args.threads or shape.threads

    tools = ["wrk"] + ([] if args.no_opentracker else ["opentracker"])
    if args.server_cores or args.client_cores:
        tools.append("taskset")
    for tool in tools:
        if shutil.which(tool) is None:
            sys.exit("%s is not installed (apt-get install %s)" % (tool, tool))
    client_cores = set()
    if args.client_cores:
        for part in args.client_cores.split(","):
            first, _, last = part.partition("-")
            client_cores.update(range(int(first), int(last or first) + 1))
    root = tempfile.mkdtemp(prefix="ostrel-http-bench-")
    log_path = os.path.join(root, "wrk.log")
    servers = []
    results = {}
    try:
        if args.ostrel:
            settings = b""
            if args.access_log:
                access = os.path.join(root, "access-log")
                os.makedirs(access)
                settings = b"vorn_access_log_dir = %s/\r\n" % access.encode()
            servers.append(start_ostrel(root, os.path.abspath(args.ostrel), args.server_cores,
                                        settings))
        if not args.no_opentracker:
            servers.append(start_opentracker(root, shape, args.server_cores))
        ready = []
        for server in servers:
            if not wait_listening(server.process, server.port):
                server.note = "not listening"
                print("%s does not answer on port %d; console:\n%s"
                      % (server.name, server.port, server.console_text()))
            elif server.name == "opentracker" and not wait_whitelist_loaded(server, shape):
                server.note = "whitelist?"
                print("opentracker still refuses the benchmark's hashes")
            else:
                ready.append(server)
        for server in ready:
            started = time.monotonic()
            refused = warm_up(server.port, shape, client_cores, args.warmup_workers)
            results[server.name] = {"warmup": (refused, time.monotonic() - started)}
            results[server.name]["idle"] = idle_latency(server.port, shape)
            print("%s: warm-up done (%d refused) in %.1f s, idle announce best %.3f ms"
                  % (server.name, refused, results[server.name]["warmup"][1],
                     results[server.name]["idle"][0] * 1000))
        with open(log_path, "w") as log:
            # Round after round, the runs of the shape on each tracker in turn, so that a change
            # of load on a shared machine falls on all of them alike.
            for _ in range(args.repeat):
                for script, mode in shape.runs:
                    for server in ready:
                        figures = run_wrk(server.port, server.process.pid, shape, script, mode,
                                          threads, connections_of(args, mode), args.duration,
                                          args.client_cores, log, args.accept_encoding)
                        results[server.name].setdefault((script, mode), []).append(figures)
                        print("%s %s: %.0f req/s, %.1f us CPU per request (main thread %.1f)"
                              % (server.name, run_label(script, mode, shape), figures["rps"],
                                 figures["cpu_us"], figures["main_cpu_us"]))
        print_table(servers, results, args, shape, threads)
        print("\nwrk output: %s" % (log_path if args.keep else "(use --keep to keep it)"))
    finally:
        for server in servers:
            stop(server)
        if not args.keep:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
