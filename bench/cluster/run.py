#!/usr/bin/python3
"""Cluster benchmark: three instances sharing their swarms through Redis against one instance.

Run as root from the checkout, after a build:

    apt-get install -y --no-install-recommends wrk redis-server
    bench/cluster/run.py --ostrel build/release/ostrel

Cores are dealt out with taskset: instance i gets --cores cores of its own (instance 0 the first
ones), Redis the next core, and the load generator every core after that. The load generator is
the same in every run: three wrk processes with announce.lua of bench/http in "close" mode, so
every announce has a connection of its own, each with --threads threads and --connections
connections. Runs, one after the other:

1. one instance, clustering off, on instance 0's cores; all three wrk processes load it;
2. the same instance with clustering on (a Redis of the benchmark's own, no persistence);
3. three instances with clustering on, each on its own cores; wrk process i loads instance i.

Before each run every one of the 100,000 peers of announce.lua announces once (started) to
instance 0, and the run starts once every instance has applied those announces, so each
instance holds the whole swarm. The figures: requests/s (summed over the wrk processes), the
throughput of run 3 over run 1 (goal at least 2.5) and of run 2 over run 1 (goal at least 0.9),
and the CPU time per announce (user + system of the process, from /proc): publishing is run 2's
cost per served announce minus run 1's; applying is what run 3's instances spend beyond run 2's
cost of what they served, per announce applied.
"""

import argparse
import importlib.util
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location("http_bench",
                                               os.path.join(HERE, "..", "http", "run.py"))
http_bench = importlib.util.module_from_spec(_spec)
sys.modules["http_bench"] = http_bench  # the warm-up's worker processes find it by name
_spec.loader.exec_module(http_bench)

SHAPE = http_bench.SHAPES["announce"]
LUA = os.path.join(http_bench.HERE, "announce.lua")


def cpu_seconds(pid):
    """CPU time so far of the whole process and of its main thread."""
    return http_bench.cpu_seconds(pid), http_bench.cpu_seconds(pid, pid)


def cpu_list(text):
    first, _, last = text.partition("-")
    return set(range(int(first), int(last or first) + 1))


def metric(port, name):
    with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=5) as reply:
        text = reply.read().decode()
    match = re.search(r"^%s (\S+)$" % re.escape(name), text, re.M)
    return float(match.group(1)) if match else 0.0


class Instance:
    def __init__(self, root, name, binary, cores, redis=None):
        self.name = name
        self.workdir = os.path.join(root, name)
        os.makedirs(self.workdir)
        self.port = http_bench.free_port()
        copy = os.path.join(self.workdir, "ostrel")
        shutil.copy2(binary, copy)
        lines = ["port = %d" % self.port, "bind = 127.0.0.1", "vorn_max_conns = 1024",
                 "vorn_debug = 0", "metrics_path = /metrics", "announce_interval = 300"]
        if redis:
            lines += ["cluster_redis = %s" % redis, "cluster_instance = %s" % name]
        with open(os.path.join(self.workdir, "vorn.cfg"), "w") as cfg:
            cfg.write("\r\n".join(lines) + "\r\n")
        self.console = os.path.join(self.workdir, "console.txt")
        self.process = subprocess.Popen(["taskset", "-c", cores, copy], cwd="/",
                                        stdin=subprocess.DEVNULL, stdout=open(self.console, "wb"),
                                        stderr=subprocess.STDOUT)
        if not http_bench.wait_listening(self.process, self.port):
            raise RuntimeError("%s did not start:\n%s" % (name, open(self.console).read()))

    def stop(self):
        self.process.send_signal(signal.SIGINT)
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


