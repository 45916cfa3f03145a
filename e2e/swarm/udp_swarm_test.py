#!/usr/bin/python3
"""Real BitTorrent clients meet through the tracker's UDP side and move a payload between them.

The torrents announce to udp://127.0.0.1:PORT/announce only, so every client learns of the
others through UDP announces (BEP 15). Pairs, each a seeder and a leecher of a different
client: aria2 to libtorrent, libtorrent to transmission (Debian's transmission-cli) and
transmission to aria2; DHT, peer exchange, local peer discovery and port mapping are off in
each, and the leecher's copy must be byte-identical to the original. The tracker's UDP counts
are checked with a scrape over UDP as well, and at the end it must stop on SIGINT with status 0.

    udp_swarm_test.py --ostrel build/default/ostrel [--pair aria2-to-libtorrent]

Needs Debian's aria2, mktorrent, transmission-cli and python3-libtorrent (for /usr/bin/python3).
"""

import argparse
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from ostrel_e2e import (START_TIMEOUT, TRANSFER_TIMEOUT, Aria2, Clients,  # noqa: E402
                        Failure, Libtorrent, Ostrel, Results, clean_up, free_port, info_hash_of,
                        log_tail, make_payloads, stop_process, swarm_dirs, wait_for)

PAIRS = ["aria2-to-libtorrent", "libtorrent-to-aria2", "transmission-to-aria2",
         "aria2-to-transmission"]


class Transmission:
    """transmission-cli with a configuration directory of its own; a finish script marks the
    completed download."""

    def __init__(self, workdir, torrent, directory, seeding):
        role = "seed" if seeding else "leech"
        self.port = free_port()
        self.config = os.path.join(workdir, "transmission-" + role)
        os.makedirs(self.config)
        with open(os.path.join(self.config, "settings.json"), "w") as f:
            json.dump({
                "dht-enabled": False, "lpd-enabled": False, "pex-enabled": False,
                "utp-enabled": False, "port-forwarding-enabled": False,
                "peer-port": self.port, "peer-port-random-on-start": False,
                "bind-address-ipv4": "127.0.0.1", "encryption": 1,
                "ratio-limit-enabled": False, "download-dir": directory,
                "message-level": 3,
            }, f)
        self.marker = os.path.join(workdir, "transmission-%s.done" % role)
        script = os.path.join(workdir, "transmission-%s-done.sh" % role)
        with open(script, "w") as f:
            f.write("#!/bin/sh\ntouch '%s'\n" % self.marker)
        os.chmod(script, 0o755)
        self.log = os.path.join(workdir, "transmission-%s.log" % role)
        arguments = ["transmission-cli", "-g", self.config, "-w", directory, "-p",
                     str(self.port), "-M", "-f", script]
        if seeding:
            arguments.append("-v")  # verify the data in place, then seed it
        arguments.append(torrent)
        self.process = subprocess.Popen(arguments, stdin=subprocess.DEVNULL,
                                        stdout=open(self.log, "wb"), stderr=subprocess.STDOUT)

    def complete(self):
        if self.process.poll() is not None:
            raise Failure("transmission-cli exited with status %d" % self.process.returncode)
        return os.path.exists(self.marker)

    def stop(self):
        stop_process(self.process)

    def diagnostics(self):
        return log_tail(self.log)


