#!/usr/bin/python3
"""UDP announce benchmark: ostrel and Debian's opentracker side by side, pinned to the same cores.

Run as root from the checkout, after a build of the default preset (which builds udp_load):

    apt-get install -y --no-install-recommends opentracker
    bench/udp/run.py --ostrel build/default/ostrel --load build/default/bench/udp/udp_load \
        --server-cores 0 --load-cores 4-11 --threads 8 --window 128 --batch 32 --repeat 3

Each tracker runs with `taskset -c SERVER_CORES` on 127.0.0.1 at a free port: ostrel from a copy
of its binary in a scratch directory (vorn.cfg: port, bind = 127.0.0.1), opentracker as the
unprivileged user "otuser" (made when missing) with -P for its UDP port and a whitelist of the
load's torrents, which Debian's build needs. For each: udp_load --populate announces every peer
once, then udp_load measures for --seconds with its threads pinned to LOAD_CORES. The trackers
take turns, --repeat rounds of them. It prints announces/s, lost requests, error and bad replies
for each, and the CPU the tracker used over the run in cores: a tracker short of all of its
SERVER_CORES is waiting for the load, so the figure is the load generator's and not its own
(give the load more --threads on more LOAD_CORES, or a deeper --window).

On loopback the kernel delivers a datagram on the sender's core: the load's cores carry the
tracker's receive path, and the tracker's core the delivery of its replies.
"""

import argparse
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time


def free_port():
    """A port number free for TCP and UDP both: each tracker listens on both with it."""
    while True:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as tcp:
            tcp.bind(("127.0.0.1", 0))
            port = tcp.getsockname()[1]
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
                try:
                    udp.bind(("127.0.0.1", port))
                except OSError:
                    continue
                return port


def cpu_seconds(pid):
    """CPU time (user and system, every thread) of a process so far."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run_load(args, port, populate):
    command = ["taskset", "-c", args.load_cores, args.load, "--port", str(port),
               "--threads", str(args.threads), "--batch", str(args.batch),
               "--window", str(args.window), "--timeout-ms", str(args.timeout_ms),
               "--peers", str(args.peers), "--torrents", str(args.torrents),
               "--numwant", str(args.numwant)]
    command += ["--populate"] if populate else ["--seconds", str(args.seconds)]
    result = subprocess.run(command, capture_output=True, text=True)
    return (result.stdout + result.stderr).strip()


def measure(name, start, args, root):
    # taskset and setpriv exec the tracker: the process is the tracker itself. A tracker that
    # ends at start (its port taken meanwhile by another program) is started again on another.
    for attempt in range(3):
        port = free_port()
        process = start(port, root)
        time.sleep(1.5)
        if process.poll() is None:
            break
        print("%-12s ended at start with status %s on port %d" % (name, process.returncode, port),
              flush=True)
    else:
        return
    try:
        print("%-12s populate: %s" % (name, run_load(args, port, True)), flush=True)
        for _ in range(args.repeat):
            before, started = cpu_seconds(process.pid), time.monotonic()
            figures = run_load(args, port, False)
            used = (cpu_seconds(process.pid) - before) / (time.monotonic() - started)
            print("%-12s measure:  %s; tracker CPU %.2f cores" % (name, figures, used),
                  flush=True)
    finally:
        process.send_signal(signal.SIGINT if name == "ostrel" else signal.SIGTERM)
        try:
            process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ostrel", required=True)
    parser.add_argument("--load", required=True, help="the udp_load binary")
    parser.add_argument("--server-cores", default="0")
    parser.add_argument("--load-cores", default="4-7")
    parser.add_argument("--threads", type=int, default=4, help="load threads")
    parser.add_argument("--batch", type=int, default=64, help="datagrams per sendmmsg")
    parser.add_argument("--window", type=int, default=256,
                        help="requests each load thread keeps in flight")
    parser.add_argument("--timeout-ms", type=int, default=250,
                        help="a request unanswered this long counts as lost")
    parser.add_argument("--repeat", type=int, default=1, help="measured runs per tracker")
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--peers", type=int, default=100000)
    parser.add_argument("--torrents", type=int, default=1000)
    parser.add_argument("--numwant", type=int, default=50)
    args = parser.parse_args()
    root = tempfile.mkdtemp(prefix="ostrel-udp-bench-")
    os.chmod(root, 0o755)

    def start_ostrel(port, root):
        workdir = os.path.join(root, "ostrel")
        os.makedirs(workdir, exist_ok=True)
        shutil.copy2(args.ostrel, os.path.join(workdir, "ostrel"))
        with open(os.path.join(workdir, "vorn.cfg"), "w") as cfg:
            cfg.write("port = %d\r\nbind = 127.0.0.1\r\n" % port)
        return subprocess.Popen(["taskset", "-c", args.server_cores, "./ostrel"], cwd=workdir,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def start_opentracker(port, root):
        workdir = os.path.join(root, "opentracker")
        os.makedirs(workdir, exist_ok=True)
        os.chmod(workdir, 0o755)
        try:
            pwd.getpwnam("otuser")
        except KeyError:
            subprocess.run(["useradd", "-r", "-s", "/usr/sbin/nologin", "otuser"], check=True)
        whitelist = os.path.join(workdir, "whitelist.txt")
        with open(whitelist, "w") as f:
            for n in range(args.torrents):
                f.write(("ostrel-bench-%07d" % n).encode().hex() + "\n")
        os.chmod(whitelist, 0o644)
        return subprocess.Popen(
            ["taskset", "-c", args.server_cores, "setpriv", "--reuid=otuser", "--regid=otuser",
             "--clear-groups", "opentracker", "-i", "127.0.0.1", "-p", str(port), "-P",
             str(port), "-w", whitelist], cwd=workdir, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)

    try:
        measure("ostrel", start_ostrel, args, root)
        if shutil.which("opentracker"):
            measure("opentracker", start_opentracker, args, root)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