class Redis:
    def __init__(self, root, core):
        self.workdir = os.path.join(root, "redis")
        os.makedirs(self.workdir)
        self.port = http_bench.free_port()
        self.process = subprocess.Popen(
            ["taskset", "-c", str(core), "redis-server", "--port", str(self.port), "--bind",
             "127.0.0.1", "--save", "", "--appendonly", "no", "--dir", self.workdir],
            stdin=subprocess.DEVNULL, stdout=open(os.path.join(self.workdir, "log"), "wb"),
            stderr=subprocess.STDOUT)
        if not http_bench.wait_listening(self.process, self.port):
            raise RuntimeError("redis-server did not start")

    @property
    def address(self):
        return "127.0.0.1:%d" % self.port

    def stop(self):
        self.process.terminate()
        self.process.wait()


def wrk_all(ports, cores, args, log):
    """Runs one wrk per port at once; returns the summed requests/s and every wrk's figures."""
    processes = []
    for port in ports:
        command = ["taskset", "-c", cores, "wrk", "-t%d" % args.threads,
                   "-c%d" % args.connections, "-d%ds" % args.duration, "--latency", "-s", LUA,
                   "http://127.0.0.1:%d" % port, "--", "close", str(SHAPE.torrents),
                   str(SHAPE.peers)]
        processes.append((command, subprocess.Popen(command, stdout=subprocess.PIPE,
                                                    stderr=subprocess.STDOUT, text=True)))
    figures = []
    for command, process in processes:
        output = process.communicate(timeout=args.duration + 120)[0]
        log.write("$ %s\n%s\n" % (" ".join(command), output))
        match = re.search(r"^RESULT (.*)$", output, re.M)
        if process.returncode != 0 or not match:
            raise RuntimeError("wrk failed:\n%s" % output)
        fields = {k: int(v) for k, v in (item.split("=") for item in match.group(1).split())}
        fields["rps"] = fields["requests"] / (fields["duration_us"] / 1e6)
        figures.append(fields)
    return sum(f["rps"] for f in figures), figures


