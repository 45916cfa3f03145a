"""What the end-to-end scripts share: a real ostrel in a scratch directory, the BitTorrent
clients that meet through it, and small helpers (bencoding, free ports, waiting).

ostrel is copied beside its own vorn.cfg (it works in its executable's directory), started on
a free port bound to 127.0.0.1 and stopped with SIGINT, which must end it with status 0. The
clients (aria2 and libtorrent) run on 127.0.0.1 with DHT, peer exchange, local peer discovery
and port mapping off, so the tracker is the only way a leecher learns of its seeder.

The scripts live in e2e/<area>/ and put this directory on their import path themselves, so
they run the same from CTest and by hand from a fresh clone.
"""

import filecmp
import hashlib
import http.client
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.parse
import urllib.request

START_TIMEOUT = 20.0
STOP_TIMEOUT = 20.0
TRANSFER_TIMEOUT = 90.0


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)
    print("ok   " + what)


def wait_for(condition, timeout, what, interval=0.05):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise Failure("timed out after %.0f s waiting for %s" % (timeout, what))
        time.sleep(interval)


def free_port():
    """A port of 127.0.0.1 that nothing uses right now, drawn below the ports the system hands
    out itself (32768 and up), so that no client of a test running beside this one can take it
    before the server under test binds it."""
    for _ in range(64):
        port = random.randint(20000, 32767)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_answers(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=0.5):
            return True
    except OSError:
        return False


def fetch(port, target, source="127.0.0.1", headers=None, host="127.0.0.1"):
    """GET `target` from the local address `source`; returns (status, headers, body bytes)."""
    connection = http.client.HTTPConnection(host, port, timeout=5, source_address=(source, 0))
    try:
        connection.request("GET", target, headers=headers or {})
        reply = connection.getresponse()
        return reply.status, dict(reply.getheaders()), reply.read()
    finally:
        connection.close()


def bdecode(data):
    """Decodes one bencoded value; byte strings stay bytes, dictionary keys become str.
    Raises ValueError on bytes after the value."""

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


def stop_process(process, timeout=10):
    """SIGTERM, then SIGKILL if the process is still there after `timeout` seconds."""
    if process is not None and process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def log_tail(path, count=40):
    """The last `count` lines of a log file under a heading, or "" if it cannot be read."""
    try:
        lines = open(path, "rb").read().decode("utf-8", "replace").splitlines()
    except OSError:
        return ""
    # Progress lines rewritten with carriage returns become lines of their own.
    lines = [part for line in lines for part in line.split("\r") if part.strip()]
    return "--- %s (last %d lines)\n%s\n" % (path, count, "\n".join(lines[-count:]))


class Tracker:
    """A tracker under test, in a scratch directory of its own, its console in a file."""

    name = "tracker"
    host = "127.0.0.1"  # where the start waits for it to accept connections

    def __init__(self, workdir):
        self.workdir = workdir
        self.port = free_port()
        self.process = None
        self.console_path = os.path.join(workdir, "console.txt")

    @property
    def announce_url(self):
        return "http://127.0.0.1:%d/announce" % self.port

    def seeders(self, info_hash):
        """The scrape's count of seeders of one torrent; 0 if the scrape fails."""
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

    def _start(self, arguments, cwd):
        with open(self.console_path, "wb") as console:
            self.process = subprocess.Popen(arguments, cwd=cwd, stdin=subprocess.DEVNULL,
                                            stdout=console, stderr=subprocess.STDOUT)

        def ready():
            if self.process.poll() is not None:
                raise Failure("%s exited early with status %d" % (self.name,
                                                                  self.process.returncode))
            return port_answers(self.port, self.host)

        wait_for(ready, START_TIMEOUT,
                 "%s to accept connections on port %d" % (self.name, self.port))