def udp_scrape(port, info_hash):
    """(seeders, completed, leechers) of one torrent, by the UDP protocol's connect and scrape."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(2)
        s.sendto(struct.pack(">QII", 0x41727101980, 0, 1), ("127.0.0.1", port))
        action, transaction, connection = struct.unpack(">IIQ", s.recv(2048))
        if (action, transaction) != (0, 1):
            raise Failure("UDP connect got action %d, transaction %d" % (action, transaction))
        s.sendto(struct.pack(">QII", connection, 2, 2) + info_hash, ("127.0.0.1", port))
        reply = s.recv(2048)
        if len(reply) != 20 or struct.unpack(">II", reply[:8]) != (2, 2):
            raise Failure("UDP scrape got %r" % reply)
        return struct.unpack(">III", reply[8:])


def start_client(kind, workdir, torrent, directory, seeding):
    if kind == "aria2":
        return Aria2(workdir, torrent, directory, seeding, udp=True)
    if kind == "libtorrent":
        return Libtorrent(torrent, directory)
    return Transmission(workdir, torrent, directory, seeding)


def run_pair(tracker, payload, torrent, workdir, pair):
    seed_kind, leech_kind = pair.split("-to-")
    seed_dir, leech_dir = swarm_dirs(payload, workdir)
    info_hash = info_hash_of(torrent)
    with Clients(errors=(Failure, OSError)) as clients:
        seeder = clients.add(start_client(seed_kind, workdir, torrent, seed_dir, True))

        def seeder_known():
            if isinstance(seeder, Aria2) and seeder.exited():
                raise Failure("aria2 seeder exited with status %d" % seeder.process.returncode)
            if isinstance(seeder, Libtorrent):
                seeder.seeding()
            if isinstance(seeder, Transmission):
                seeder.complete()
            return udp_scrape(tracker.port, info_hash)[0] >= 1

        wait_for(seeder_known, START_TIMEOUT * 3, "the tracker to count the seeder", 0.2)
        leecher = clients.add(start_client(leech_kind, workdir, torrent, leech_dir, False))
        if isinstance(leecher, Libtorrent):
            wait_for(leecher.seeding, TRANSFER_TIMEOUT, "libtorrent to complete the download")
        elif isinstance(leecher, Aria2):
            wait_for(leecher.exited, TRANSFER_TIMEOUT, "aria2 to complete the download", 0.1)
            if leecher.process.returncode != 0:
                raise Failure("aria2 leecher exited with status %d" % leecher.process.returncode)
        else:
            wait_for(leecher.complete, TRANSFER_TIMEOUT, "transmission to complete the download",
                     0.1)
        leecher.stop()
        payload.check_copy(leech_dir)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ostrel", required=True, help="path of the built ostrel binary")
    parser.add_argument("--pair", default="all", choices=PAIRS + ["all"])
    # libtorrent keeps the connection ids of UDP trackers in one cache for every session of a
    # process, and an id is valid only for the address and port it was issued to: a second
    # session in this process would announce with the first one's id and get no answer. Each
    # case with libtorrent therefore runs in a process of its own.
    parser.add_argument("--payload", default="all", choices=["single.bin", "multi", "all"])
    parser.add_argument("--keep", action="store_true", help="keep the scratch directory")
    args = parser.parse_args()

    for tool in ("aria2c", "mktorrent", "transmission-cli"):
        if shutil.which(tool) is None:
            print("FAIL: %s is not installed (tools/test-all.sh installs it)" % tool)
            return 1
    pairs = PAIRS if args.pair == "all" else [args.pair]
    root = tempfile.mkdtemp(prefix="ostrel-udp-swarm-")
    tracker_dir = os.path.join(root, "tracker")
    os.makedirs(tracker_dir)
    tracker = Ostrel(tracker_dir, args.ostrel)
    results = Results()
    try:
        payloads = make_payloads(root)
        tracker.start()
        announce = "udp://127.0.0.1:%d/announce" % tracker.port
        for pair in pairs:
            for payload in payloads:
                if args.payload not in ("all", payload.name):
                    continue
                case = "%s %s over UDP" % (pair, payload.name)
                workdir = os.path.join(root, "%s-%s" % (pair, payload.name))
                os.makedirs(workdir)
                # A torrent of its own for each case, so that no swarm meets an earlier one.
                torrent = os.path.join(workdir, payload.name + ".torrent")
                payload.make_torrent(announce, torrent, comment=case)
                results.run(case, run_pair, tracker, payload, torrent, workdir, pair)
        results.stop(tracker)
    except Failure as failure:
        results.fail(failure)
    finally:
        clean_up(tracker, root, args.keep, results.failed)
    return results.status()


if __name__ == "__main__":
    sys.exit(main())