def run(root, label, binary, instance_cores, load_cores, ports_for_load, redis_core, args, log):
    """Starts the instances (clustered when more than one or when asked), warms up, loads."""
    scratch = os.path.join(root, label)
    os.makedirs(scratch)
    redis = Redis(scratch, redis_core) if label != "single-off" else None
    instances = []
    try:
        for i, cores in enumerate(instance_cores):
            instances.append(Instance(scratch, "abc"[i], binary, cores,
                                      redis.address if redis else None))
        started = time.monotonic()
        refused = http_bench.warm_up(instances[0].port, SHAPE, cpu_list(load_cores), 4)
        if refused:
            raise RuntimeError("%d warm-up announces refused" % refused)
        # Every instance holds the whole swarm before the load starts.
        for other in instances[1:]:
            deadline = time.monotonic() + 120
            while metric(other.port, "ostrel_cluster_announces_applied_total") < SHAPE.peers:
                if time.monotonic() > deadline:
                    raise RuntimeError("%s did not apply the warm-up" % other.name)
                time.sleep(0.2)
        warm = time.monotonic() - started
        before = [(cpu_seconds(i.process.pid),
                   metric(i.port, "ostrel_cluster_announces_applied_total")) for i in instances]
        ports = [instances[p].port for p in ports_for_load]
        rps, figures = wrk_all(ports, load_cores, args, log)
        # What was published is applied within moments; wait for it before the CPU is read.
        time.sleep(2)
        after = [(cpu_seconds(i.process.pid),
                  metric(i.port, "ostrel_cluster_announces_applied_total")) for i in instances]
        served = [0] * len(instances)
        for port, f in zip(ports, figures):
            served[[i.port for i in instances].index(port)] += f["requests"]
        errors = sum(f[k] for f in figures for k in ("connect_errors", "read_errors",
                                                     "write_errors", "timeouts"))
        refused = sum(f["failures"] + f["status_errors"] for f in figures)
        per = [{"served": served[n], "cpu": after[n][0][0] - before[n][0][0],
                "main": after[n][0][1] - before[n][0][1], "applied": after[n][1] - before[n][1]}
               for n in range(len(instances))]
        return {"rps": rps, "per": per, "errors": errors, "refused": refused, "warm": warm}
    finally:
        for i in instances:
            i.stop()
        if redis:
            redis.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ostrel", required=True, help="path of the built ostrel binary")
    parser.add_argument("--cores", type=int, default=2, help="cores of each instance")
    parser.add_argument("--duration", type=int, default=10, help="seconds per run")
    parser.add_argument("--threads", type=int, default=2, help="threads of each wrk")
    parser.add_argument("--connections", type=int, default=32, help="connections of each wrk")
    parser.add_argument("--keep", action="store_true", help="keep the scratch directory")
    args = parser.parse_args()
    for tool in ("wrk", "redis-server", "taskset"):
        if shutil.which(tool) is None:
            print("FAIL: %s is not installed" % tool)
            return 1
    total = os.cpu_count()
    k = args.cores
    if total < 3 * k + 2:
        print("FAIL: %d cores: three instances of %d, Redis and the load need %d" % (
            total, k, 3 * k + 2))
        return 1
    instance_cores = ["%d-%d" % (i * k, i * k + k - 1) for i in range(3)]
    redis_core = 3 * k
    load_cores = "%d-%d" % (3 * k + 1, total - 1)
    root = tempfile.mkdtemp(prefix="ostrel-cluster-bench-")
    log_path = os.path.join(root, "wrk.log")
    results = {}
    try:
        with open(log_path, "w") as log:
            results["single-off"] = run(root, "single-off", args.ostrel, instance_cores[:1],
                                        load_cores, [0, 0, 0], redis_core, args, log)
            results["single-on"] = run(root, "single-on", args.ostrel, instance_cores[:1],
                                       load_cores, [0, 0, 0], redis_core, args, log)
            results["three-on"] = run(root, "three-on", args.ostrel, instance_cores, load_cores,
                                      [0, 1, 2], redis_core, args, log)
    finally:
        if not args.keep:
            shutil.rmtree(root, ignore_errors=True)

    print()
    print("cluster benchmark: %d cores; each instance %d (%s), Redis core %d, wrk cores %s" % (
        total, k, " ".join(instance_cores), redis_core, load_cores))
    print("load: 3 wrk x -t%d -c%d, Connection: close, %d s per run, %d torrents, %d peers" % (
        args.threads, args.connections, args.duration, SHAPE.torrents, SHAPE.peers))
    print("%-12s %12s %10s %18s %18s" % ("run", "announces/s", "errors", "CPU us/served",
                                         "main us/served"))
    for label, r in results.items():
        served = max(sum(p["served"] for p in r["per"]), 1)
        cpu = sum(p["cpu"] for p in r["per"])
        main_cpu = sum(p["main"] for p in r["per"])
        print("%-12s %12.0f %10s %18.1f %18.1f" % (
            label, r["rps"], "%d/%d" % (r["errors"], r["refused"]), 1e6 * cpu / served,
            1e6 * main_cpu / served))
    off, on, three = results["single-off"], results["single-on"], results["three-on"]
    print("three instances / one instance:    %.2f x (goal >= 2.5)" % (three["rps"] / off["rps"]))
    print("one instance, clustering on / off: %.1f %% (goal >= 90 %%)" % (
        100 * on["rps"] / off["rps"]))
    for key, what in (("cpu", "CPU"), ("main", "main-thread CPU")):
        cost_off = off["per"][0][key] / off["per"][0]["served"]
        cost_on = on["per"][0][key] / on["per"][0]["served"]
        applying = [(p[key] - p["served"] * cost_on) / p["applied"] for p in three["per"]
                    if p["applied"] > 0]
        print("%s per announce: publishing %.2f us, applying %.2f us (mean of the three)" % (
            what, 1e6 * (cost_on - cost_off), 1e6 * sum(applying) / max(len(applying), 1)))
    for n, p in enumerate(three["per"]):
        print("  instance %s: served %d, applied %d, CPU %.2f s (main thread %.2f s)" % (
            "abc"[n], p["served"], p["applied"], p["cpu"], p["main"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
