#!/usr/bin/python3
"""Cluster benchmark: three instances sharing their swarms through Redis against one instance.

Run as root from the checkout, after the release build and the default one (which builds the
load generator, bench/cluster/http_load.cpp):

    apt-get install -y --no-install-recommends redis-server
    bench/cluster/run.py --ostrel build/release/ostrel --cpus 9-14 --repeat 3

Cores are dealt out with taskset from --cpus (default: every CPU this process may use):
instance i gets --cores of its own (instance 0 the first ones), Redis the next CPU, and the load
generator every CPU after that. The load generator is the same in every run: http_load with
--threads threads dealt over the load CPUs, each keeping --connections connections in flight,
a new connection per announce (the announces of bench/http/announce.lua in "close" mode);
--load wrk runs three wrk processes with announce.lua instead, as this benchmark first did.
Runs, one after the other, repeated --repeat times:

1. single-off: one instance, clustering off, on instance 0's cores; all the load goes to it;
2. single-on: the same instance with clustering on (a Redis of the benchmark's own, no
   persistence);
3. three-off: three instances with clustering off, each on its own cores and loaded by a third
   of the generator's threads: what the generator and the cores give without any sharing, the
   bound of run 4;
4. three-on: three instances with clustering on, loaded as in run 3.

Before each run every one of the 100,000 peers announces once (started) to instance 0 (to every
instance in run 3), and the run starts once every instance has applied those announces, so each
instance holds the whole swarm. The figures: announces/s (summed over the instances), the
throughput of run 4 over run 1 (goal at least 2.5) and of run 2 over run 1 (goal at least 0.9),
how busy each instance's cores and the load generator's were, and the CPU time per announce
(user + system of the process, from /proc): publishing is run 2's cost per served announce
minus run 1's; applying is what run 4's instances spend beyond run 2's cost of what they served,
per announce applied. With --repeat, each figure is given as the range over the repeats.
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
ROOT = os.path.dirname(os.path.dirname(HERE))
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
    """The CPUs of a list such as "9-14" or "0,2,4-6", in ascending order."""
    cpus = set()
    for item in text.split(","):
        first, _, last = item.partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return sorted(cpus)


def cpu_text(cpus):
    return ",".join(str(c) for c in cpus)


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


def parse_result(line):
    fields = {k: v for k, v in (item.split("=") for item in line.split())}
    figures = {k: int(v) for k, v in fields.items() if k != "target"}
    figures["target"] = fields.get("target", "")
    figures["rps"] = figures["requests"] / (figures["duration_us"] / 1e6)
    return figures


def wrk_all(ports, load_cpus, args, log):
    """One wrk per port at once: (summed requests/s, each port's figures, the load's CPU s)."""
    child_cpu_seconds()
    processes = []
    for port in ports:
        command = ["taskset", "-c", cpu_text(load_cpus), "wrk", "-t%d" % args.threads,
                   "-c%d" % args.connections, "-d%ds" % args.duration, "--latency", "-s", LUA,
                   "http://127.0.0.1:%d" % port, "--", "close", str(SHAPE.torrents),
                   str(SHAPE.peers)]
        processes.append((command, subprocess.Popen(command, stdout=subprocess.PIPE,
                                                    stderr=subprocess.STDOUT, text=True)))
    figures = []
    load_cpu = 0.0
    for port, (command, process) in zip(ports, processes):
        output = process.communicate(timeout=args.duration + 120)[0]
        load_cpu += child_cpu_seconds()
        log.write("$ %s\n%s\n" % (" ".join(command), output))
        match = re.search(r"^RESULT (.*)$", output, re.M)
        if process.returncode != 0 or not match:
            raise RuntimeError("wrk failed:\n%s" % output)
        figures.append(parse_result(match.group(1)))
        figures[-1]["target"] = "127.0.0.1:%d" % port
    return sum(f["rps"] for f in figures), figures, load_cpu


_children_seen = [0.0]


def child_cpu_seconds():
    """CPU seconds of the children waited for since the last call."""
    usage = os.times()
    total = usage.children_user + usage.children_system
    spent, _children_seen[0] = total - _children_seen[0], total
    return spent


def http_load(ports, load_cpus, args, log, populate=False):
    """The generator against `ports`, its threads dealt over them in turn and pinned to the load
    CPUs in turn: (summed requests/s, each port's figures, the load's CPU seconds)."""
    command = ["taskset", "-c", cpu_text(load_cpus), args.http_load, "--cpus", cpu_text(load_cpus),
               "--torrents", str(SHAPE.torrents), "--peers", str(SHAPE.peers)]
    for port in ports:
        command += ["--target", "127.0.0.1:%d" % port]
    if populate:
        command += ["--threads", str(len(ports) * 4), "--connections", "8", "--populate"]
    else:
        command += ["--threads", str(args.threads), "--connections", str(args.connections),
                    "--seconds", str(args.duration)]
    child_cpu_seconds()
    result = subprocess.run(command, capture_output=True, text=True, timeout=args.duration + 120)
    load_cpu = child_cpu_seconds()
    log.write("$ %s\n%s%s\n" % (" ".join(command), result.stdout, result.stderr))
    lines = re.findall(r"^RESULT (.*)$", result.stdout, re.M)
    if result.returncode != 0 or not lines:
        raise RuntimeError("http_load failed:\n%s%s" % (result.stdout, result.stderr))
    figures = [parse_result(line) for line in lines if "target=all" not in line]
    return sum(f["rps"] for f in figures), figures, load_cpu


def populate(instances, load_cpus, args, log):
    """Every peer announces once, started, to each of `instances`; the refused count."""
    if args.load == "wrk":
        return sum(http_bench.warm_up(i.port, SHAPE, set(load_cpus), 4) for i in instances)
    # One generator per instance, at once: each instance gets every peer.
    refused = 0
    for i in instances:
        _, figures, _ = http_load([i.port], load_cpus, args, log, populate=True)
        refused += sum(f[k] for f in figures for k in ("failures", "status_errors",
                                                       "connect_errors", "read_errors",
                                                       "write_errors", "timeouts"))
        if figures[0]["requests"] != SHAPE.peers:
            refused += SHAPE.peers - figures[0]["requests"]
    return refused


def run(root, label, binary, instance_cpus, load_cpus, redis_cpu, args, log):
    """Starts the instances (clustered when the label ends in "-on"), warms up, loads."""
    scratch = os.path.join(root, label)
    os.makedirs(scratch)
    clustered = label.endswith("-on")
    redis = Redis(scratch, redis_cpu) if clustered else None
    instances = []
    try:
        for i, cpus in enumerate(instance_cpus):
            instances.append(Instance(scratch, "abc"[i], binary, cpu_text(cpus),
                                      redis.address if redis else None))
        started = time.monotonic()
        refused = populate(instances[:1] if clustered else instances, load_cpus, args, log)
        if refused:
            raise RuntimeError("%d warm-up announces refused" % refused)
        # Every instance holds the whole swarm before the load starts.
        if clustered:
            for other in instances[1:]:
                deadline = time.monotonic() + 120
                while metric(other.port, "ostrel_cluster_announces_applied_total") < SHAPE.peers:
                    if time.monotonic() > deadline:
                        raise RuntimeError("%s did not apply the warm-up" % other.name)
                    time.sleep(0.2)
        warm = time.monotonic() - started
        applied = "ostrel_cluster_announces_applied_total"
        before = [(cpu_seconds(i.process.pid), metric(i.port, applied) if clustered else 0)
                  for i in instances]
        redis_before = http_bench.cpu_seconds(redis.process.pid) if redis else 0.0
        ports = [i.port for i in instances]
        if args.load == "wrk":
            rps, figures, load_cpu = wrk_all(ports * (3 // len(ports)), load_cpus, args, log)
        else:
            rps, figures, load_cpu = http_load(ports, load_cpus, args, log)
        during = [cpu_seconds(i.process.pid) for i in instances]
        redis_cpu_used = (http_bench.cpu_seconds(redis.process.pid) - redis_before
                          if redis else 0.0)
        # What was published is applied within moments; wait for it before the CPU is read.
        time.sleep(2)
        after = [(cpu_seconds(i.process.pid), metric(i.port, applied) if clustered else 0)
                 for i in instances]
        served = [0] * len(instances)
        for f in figures:
            port = int(f["target"].rpartition(":")[2])
            served[ports.index(port)] += f["requests"]
        errors = sum(f[k] for f in figures for k in ("connect_errors", "read_errors",
                                                     "write_errors", "timeouts"))
        refused = sum(f["failures"] + f["status_errors"] for f in figures)
        seconds = max(f["duration_us"] for f in figures) / 1e6
        per = [{"served": served[n], "cpu": after[n][0][0] - before[n][0][0],
                "main": after[n][0][1] - before[n][0][1], "applied": after[n][1] - before[n][1],
                "busy": (during[n][0] - before[n][0][0]) / seconds / len(instance_cpus[n])}
               for n in range(len(instances))]
        return {"rps": rps, "per": per, "errors": errors, "refused": refused, "warm": warm,
                "load_busy": load_cpu / seconds / len(load_cpus),
                "redis_busy": redis_cpu_used / seconds,
                "p99_ms": max(f["p99_us"] for f in figures) / 1e3}
    finally:
        for i in instances:
            i.stop()
        if redis:
            redis.stop()


def figures_of(results):
    """The benchmark's figures of one round of the four runs."""
    off, on, three = results["single-off"], results["single-on"], results["three-on"]
    out = {"three/one": three["rps"] / off["rps"], "on/off": on["rps"] / off["rps"],
           "three-off/one": results["three-off"]["rps"] / off["rps"]}
    three_off = results["three-off"]

    def per_served(run, key):
        return (sum(p[key] for p in run["per"]) / max(sum(p["served"] for p in run["per"]), 1))

    for key in ("cpu", "main"):
        cost_off = off["per"][0][key] / max(off["per"][0]["served"], 1)
        cost_on = on["per"][0][key] / max(on["per"][0]["served"], 1)
        applying = [(p[key] - p["served"] * cost_on) / p["applied"] for p in three["per"]
                    if p["applied"] > 0]
        out["publish " + key] = 1e6 * (cost_on - cost_off)
        out["apply " + key] = 1e6 * sum(applying) / max(len(applying), 1)
        # At equal load: what three clustered instances spend per served announce beyond three
        # unclustered ones at about the same rate each (an instance that is not saturated
        # spends more per announce on waking up, which the figure above counts as applying).
        extra = per_served(three, key) - per_served(three_off, key)
        applied = sum(p["applied"] for p in three["per"])
        served = max(sum(p["served"] for p in three["per"]), 1)
        out["extra " + key] = 1e6 * extra
        out["apply-equal " + key] = 1e6 * (extra - (cost_on - cost_off)) * served / max(applied, 1)
    # Where the load cannot saturate three instances: the aggregate their CPU would allow over
    # one unclustered instance, were each saturated and its cost per served announce what it is
    # at the load measured (three times the unclustered cost over the clustered one).
    out["projected"] = 3 * per_served(three_off, "cpu") / max(per_served(three, "cpu"), 1e-12)
    return out


