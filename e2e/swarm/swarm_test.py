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
import filecmp
import os
import pwd
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

TRANSFER_TIMEOUT = 90.0
START_TIMEOUT = 20.0
STOP_TIMEOUT = 20.0


class Failure(Exception):
    pass


def wait_for(condition, timeout, what, interval=0.05):
    deadline = time.monotonic() + timeout
    while True:
        if condition():
            return
        if time.monotonic() > deadline:
            raise Failure("timed out after %.0f s waiting for %s" % (timeout, what))
        time.sleep(interval)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def bdecode(data):
    """Decodes one bencoded value; byte strings stay bytes, dictionary keys become str."""

    def value(i):
        c = data[i:i + 1]
        if c == b"i":
            end = data.index(b"e", i)
            return int(data[i + 1:end]), end + 1
        if c == b"l":
            items, i = [], i + 1
            while data[i:i + 1] != b"e":
                item, i = value(i)
                items.append(item)
            return items, i + 1
        if c == b"d":
            entries, i = {}, i + 1
            while data[i:i + 1] != b"e":
                key, i = value(i)
                entries[key.decode("latin-1")], i = value(i)
            return entries, i + 1
        colon = data.index(b":", i)
        length = int(data[i:colon])
        return data[colon + 1:colon + 1 + length], colon + 1 + length

    result, end = value(0)
    if end != len(data):
        raise ValueError("trailing bytes after the bencoded value")
    return result


def info_hash_of(torrent_path):
    import hashlib

    data = open(torrent_path, "rb").read()
    # The info dictionary is hashed exactly as stored, so find its bytes rather than re-encoding.
    start = data.index(b"4:infod") + len(b"4:info")
    depth, i = 0, start
    while True:
        c = data[i:i + 1]
        if c in (b"d", b"l"):
            depth, i = depth + 1, i + 1
        elif c == b"i":
            i = data.index(b"e", i) + 1
        elif c == b"e":
            depth, i = depth - 1, i + 1
            if depth == 0:
                break
        else:
            colon = data.index(b":", i)
            i = colon + 1 + int(data[i:colon])
    return hashlib.sha1(data[start:i]).digest()