class Ostrel(Tracker):
    """settings: name -> value, written to vorn.cfg after the port and address. bind: the
    address it listens on ("" for both families); the start waits for it on `host`."""

    name = "ostrel"

    def __init__(self, workdir, binary, settings=None, bind="127.0.0.1", host="127.0.0.1"):
        super().__init__(workdir)
        self.host = host
        self.binary = os.path.join(workdir, "ostrel")
        shutil.copy2(binary, self.binary)
        lines = ["port = %d" % self.port, "bind = %s" % bind, "vorn_debug = 0"]
        lines += ["%s = %s" % item for item in (settings or {}).items()]
        with open(os.path.join(workdir, "vorn.cfg"), "wb") as cfg:
            cfg.write(("\r\n".join(lines) + "\r\n").encode())

    @property
    def allowed_dir(self):
        return os.path.join(self.workdir, "torrents")

    def start(self):
        # Started from elsewhere: the program finds its files beside its executable.
        self._start([self.binary], "/")

    def stop(self):
        self.process.send_signal(signal.SIGINT)
        try:
            status = self.process.wait(timeout=STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.kill()
            raise Failure("ostrel did not stop within %.0f s of SIGINT" % STOP_TIMEOUT)
        check(status == 0, "ostrel stops on SIGINT with status 0")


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

    def make_torrent(self, announce_url, torrent_path, comment=None):
        arguments = ["mktorrent", "-a", announce_url, "-l", "16"]
        if comment is not None:
            arguments += ["-c", comment]
        subprocess.run(arguments + ["-o", torrent_path, self.path_in(self.origin)], check=True,
                       stdout=subprocess.DEVNULL)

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


def swarm_dirs(payload, workdir):
    """The seeder's directory, holding a copy of the payload, and the leecher's, empty."""
    seed_dir = os.path.join(workdir, "seed")
    leech_dir = os.path.join(workdir, "leech")
    payload.copy_to(seed_dir)
    os.makedirs(leech_dir)
    return seed_dir, leech_dir


class Clients:
    """The clients of one case: a Failure raised inside carries their diagnostics, and every
    client is stopped on the way out, the last started first."""

    def __init__(self, errors=(Failure,)):
        self.errors = errors
        self.started = []

    def add(self, client):
        self.started.append(client)
        return client

    def __enter__(self):
        return self

    def __exit__(self, kind, error, trace):
        try:
            if kind is not None and issubclass(kind, self.errors):
                details = "".join(c.diagnostics() for c in self.started)
                raise Failure("%s\n%s" % (error, details)) from error
        finally:
            for client in reversed(self.started):
                client.stop()
        return False


class Aria2:
    """aria2c seeding the data in `directory` until stopped, or leeching it and exiting when
    complete. udp: aria2 speaks to UDP trackers through the socket of its DHT, so the DHT is on,
    on a port of its own and without a single node to ask: the tracker still is the only way
    to a peer."""

    def __init__(self, workdir, torrent, directory, seeding, udp=False):
        role = "seed" if seeding else "leech"
        self.log = os.path.join(workdir, "aria2-%s.log" % role)
        self.port = free_port()
        if udp:
            dht = ["--enable-dht=true", "--dht-listen-port=%d" % free_port(),
                   "--dht-file-path=" + os.path.join(workdir, "dht-%s.dat" % role)]
        else:
            dht = ["--enable-dht=false"]
        arguments = [
            "aria2c", "--dir=" + directory, "--log=" + self.log, "--log-level=info",
            "--console-log-level=warn", "--summary-interval=0"] + dht + [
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
        stop_process(self.process)

    def diagnostics(self):
        return log_tail(self.log + ".console") + log_tail(self.log)


class Libtorrent:
    """address: the one it listens and announces on ("::1" for IPv6); trackers: announce URLs
    that replace the torrent's own."""

    def __init__(self, torrent, directory, address="127.0.0.1", trackers=None):
        import libtorrent as lt

        self.lt = lt
        self.port = free_port()
        listen = "[%s]" % address if ":" in address else address
        settings = {
            "listen_interfaces": "%s:%d" % (listen, self.port),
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
        if trackers is None:
            params.ti = lt.torrent_info(torrent)
        else:
            # The same info dictionary (so the same info hash) under other announce URLs.
            metainfo = lt.bdecode(open(torrent, "rb").read())
            metainfo[b"announce"] = trackers[0].encode()
            metainfo[b"announce-list"] = [[url.encode()] for url in trackers]
            params.ti = lt.torrent_info(metainfo)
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


class Results:
    """Counts the cases of a script that runs several, printing a line for each."""

    def __init__(self):
        self.passed = self.failed = 0

    def run(self, case, function, *arguments):
        started = time.monotonic()
        try:
            function(*arguments)
        except Failure as failure:
            self.fail("%s: %s" % (case, failure))
            return
        self.ok("%s (%.1f s)" % (case, time.monotonic() - started))

    def stop(self, tracker):
        """Stops the tracker; ostrel's exit status (its stop prints the line) counts as a case."""
        try:
            tracker.stop()
        except Failure as failure:
            self.fail(failure)
            return
        if isinstance(tracker, Ostrel):
            self.passed += 1

    def ok(self, what):
        self.passed += 1
        print("ok   %s" % what)

    def fail(self, what):
        self.failed += 1
        print("FAIL %s" % what)

    def status(self):
        """Prints the summary; the script's exit status (1 also when nothing passed)."""
        print("%d passed, %d failed" % (self.passed, self.failed))
        return 1 if self.failed or not self.passed else 0


def clean_up(tracker, root, keep, failed):
    """The end of a script's run: the tracker killed if it still runs, its console shown after
    a failure, and the scratch directory `root` removed unless it is to be kept."""
    tracker.kill()
    if failed:
        print("--- %s console output\n%s" % (tracker.name, tracker.console()))
    if keep:
        print("scratch directory kept: %s" % root)
    else:
        shutil.rmtree(root, ignore_errors=True)


def run_main(function, *arguments):
    """Runs a script's checks: 0 if they pass, 1 with the failure on stderr if not."""
    try:
        function(*arguments)
    except Failure as failure:
        print("FAIL " + str(failure), file=sys.stderr)
        return 1
    return 0