def span(values, form):
    low, high = min(values), max(values)
    return form % low if len(values) == 1 or form % low == form % high else "%s-%s" % (
        form % low, form % high)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ostrel", required=True, help="path of the built ostrel binary")
    parser.add_argument("--cpus", help="the CPUs to use, e.g. 9-14 (default: every one allowed)")
    parser.add_argument("--cores", type=int, help="cores of each instance (default: a fifth of "
                        "the CPUs beyond Redis's, at least 1)")
    parser.add_argument("--duration", type=int, default=10, help="seconds per run")
    parser.add_argument("--repeat", type=int, default=1, help="rounds of the four runs")
    parser.add_argument("--load", choices=("native", "wrk"), default="native",
                        help="the load generator: http_load (default) or three wrk processes")
    parser.add_argument("--http-load", default=os.path.join(ROOT, "build", "default", "bench",
                                                            "cluster", "http_load"),
                        help="path of the built http_load")
    parser.add_argument("--threads", type=int, help="http_load: threads in all (default: three "
                        "per load CPU); wrk: threads of each wrk (default 2)")
    parser.add_argument("--connections", type=int, help="connections in flight per http_load "
                        "thread (default 16), or of each wrk (default 32)")
    parser.add_argument("--keep", action="store_true", help="keep the scratch directory")
    args = parser.parse_args()
    tools = ["redis-server", "taskset"] + (["wrk"] if args.load == "wrk" else [])
    for tool in tools:
        if shutil.which(tool) is None:
            print("FAIL: %s is not installed" % tool)
            return 1
    if args.load == "native" and not os.access(args.http_load, os.X_OK):
        print("FAIL: %s is not built (cmake --build --preset default --target http_load)" %
              args.http_load)
        return 1
    cpus = cpu_list(args.cpus) if args.cpus else sorted(os.sched_getaffinity(0))
    k = args.cores or max(1, (len(cpus) - 1) // 5)
    if len(cpus) < 3 * k + 2:
        print("FAIL: %d CPUs: three instances of %d, Redis and the load need %d" % (
            len(cpus), k, 3 * k + 2))
        return 1
    instance_cpus = [cpus[i * k:(i + 1) * k] for i in range(3)]
    redis_cpu = cpus[3 * k]
    load_cpus = cpus[3 * k + 1:]
    if args.load == "wrk":
        args.threads = args.threads or 2
        args.connections = args.connections or 32
    else:
        args.threads = args.threads or 3 * len(load_cpus)
        args.connections = args.connections or 16
    root = tempfile.mkdtemp(prefix="ostrel-cluster-bench-")
    log_path = os.path.join(root, "load.log")
    rounds = []
    labels = ("single-off", "single-on", "three-off", "three-on")
    try:
        with open(log_path, "w") as log:
            for r in range(args.repeat):
                results = {}
                for label in labels:
                    cores = instance_cpus[:1] if label.startswith("single") else instance_cpus
                    results[label] = run(os.path.join(root, str(r)), label, args.ostrel, cores,
                                         load_cpus, redis_cpu, args, log)
                rounds.append(results)
                print_round(r, results, args)
    finally:
        if not args.keep:
            shutil.rmtree(root, ignore_errors=True)
        else:
            print("scratch kept in %s" % root)

    print()
    print("cluster benchmark: CPUs %s; each instance %d (%s), Redis CPU %d, load CPUs %s" % (
        cpu_text(cpus), k, " ".join(cpu_text(c) for c in instance_cpus), redis_cpu,
        cpu_text(load_cpus)))
    if args.load == "wrk":
        print("load: 3 wrk x -t%d -c%d, Connection: close" % (args.threads, args.connections))
    else:
        print("load: http_load, %d threads x %d connections, a new connection per announce" % (
            args.threads, args.connections))
    print("%d s per run, %d torrents, %d peers, %d round(s); ranges over the rounds" % (
        args.duration, SHAPE.torrents, SHAPE.peers, args.repeat))
    print("%-12s %14s %14s %16s %12s %12s" % ("run", "announces/s", "instance busy",
                                              "load busy", "redis busy", "p99 ms"))
    for label in labels:
        rs = [r[label] for r in rounds]
        print("%-12s %14s %14s %16s %12s %12s" % (
            label, span([r["rps"] for r in rs], "%.0f"),
            span([p["busy"] * 100 for r in rs for p in r["per"]], "%.0f%%"),
            span([r["load_busy"] * 100 for r in rs], "%.0f%%"),
            span([r["redis_busy"] * 100 for r in rs], "%.0f%%"),
            span([r["p99_ms"] for r in rs], "%.1f")))
    figs = [figures_of(r) for r in rounds]
    print("three instances / one instance:    %s x (goal >= 2.5)" % span(
        [f["three/one"] for f in figs], "%.2f"))
    print("  the bound without sharing (three-off / single-off): %s x" % span(
        [f["three-off/one"] for f in figs], "%.2f"))
    print("one instance, clustering on / off: %s %% (goal >= 90 %%)" % span(
        [100 * f["on/off"] for f in figs], "%.1f"))
    for key, what in (("cpu", "CPU"), ("main", "main-thread CPU")):
        print("%s per announce: publishing %s us, applying %s us (mean of the three)" % (
            what, span([f["publish " + key] for f in figs], "%.2f"),
            span([f["apply " + key] for f in figs], "%.2f")))
        print("  at equal load (three-on minus three-off): %s us per served announce, "
              "applying %s us per applied one" % (
                  span([f["extra " + key] for f in figs], "%.2f"),
                  span([f["apply-equal " + key] for f in figs], "%.2f")))
    print("three instances / one, projected from CPU where the load is the limit: %s x" % span(
        [f["projected"] for f in figs], "%.2f"))
    return 0


def print_round(r, results, args):
    f = figures_of(results)
    print("round %d: %s; three/one %.2f x, on/off %.1f %%, three-off/one %.2f x" % (
        r + 1, ", ".join("%s %.0f/s (%s errors)" % (label, res["rps"], "%d/%d" % (
            res["errors"], res["refused"])) for label, res in results.items()),
        f["three/one"], 100 * f["on/off"], f["three-off/one"]), flush=True)
    three = results["three-on"]
    for n, p in enumerate(three["per"]):
        print("  three-on instance %s: served %d, applied %d, CPU %.2f s (main thread %.2f s), "
              "busy %.0f%%" % ("abc"[n], p["served"], p["applied"], p["cpu"], p["main"],
                               100 * p["busy"]), flush=True)


if __name__ == "__main__":
    sys.exit(main())