class Tracker:
    """The tracker under test, in a scratch directory of its own."""

    def __init__(self, workdir):
        self.workdir = workdir
        self.port = free_port()
        self.process = None
        self.console_path = os.path.join(workdir, "console.txt")

    @property
    def announce_url(self):
        return "http://127.0.0.1:%d/announce" % self.port

    def seeders(self, info_hash):
        url = "http://127.0.0.1:%d/scrape?info_hash=%s" % (
            self.port, urllib.parse.quote_from_bytes(info_hash))
        try:
            with urllib.request.urlopen(url, timeout=2) as reply:
                files = bdecode(reply.read()).get("files", {})
        except (OSError, ValueError):
            return 0
        for key, counts in files.items():
            if key.encode("latin-1") == info_hash:
                return counts.get("complete", 0)
        return 0

    def console(self):
        try:
            return open(self.console_path, "rb").read().decode("utf-8", "replace")
        except OSError:
            return "(no console output)"

    def kill(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    def _wait_listening(self):
        def ready():
            if self.process.poll() is not None:
                raise Failure("tracker exited early with status %d" % self.process.returncode)
            return port_answers(self.port)

        wait_for(ready, START_TIMEOUT, "the tracker to accept connections on port %d" % self.port)


class Ostrel(Tracker):
    name = "ostrel"

    def __init__(self, workdir, binary, settings=b""):
        super().__init__(workdir)
        self.binary = os.path.join(workdir, "ostrel")
        shutil.copy2(binary, self.binary)
        with open(os.path.join(workdir, "vorn.cfg"), "wb") as cfg:
            cfg.write(b"port = %d\r\nbind = 127.0.0.1\r\n" % self.port + settings)

    @property
    def allowed_dir(self):
        return os.path.join(self.workdir, "torrents")

    def start(self):
        with open(self.console_path, "wb") as console:
            # Started from elsewhere: the program finds its files beside its executable.
            self.process = subprocess.Popen([self.binary], cwd="/", stdin=subprocess.DEVNULL,
                                            stdout=console, stderr=subprocess.STDOUT)
        self._wait_listening()

    def stop(self):
        self.process.send_signal(signal.SIGINT)
        try:
            status = self.process.wait(timeout=STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            raise Failure("tracker did not stop within %.0f s of SIGINT" % STOP_TIMEOUT)
        if status != 0:
            raise Failure("tracker exited with status %d after SIGINT" % status)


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
        with open(self.console_path, "wb") as console:
            self.process = subprocess.Popen(
                ["setpriv", "--reuid=" + self.user, "--regid=" + self.user, "--clear-groups",
                 "opentracker", "-i", "127.0.0.1",
                 "-p", str(self.port), "-P", str(self.port), "-w", self.whitelist],
                cwd=self.workdir, stdin=subprocess.DEVNULL, stdout=console,
                stderr=subprocess.STDOUT)
        self._wait_listening()

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.kill()


class Payload:
    def __init__(self, root, name, files):
        """files: relative path -> size in bytes; the bytes are random."""
        self.name = name
        self.origin = os.path.join(root, "origin")
        self.files = sorted(files)
        rng = random.Random(name)
        for relative, size in files.items():
            path = self.path_in(self.origin, relative)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(rng.randbytes(size))
        self.single = list(files) == [""]

    def path_in(self, directory, relative=""):
        return os.path.join(directory, self.name, relative) if relative else os.path.join(
            directory, self.name)

    def make_torrent(self, announce_url, torrent_path):
        subprocess.run(["mktorrent", "-a", announce_url, "-l", "16", "-o", torrent_path,
                        self.path_in(self.origin)], check=True, stdout=subprocess.DEVNULL)

    def copy_to(self, directory):
        source = self.path_in(self.origin)
        if os.path.isdir(source):
            shutil.copytree(source, self.path_in(directory))
        else:
            os.makedirs(directory, exist_ok=True)
            shutil.copy2(source, self.path_in(directory))

    def check_copy(self, directory):
        for relative in self.files:
            original = self.path_in(self.origin, relative)
            copy = self.path_in(directory, relative)
            if not os.path.isfile(copy):
                raise Failure("leecher has no %s" % copy)
            if not filecmp.cmp(original, copy, shallow=False):
                raise Failure("leecher's %s differs from the original" % copy)


def make_payloads(root):
    mib = 1024 * 1024
    single = Payload(root, "single.bin", {"": 4 * mib})
    # Sizes that are not multiples of the 64 KiB piece, so pieces span file boundaries.
    multi = Payload(root, "multi", {
        "a.bin": mib + 12345,
        "b.txt": 777,
        "sub/c.bin": 300 * 1024 + 1,
        "sub/deeper/d.bin": 2 * mib - 3,
    })
    return [single, multi]


class Aria2:
    def __init__(self, workdir, torrent, directory, seeding):
        self.log = os.path.join(workdir, "aria2-%s.log" % ("seed" if seeding else "leech"))
        self.port = free_port()
        arguments = [
            "aria2c", "--dir=" + directory, "--log=" + self.log, "--log-level=info",
            "--console-log-level=warn", "--summary-interval=0", "--enable-dht=false",
            "--enable-dht6=false", "--bt-enable-lpd=false", "--enable-peer-exchange=false",
            "--disable-ipv6=true", "--listen-port=%d" % self.port, "--file-allocation=none",
            "--bt-tracker-interval=2", "--bt-external-ip=127.0.0.1", "--bt-save-metadata=false",
            "--follow-torrent=false", "--auto-save-interval=0", "--no-conf=true",
            "--rpc-save-upload-metadata=false", "--bt-hash-check-seed=true",
        ]
        if seeding:
            # Seed the existing data until stopped.
            arguments += ["--check-integrity=true", "--seed-ratio=0.0"]
        else:
            # Exit as soon as the download is complete.
            arguments += ["--seed-time=0"]
        arguments.append(torrent)
        self.process = subprocess.Popen(arguments, stdin=subprocess.DEVNULL,
                                        stdout=open(self.log + ".console", "wb"),
                                        stderr=subprocess.STDOUT)

    def exited(self):
        return self.process.poll() is not None

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def diagnostics(self):
        text = ""
        for path in (self.log + ".console", self.log):
            try:
                lines = open(path, "rb").read().decode("utf-8", "replace").splitlines()
            except OSError:
                continue
            text += "--- %s (last 40 lines)\n%s\n" % (path, "\n".join(lines[-40:]))
        return text


class Libtorrent:
    def __init__(self, torrent, directory):
        import libtorrent as lt

        self.lt = lt
        self.port = free_port()
        settings = {
            "listen_interfaces": "127.0.0.1:%d" % self.port,
            "enable_dht": False,
            "enable_lsd": False,
            "enable_upnp": False,
            "enable_natpmp": False,
            "enable_outgoing_utp": False,
            "enable_incoming_utp": False,
            "allow_multiple_connections_per_ip": True,
            "alert_mask": lt.alert.category_t.error_notification
            | lt.alert.category_t.tracker_notification | lt.alert.category_t.status_notification
            | lt.alert.category_t.connect_notification,
        }
        # Without the default plugins there is no ut_pex (nor ut_metadata or smart_ban).
        self.session = lt.session(settings, 0)
        params = lt.add_torrent_params()
        params.ti = lt.torrent_info(torrent)
        params.save_path = directory
        params.flags &= ~lt.torrent_flags.auto_managed & ~lt.torrent_flags.paused
        params.flags |= lt.torrent_flags.disable_dht | lt.torrent_flags.disable_lsd \
            | lt.torrent_flags.disable_pex
        self.handle = self.session.add_torrent(params)
        self.alerts = []

    def _collect(self):
        for alert in self.session.pop_alerts():
            self.alerts.append("%s: %s" % (type(alert).__name__, alert.message()))

    def seeding(self):
        self._collect()
        return self.handle.status().is_seeding

    def stop(self):
        if self.session is not None:
            self._collect()
            # Ending the session closes the files, so the data is all on disk afterwards.
            self.session.remove_torrent(self.handle)
            self.session = None
            self.handle = None

    def diagnostics(self):
        return "--- libtorrent alerts (last 40)\n%s\n" % "\n".join(self.alerts[-40:])


def run_swarm(tracker, payload, torrent, workdir, direction):
    seed_dir = os.path.join(workdir, "seed")
    leech_dir = os.path.join(workdir, "leech")
    payload.copy_to(seed_dir)
    os.makedirs(leech_dir)
    info_hash = info_hash_of(torrent)
    seeder = leecher = None
    try:
        if direction == "aria2-to-libtorrent":
            seeder = Aria2(workdir, torrent, seed_dir, seeding=True)
        else:
            seeder = Libtorrent(torrent, seed_dir)

        def seeder_known():
            if isinstance(seeder, Aria2) and seeder.exited():
                raise Failure("aria2 seeder exited with status %d" % seeder.process.returncode)
            if isinstance(seeder, Libtorrent):
                seeder.seeding()
            return tracker.seeders(info_hash) >= 1

        wait_for(seeder_known, START_TIMEOUT, "the tracker to count the seeder", 0.1)

        if direction == "aria2-to-libtorrent":
            leecher = Libtorrent(torrent, leech_dir)
            wait_for(leecher.seeding, TRANSFER_TIMEOUT, "libtorrent to complete the download")
        else:
            leecher = Aria2(workdir, torrent, leech_dir, seeding=False)
            wait_for(leecher.exited, TRANSFER_TIMEOUT, "aria2 to complete the download", 0.1)
            if leecher.process.returncode != 0:
                raise Failure("aria2 leecher exited with status %d" % leecher.process.returncode)
        leecher.stop()
        payload.check_copy(leech_dir)
    except Failure as failure:
        details = "".join(p.diagnostics() for p in (seeder, leecher) if p is not None)
        raise Failure("%s\n%s" % (failure, details))
    finally:
        for peer in (leecher, seeder):
            if peer is not None:
                peer.stop()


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
        settings = (b"allowed_dir = %s\r\n" % os.path.join(tracker_dir, "torrents").encode()
                    if args.allowed else b"")
        tracker = Ostrel(tracker_dir, args.ostrel, settings)
    passed = failed = 0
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
                case = "%s %s" % (direction, payload.name)
                workdir = os.path.join(root, "%s-%s" % (direction, payload.name))
                os.makedirs(workdir)
                started = time.monotonic()
                try:
                    run_swarm(tracker, payload, torrents[payload.name], workdir, direction)
                except Failure as failure:
                    failed += 1
                    print("FAIL %s: %s" % (case, failure))
                    continue
                passed += 1
                print("ok   %s (%.1f s)" % (case, time.monotonic() - started))
        try:
            tracker.stop()
            if isinstance(tracker, Ostrel):
                passed += 1
                print("ok   %s stops on SIGINT with status 0" % tracker.name)
        except Failure as failure:
            failed += 1
            print("FAIL %s" % failure)
    except Failure as failure:
        failed += 1
        print("FAIL %s" % failure)
    finally:
        tracker.kill()
        if failed:
            print("--- %s console output\n%s" % (tracker.name, tracker.console()))
        if args.keep:
            print("scratch directory kept: %s" % root)
        else:
            shutil.rmtree(root, ignore_errors=True)
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed or not passed else 0


if __name__ == "__main__":
    sys.exit(main())
