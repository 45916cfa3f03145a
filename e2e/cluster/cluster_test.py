#!/usr/bin/python3
"""Three ostrel instances share their swarms through a Redis started for the test.

redis-server runs on a free port of 127.0.0.1 in a temporary directory of its own, without
persistence. Each case starts its own Redis and three instances (A, B, C), all named in
cluster_redis:

  propagation  an announce at one instance is in the other two's scrape within a second, for
               each of the three, over HTTP and over UDP, and a completed event counts once in
               every instance's scrape
  swarm        aria2 seeds through A, libtorrent leeches through B; the copy is byte-identical
  redis-loss   under a steady announce load Redis is killed: every reply stays a tracker reply,
               each instance logs the loss once; announces made meanwhile reach the others
               once Redis is started again
  restart      under the same load C is stopped and started again: it catches up from the
               stream (announces made while it was down are in its scrape) and says so

    cluster_test.py --ostrel build/default/ostrel --case propagation

Needs Debian's redis-server; the swarm case also aria2, mktorrent and python3-libtorrent.
"""

import argparse
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from ostrel_e2e import (TRANSFER_TIMEOUT, Aria2, Clients, Failure, Libtorrent,  # noqa: E402
                        Ostrel, Payload, bdecode, check, free_port, info_hash_of, port_answers,
                        swarm_dirs, wait_for)

LOSS_LINE = "cluster error - no connection to redis"
BACK_LINE = "cluster - connected to redis"
STEP_LINE = "cluster - in step with the stream"


