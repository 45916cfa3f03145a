#!/usr/bin/python3
"""Two real BitTorrent clients meet through the tracker and move a payload between them.

aria2 and libtorrent run on 127.0.0.1 with DHT, peer exchange, local peer discovery and
UPnP/NAT-PMP off, so the tracker is the only way the leecher can learn of the seeder. For each
payload (one 4 MiB file; a directory of several files whose pieces cross file boundaries) the
seeder starts first, the script waits until a scrape counts it as a seeder, then the leecher
starts; once the leecher is complete its copy must be byte-identical to the original. At the
end the tracker gets SIGINT and must exit with status 0.

    swarm_test.py --ostrel build/default/ostrel --direction aria2-to-libtorrent

--direction: aria2-to-libtorrent, libtorrent-to-aria2 or both (the default).
--opentracker runs the same swarms through Debian's opentracker instead (run as an
unprivileged user), which checks the client side independently of this tracker.

Needs Debian's aria2, mktorrent and python3-libtorrent (for /usr/bin/python3).
"""

import argparse
import os
import pwd
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from ostrel_e2e import (START_TIMEOUT, STOP_TIMEOUT, TRANSFER_TIMEOUT, Aria2,  # noqa: E402
                        Clients, Failure, Libtorrent, Ostrel, Results, Tracker, clean_up,
                        info_hash_of, make_payloads, swarm_dirs, wait_for)


class Opentracker(Tracker):
    name = "opentracker"
    user = "otuser"

    def __init__(self, workdir):
        super().__init__(workdir)
        self.whitelist = os.path.join(workdir, "whitelist.txt")
        open(self.whitelist, "w").close()
        try:
            pwd.getpwnam(self.user)
        except KeyError:
            subprocess.run(["useradd", "-r", "-s", "/usr/sbin/nologin", self.user], check=True)
        # The unprivileged user must reach its whitelist.
        os.chmod(os.path.dirname(workdir), 0o755)
        os.chmod(workdir, 0o755)

    def allow(self, info_hashes):
        # As Debian builds it, opentracker answers only hashes on its whitelist, read at start.
        with open(self.whitelist, "w") as f:
            for h in info_hashes:
                f.write(h.hex() + "\n")
        os.chmod(self.whitelist, 0o644)

    def start(self):
        self._start(["setpriv", "--reuid=" + self.user, "--regid=" + self.user, "--clear-groups",
                     "opentracker", "-i", "127.0.0.1", "-p", str(self.port), "-P",
                     str(self.port), "-w", self.whitelist], self.workdir)

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.kill()


def run_swarm(tracker, payload, torrent, workdir, direction):
    seed_dir, leech_dir = swarm_dirs(payload, workdir)
    info_hash = info_hash_of(torrent)
    with Clients() as clients:
        if direction == "aria2-to-libtorrent":
            seeder = clients.add(Aria2(workdir, torrent, seed_dir, seeding=True))
        else:
            seeder = clients.add(Libtorrent(torrent, seed_dir))

        def seeder_known():
            if isinstance(seeder, Aria2) and seeder.exited():
                raise Failure("aria2 seeder exited with status %d" % seeder.process.returncode)
            if isinstance(seeder, Libtorrent):
                seeder.seeding()
            return tracker.seeders(info_hash) >= 1

        wait_for(seeder_known, START_TIMEOUT, "the tracker to count the seeder", 0.1)

        if direction == "aria2-to-libtorrent":
            leecher = clients.add(Libtorrent(torrent, leech_dir))
            wait_for(leecher.seeding, TRANSFER_TIMEOUT, "libtorrent to complete the download")
        else:
            leecher = clients.add(Aria2(workdir, torrent, leech_dir, seeding=False))
            wait_for(leecher.exited, TRANSFER_TIMEOUT, "aria2 to complete the download", 0.1)
            if leecher.process.returncode != 0:
                raise Failure("aria2 leecher exited with status %d" % leecher.process.returncode)
        leecher.stop()
        payload.check_copy(leech_dir)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    target = parser.add_mutually_exclusive_group(required=True)
    target.add_argument("--ostrel", help="path of the built ostrel binary")
    target.add_argument("--opentracker", action="store_true",
                        help="run the swarms through Debian's opentracker instead")
    parser.add_argument("--direction", default="both",
                        choices=["aria2-to-libtorrent", "libtorrent-to-aria2", "both"])
    parser.add_argument("--keep", action="store_true", help="keep the scratch directory")
    parser.add_argument("--allowed", action="store_true",
                        help="serve only the swarms' torrents, from an allowed directory")
    args = parser.parse_args()

    for tool in ("aria2c", "mktorrent"):
        if shutil.which(tool) is None:
            print("FAIL: %s is not installed (apt-get install aria2 mktorrent)" % tool)
            return 1
    try:
        import libtorrent  # noqa: F401
    except ImportError:
        print("FAIL: %s cannot import libtorrent (apt-get install python3-libtorrent)"
              % sys.executable)
        return 1

    directions = (["aria2-to-libtorrent", "libtorrent-to-aria2"] if args.direction == "both"
                  else [args.direction])
    root = tempfile.mkdtemp(prefix="ostrel-swarm-")
    tracker_dir = os.path.join(root, "tracker")
    os.makedirs(tracker_dir)
    if args.opentracker:
        tracker = Opentracker(tracker_dir)
    else:
        settings = ({"allowed_dir": os.path.join(tracker_dir, "torrents")} if args.allowed
                    else {})
        tracker = Ostrel(tracker_dir, args.ostrel, settings)
    results = Results()
    try:
        payloads = make_payloads(root)
        torrents = {}
        for payload in payloads:
            torrents[payload.name] = os.path.join(root, payload.name + ".torrent")
            payload.make_torrent(tracker.announce_url, torrents[payload.name])
        if isinstance(tracker, Opentracker):
            tracker.allow(info_hash_of(t) for t in torrents.values())
        elif args.allowed:
            os.makedirs(tracker.allowed_dir)
            for path in torrents.values():
                shutil.copy2(path, tracker.allowed_dir)
        tracker.start()
        for direction in directions:
            for payload in payloads:
                workdir = os.path.join(root, "%s-%s" % (direction, payload.name))
                os.makedirs(workdir)
                results.run("%s %s" % (direction, payload.name), run_swarm, tracker, payload,
                            torrents[payload.name], workdir, direction)
        results.stop(tracker)
    except Failure as failure:
        results.fail(failure)
    finally:
        clean_up(tracker, root, args.keep, results.failed)
    return results.status()


if __name__ == "__main__":
    sys.exit(main())
