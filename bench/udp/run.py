#!/usr/bin/python3
"""UDP announce benchmark: ostrel and Debian's opentracker side by side, pinned to the same cores.

Run as root from the checkout, after a build of the default preset (which builds udp_load):

    apt-get install -y --no-install-recommends opentracker
    bench/udp/run.py --ostrel build/default/ostrel --load build/default/bench/udp/udp_load \
        --server-cores 0 --load-cores 4-7

Each tracker runs with `taskset -c SERVER_CORES` on 127.0.0.1 at a free port: ostrel from a copy
of its binary in a scratch directory (vorn.cfg: port, bind = 127.0.0.1), opentracker as the
unprivileged user "otuser" (made when missing) with -P for its UDP port and a whitelist of the
load's torrents, which Debian's build needs. For each: udp_load --populate announces every peer
once, then udp_load measures for --seconds with its threads pinned to LOAD_CORES. The trackers
take turns. It prints announces/s, lost requests, error and bad replies for each.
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
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_load(args, port, populate):
    command = ["taskset", "-c", args.load_cores, args.load, "--port", str(port),
               "--threads", str(args.threads), "--peers", str(args.peers),
               "--torrents", str(args.torrents), "--numwant", str(args.numwant)]
    command += ["--populate"] if populate else ["--seconds", str(args.seconds)]
    result = subprocess.run(command, capture_output=True, text=True)
    return (result.stdout + result.stderr).strip()


def measure(name, start, args, root):
    port = free_port()
    process = start(port, root)
    try:
        time.sleep(1.5)
        print("%-12s populate: %s" % (name, run_load(args, port, True)))
        print("%-12s measure:  %s" % (name, run_load(args, port, False)))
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
    parser.add_argument("--threads", type=int, default=4)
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