class Redis:
    """A redis-server of the test's own: no RDB snapshots, no append-only file."""

    def __init__(self, workdir):
        self.workdir = workdir
        self.port = free_port()
        self.process = None

    @property
    def address(self):
        return "127.0.0.1:%d" % self.port

    def start(self):
        os.makedirs(self.workdir, exist_ok=True)
        log = open(os.path.join(self.workdir, "redis.log"), "ab")
        self.process = subprocess.Popen(
            ["redis-server", "--port", str(self.port), "--bind", "127.0.0.1", "--save", "",
             "--appendonly", "no", "--dir", self.workdir, "--protected-mode", "no"],
            cwd=self.workdir, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        wait_for(lambda: port_answers(self.port), 10, "redis-server on port %d" % self.port)

    def kill(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    def cli(self, *arguments):
        return subprocess.run(["redis-cli", "-p", str(self.port)] + list(arguments),
                              capture_output=True, text=True, timeout=10).stdout


def announce(instance, info_hash, peer_id, port, left=0, event=None, timeout=5):
    query = {"info_hash": info_hash, "peer_id": peer_id, "port": port, "uploaded": 0,
             "downloaded": 0, "left": left}
    if event:
        query["event"] = event
    url = "http://127.0.0.1:%d/announce?%s" % (instance.port, urllib.parse.urlencode(query))
    with urllib.request.urlopen(url, timeout=timeout) as reply:
        return bdecode(reply.read())


def udp_announce(instance, info_hash, peer_id, port):
    """A UDP tracker announce (connect, then announce) to the instance's port; the interval."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(2)
        address = ("127.0.0.1", instance.port)
        s.sendto(struct.pack(">QII", 0x41727101980, 0, 1), address)
        action, _, connection = struct.unpack(">IIQ", s.recv(2048)[:16])
        if action != 0:
            raise Failure("UDP connect refused by the instance on %d" % instance.port)
        s.sendto(struct.pack(">QII20s20sQQQIIIiH", connection, 1, 2, info_hash, peer_id, 0, 0, 0,
                             2, 0, 0, -1, port), address)
        reply = s.recv(2048)
        action, _, interval = struct.unpack(">III", reply[:12])
        if action != 1:
            raise Failure("UDP announce refused: %r" % reply)
        return interval


def scrape(instance, info_hash=None):
    url = "http://127.0.0.1:%d/scrape" % instance.port
    if info_hash is not None:
        url += "?info_hash=" + urllib.parse.quote_from_bytes(info_hash)
    with urllib.request.urlopen(url, timeout=5) as reply:
        files = bdecode(reply.read()).get("files", {})
    return {key.encode("latin-1"): value for key, value in files.items()}


def peers_in(instance, info_hash):
    entry = scrape(instance, info_hash).get(info_hash)
    return 0 if entry is None else entry.get("complete", 0) + entry.get("incomplete", 0)


def torrent(name):
    return (name.encode() * 20)[:20]


def peer(name):
    return ("-CL0001-" + name.rjust(12, "0"))[:20].encode()


class Load:
    """Announces to every instance in turn until stopped; counts the replies that were no
    tracker reply (a refused connection, a time-out, a failure reason)."""

    def __init__(self, instances):
        self.instances = instances
        self.stopping = threading.Event()
        self.replies = 0
        self.faults = []
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        n = 0
        while not self.stopping.is_set():
            instance = self.instances[n % len(self.instances)]
            try:
                reply = announce(instance, torrent("load"), peer("load%d" % (n % 500)),
                                 7000 + n % 500, left=n % 2, timeout=2)
                if "failure reason" in reply or "peers" not in reply:
                    self.faults.append("instance on %d answered %r" % (instance.port, reply))
                self.replies += 1
            except OSError as error:
                self.faults.append("instance on %d: %s" % (instance.port, error))
            n += 1
            time.sleep(0.005)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self.thread.join()


class Cluster:
    def __init__(self, root, binary, names="ABC", extra=None):
        self.redis = Redis(os.path.join(root, "redis"))
        self.redis.start()
        self.instances = {}
        try:
            for name in names:
                workdir = os.path.join(root, name)
                os.makedirs(workdir)
                settings = {"cluster_redis": self.redis.address, "cluster_instance": name,
                            "announce_interval": 60}
                settings.update(extra or {})
                self.instances[name] = Ostrel(workdir, binary, settings)
            for instance in self.instances.values():
                instance.start()
            for name, instance in self.instances.items():
                wait_for(lambda: STEP_LINE in instance.console(), 30, "%s to be in step" % name)
        except Failure as failure:
            # The caller has no cluster to stop yet: end what was started here, and say why.
            consoles = self.consoles()
            self.kill()
            raise Failure("%s\n%s" % (failure, consoles))
        except BaseException:
            # Any other way out (a binary that is not there, an interrupt) ends them and
            # Redis too.
            self.kill()
            raise

    def __getitem__(self, name):
        return self.instances[name]

    def stop(self):
        for instance in self.instances.values():
            instance.stop()

    def kill(self):
        for instance in self.instances.values():
            instance.kill()
        self.redis.kill()

    def consoles(self):
        return "".join("--- %s console\n%s\n" % (name, instance.console())
                       for name, instance in self.instances.items())


def case_propagation(cluster):
    names = "ABC"
    for i, source in enumerate(names):
        info_hash = torrent("prop" + source)
        started = time.monotonic()
        announce(cluster[source], info_hash, peer("p" + source), 6881 + i, event="started")
        for other in names:
            if other == source:
                continue
            wait_for(lambda: peers_in(cluster[other], info_hash) == 1, 1.0,
                     "%s's announce in %s's scrape" % (source, other), interval=0.02)
        check(True, "an announce at %s is in the others' scrape after %.3f s"
              % (source, time.monotonic() - started))
    # Over UDP: the instance publishes what it accepts whichever way it came.
    info_hash = torrent("udp")
    udp_announce(cluster["A"], info_hash, peer("u1"), 7001)
    for other in "BC":
        wait_for(lambda: peers_in(cluster[other], info_hash) == 1, 1.0,
                 "A's UDP announce in %s's scrape" % other, interval=0.02)
    check(True, "a UDP announce at A is in the others' scrape")
    info_hash = torrent("done")
    announce(cluster["A"], info_hash, peer("d1"), 6990, event="completed")
    announce(cluster["B"], info_hash, peer("d2"), 6991, event="completed")

    def counted(name):
        entry = scrape(cluster[name], info_hash).get(info_hash, {})
        return entry.get("downloaded") == 2

    for name in names:
        wait_for(lambda: counted(name), 5, "two completions counted at %s" % name)
    time.sleep(1.5)  # a read-back of the cluster's count must not count them again
    check(all(counted(name) for name in names),
          "two completions at two instances count 2 at every instance")


def case_swarm(cluster, root):
    payload = Payload(root, "cluster.bin", {"": 3 * 1024 * 1024 + 4321})
    torrents = {}
    for name in "AB":
        torrents[name] = os.path.join(root, "via-%s.torrent" % name)
        payload.make_torrent("http://127.0.0.1:%d/announce" % cluster[name].port, torrents[name])
    info_hash = info_hash_of(torrents["A"])
    check(info_hash == info_hash_of(torrents["B"]), "both torrent files name one info hash")
    seed_dir, leech_dir = swarm_dirs(payload, root)
    with Clients() as clients:
        seeder = clients.add(Aria2(root, torrents["A"], seed_dir, seeding=True))

        def seeder_known_at_b():
            if seeder.exited():
                raise Failure("aria2 seeder exited with status %d" % seeder.process.returncode)
            entry = scrape(cluster["B"], info_hash).get(info_hash, {})
            return entry.get("complete", 0) >= 1

        wait_for(seeder_known_at_b, 30, "B to count the seeder that announced to A", 0.1)
        check(True, "the seeder announced to A is a seeder in B's scrape")
        leecher = clients.add(Libtorrent(torrents["B"], leech_dir))
        wait_for(leecher.seeding, TRANSFER_TIMEOUT, "libtorrent (through B) to complete")
        leecher.stop()
        payload.check_copy(leech_dir)
        check(True, "libtorrent through B got a byte-identical copy from aria2 through A")


def case_redis_loss(cluster):
    names = "ABC"
    with Load(list(cluster.instances.values())) as load:
        wait_for(lambda: load.replies > 100, 20, "the load to get going")
        cluster.redis.kill()
        for name in names:
            wait_for(lambda: LOSS_LINE in cluster[name].console(), 30,
                     "%s to log the loss of Redis" % name)
        # Announces made while Redis is away: each instance gets one torrent of its own.
        for i, name in enumerate(names):
            announce(cluster[name], torrent("away" + name), peer("away" + name), 8100 + i)
        replies_before = load.replies
        time.sleep(3)  # the reconnection attempts back off meanwhile
        check(load.replies > replies_before + 50, "every instance answers while Redis is away")
        cluster.redis.start()
        for name in names:
            wait_for(lambda: cluster[name].console().count(BACK_LINE) >= 2, 20,
                     "%s to be connected again" % name)
        for name in names:
            for other in names:
                if other != name:
                    wait_for(lambda: peers_in(cluster[other], torrent("away" + name)) == 1, 10,
                             "%s's announce made while Redis was away to reach %s" % (name, other))
        check(True, "announces made while Redis was away reached the other instances")
        time.sleep(1)
    check(not load.faults, "no announce went unanswered: %s" % load.faults[:5])
    for name in names:
        count = cluster[name].console().count(LOSS_LINE)
        check(count == 1, "%s logged the loss of Redis once (%d)" % (name, count))
        # In step at the start and again after the reconnection, never more under load.
        count = cluster[name].console().count(STEP_LINE)
        check(count == 2, "%s said it was in step twice (%d)" % (name, count))


def case_restart(cluster):
    with Load([cluster["A"], cluster["B"]]) as load:
        wait_for(lambda: load.replies > 50, 20, "the load to get going")
        announce(cluster["C"], torrent("fromC"), peer("fromC"), 8200)
        wait_for(lambda: peers_in(cluster["A"], torrent("fromC")) == 1, 2, "C's announce at A")
        cluster["C"].stop()
        announce(cluster["A"], torrent("whileC"), peer("whileA"), 8201)
        announce(cluster["B"], torrent("whileC"), peer("whileB"), 8202, left=5)
        cluster["C"].start()  # a new console
        wait_for(lambda: STEP_LINE in cluster["C"].console(), 30, "C to catch up after its restart")
        check(peers_in(cluster["C"], torrent("whileC")) == 2,
              "C knows the peers announced at A and B while it was down")
        check(peers_in(cluster["C"], torrent("load")) > 0, "C knows the swarm under load")
        check(peers_in(cluster["C"], torrent("fromC")) == 1,
              "C knows the peer it had before its restart")
    check(not load.faults, "no announce went unanswered: %s" % load.faults[:5])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ostrel", required=True, help="path of the built ostrel binary")
    parser.add_argument("--case", required=True,
                        choices=["propagation", "swarm", "redis-loss", "restart"])
    parser.add_argument("--keep", action="store_true", help="keep the scratch directory")
    args = parser.parse_args()
    if shutil.which("redis-server") is None:
        print("FAIL: redis-server is not installed (apt-get install redis-server)")
        return 1

    root = tempfile.mkdtemp(prefix="ostrel-cluster-")
    cluster = None
    failed = False
    try:
        cluster = Cluster(os.path.join(root, "cluster"), args.ostrel)
        if args.case == "propagation":
            case_propagation(cluster)
        elif args.case == "swarm":
            case_swarm(cluster, os.path.join(root, "swarm"))
        elif args.case == "redis-loss":
            case_redis_loss(cluster)
        else:
            case_restart(cluster)
        cluster.stop()
    except Failure as failure:
        failed = True
        print("FAIL %s" % failure)
        if cluster is not None:
            print(cluster.consoles())
    finally:
        if cluster is not None:
            cluster.kill()
        if args.keep:
            print("scratch directory kept: %s" % root)
        else:
            shutil.rmtree(root, ignore_errors=True)
    print("FAILED" if failed else "passed")
    return 1 if failed else 0


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    sys.exit(main())
