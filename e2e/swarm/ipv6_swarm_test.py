#!/usr/bin/python3
"""libtorrent swarms through the tracker over IPv6, and a swarm of both families.

    ipv6_swarm_test.py --ostrel build/default/ostrel --case http|udp|mixed|access
    ipv6_swarm_test.py --ostrel build/default/ostrel --case no-ipv6 --shim SHIM.so

http: a libtorrent seeder and leecher on ::1 meet through http://[::1]:PORT/announce; udp: the
same through udp://[::1]:PORT (BEP 15 over IPv6). mixed: one torrent, a tracker on both families
(an empty bind), two libtorrent clients on 127.0.0.1 announcing to http://127.0.0.1:PORT and two
on ::1 announcing to http://[::1]:PORT; each family's leecher must get its copy from its own
family's seeder and be connected to peers of its own family only. In every case the copies must
be byte-identical, and the tracker's replies are read on the wire: an announce over IPv6 lists
the IPv6 peers in "peers6" (BEP 7, 18 bytes each) or, over UDP, in 18-byte entries; an announce
over IPv4 lists only IPv4 peers in "peers" (or 6-byte UDP entries). In the mixed swarm each
leecher must also have got its blocks from, and been given, peers of its own family only. access: on a tracker of both families, the ban list,
trusted_proxies and metrics_allow with IPv6 addresses, by real requests over each family.
no-ipv6: the tracker runs with a shim (LD_PRELOAD) that refuses every IPv6 socket; an empty bind
then listens on IPv4 alone, HTTP and UDP, and says so in one line.

Each libtorrent client runs in a process of its own (this script with --client): libtorrent
keeps one cache of UDP connection ids for all sessions of a process, and an id is valid only
for the address and port it was issued to.

A host without ::1 skips the other cases (status 77, the reason on stdout). Needs mktorrent and
Debian's python3-libtorrent (for /usr/bin/python3).
"""

import argparse
import os
import queue
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from ostrel_e2e import (START_TIMEOUT, TRANSFER_TIMEOUT, Clients, Failure,  # noqa: E402
                        Libtorrent, Ostrel, Results, bdecode, check, clean_up, info_hash_of,
                        log_tail, make_payloads, stop_process, wait_for)

SKIPPED = 77
CASES = ["http", "udp", "mixed", "access", "no-ipv6"]
IPV4 = "127.0.0.1"
IPV6 = "::1"


def has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind((IPV6, 0))
        return True
    except OSError:
        return False


def url_host(address):
    return "[%s]" % address if ":" in address else address


# --- the client process -------------------------------------------------------------------

class RecordingLibtorrent(Libtorrent):
    """Also keeps the address of every peer it received a block from (`exchanged`) and of every
    peer it has been connected to or tried to reach (`seen`)."""

    def __init__(self, *arguments, **keywords):
        self.seen = set()
        self.exchanged = set()
        super().__init__(*arguments, **keywords)
        # Block alerts too: each names the peer the block came from. The torrent has no peer
        # before its first announce, so no block comes before this.
        mask = self.session.get_settings()["alert_mask"]
        self.session.apply_settings(
            {"alert_mask": mask | self.lt.alert.category_t.block_progress_notification})

    def _collect(self):
        for alert in self.session.pop_alerts():
            if isinstance(alert, self.lt.block_finished_alert):
                self.exchanged.add(tuple(alert.endpoint))
                continue  # one per block: too many to keep as text
            self.alerts.append("%s: %s" % (type(alert).__name__, alert.message()))
            if isinstance(alert, self.lt.peer_alert):
                self.seen.add(tuple(alert.endpoint))
        if self.handle is not None:
            self.seen.update(tuple(peer.ip) for peer in self.handle.get_peer_info())


def run_client(args):
    """A libtorrent session for one torrent. Prints "port N" at start and "seeding" once it has
    every piece; answers "peers" on stdin with the addresses of the peers it received blocks
    from, and "seen" with those of every peer it was connected to or tried to reach; stops at
    "stop" or the end of stdin."""
    client = RecordingLibtorrent(args.torrent, args.dir, address=args.address,
                                 trackers=[args.tracker])
    print("port %d" % client.port, flush=True)
    said_seeding = False
    log = open(args.log, "w")
    try:
        while True:
            if client.seeding() and not said_seeding:
                print("seeding", flush=True)
                said_seeding = True
            for line in client.alerts:
                log.write(line + "\n")
            client.alerts.clear()
            log.flush()
            ready, _, _ = select.select([sys.stdin], [], [], 0.1)
            if not ready:
                continue
            line = sys.stdin.readline()
            if line.strip() in ("peers", "seen"):
                client.seeding()
                chosen = client.exchanged if line.strip() == "peers" else client.seen
                peers = sorted(url_host(ip) + ":%d" % port for ip, port in chosen)
                print(line.strip() + " " + " ".join(peers), flush=True)
            elif line == "" or line.strip() == "stop":
                break
    finally:
        client.stop()
        for line in client.alerts:
            log.write(line + "\n")
        log.close()
    return 0


class ClientProcess:
    """A libtorrent client in a process of its own (see run_client)."""

    def __init__(self, script, workdir, name, torrent, directory, address, tracker):
        self.name = name
        self.address = address
        self.log = os.path.join(workdir, "libtorrent-%s.log" % name)
        self.stderr = os.path.join(workdir, "libtorrent-%s.stderr" % name)
        os.makedirs(directory, exist_ok=True)
        self.process = subprocess.Popen(
            ["/usr/bin/python3", script, "--client", "--torrent", torrent, "--dir", directory,
             "--address", address, "--tracker", tracker, "--log", self.log],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=open(self.stderr, "wb"),
            text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.is_seeding = False
        self.port = int(self._expect("port", START_TIMEOUT).split()[1])

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.strip())
        self.lines.put(None)

    def _expect(self, word, timeout):
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise Failure("libtorrent %s said no %r within %.0f s" % (self.name, word,
                                                                          timeout))
            if line is None:
                raise Failure("libtorrent %s ended with status %s" % (self.name,
                                                                      self.process.wait()))
            if line.split(" ")[0] == word:
                return line
            if line == "seeding":
                self.is_seeding = True

    def wait_seeding(self, timeout):
        if not self.is_seeding:
            self._expect("seeding", timeout)
            self.is_seeding = True

    def peers(self, which="peers"):
        """The "address:port" of each peer the client received blocks from ("peers") or was
        connected to or tried to reach ("seen")."""
        self.process.stdin.write(which + "\n")
        self.process.stdin.flush()
        return self._expect(which, 10).split()[1:]

    @property
    def endpoint(self):
        return (self.address, self.port)

    def stop(self):
        if self.process.poll() is None:
            try:
                self.process.stdin.write("stop\n")
                self.process.stdin.close()
                self.process.wait(timeout=20)
            except (OSError, subprocess.TimeoutExpired):
                stop_process(self.process)

    def diagnostics(self):
        return log_tail(self.log) + log_tail(self.stderr)


# --- the tracker's replies on the wire ----------------------------------------------------

def compact_peers(data, size):
    """(address text, port) of each entry of a compact peer string of `size`-byte entries."""
    if len(data) % size:
        raise Failure("a compact peer string of %d bytes is no list of %d-byte entries"
                      % (len(data), size))
    family = socket.AF_INET if size == 6 else socket.AF_INET6
    return {(socket.inet_ntop(family, data[i:i + size - 2]),
             struct.unpack(">H", data[i + size - 2:i + size])[0])
            for i in range(0, len(data), size)}


def http_announce(tracker, address, info_hash, peer_id, port, event="started"):
    """The decoded reply to a compact announce sent from `address` to the tracker's HTTP side
    at the same family's loopback address."""
    query = urllib.parse.urlencode({
        "info_hash": info_hash, "peer_id": peer_id, "port": port, "uploaded": 0,
        "downloaded": 0, "left": 1, "compact": 1, "numwant": 50, "event": event})
    url = "http://%s:%d/announce?%s" % (url_host(address), tracker.port, query)
    with urllib.request.urlopen(url, timeout=5) as reply:
        decoded = bdecode(reply.read())
    if "failure reason" in decoded:
        raise Failure("announce over %s failed: %r" % (address, decoded["failure reason"]))
    return decoded


def reply_peers(reply):
    """(IPv4 peers, IPv6 peers) of a compact HTTP announce reply (BEP 23 and BEP 7)."""
    ipv4 = reply.get("peers", b"")
    ipv6 = reply.get("peers6", b"")
    if not isinstance(ipv4, bytes) or not isinstance(ipv6, bytes):
        raise Failure("a compact reply holds a peer list that is no string: %r" % reply)
    return compact_peers(ipv4, 6), compact_peers(ipv6, 18)


def udp_announce(tracker, address, info_hash, peer_id, port, event):
    """The peers of a UDP announce (BEP 15) sent over `address`'s family: a list of entries of
    18 bytes over IPv6 and of 6 over IPv4. event: 0 none, 2 started, 3 stopped."""
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    with socket.socket(family, socket.SOCK_DGRAM) as s:
        s.settimeout(3)
        server = (address, tracker.port)
        s.sendto(struct.pack(">QII", 0x41727101980, 0, 11), server)
        action, transaction, connection = struct.unpack(">IIQ", s.recv(2048))
        if (action, transaction) != (0, 11):
            raise Failure("UDP connect over %s got action %d" % (address, action))
        s.sendto(struct.pack(">QII20s20sQQQIIIiH", connection, 1, 12, info_hash, peer_id, 0, 1,
                             0, event, 0, 0, 50, port), server)
        try:
            reply = s.recv(4096)
        except socket.timeout:
            raise Failure("no reply to a UDP announce over %s" % address)
    action, transaction = struct.unpack(">II", reply[:8])
    if (action, transaction) != (1, 12):
        raise Failure("UDP announce over %s got action %d: %r" % (address, action, reply[8:]))
    return compact_peers(reply[20:], 18 if family == socket.AF_INET6 else 6)


def http_seeders(tracker, address, info_hash):
    url = "http://%s:%d/scrape?info_hash=%s" % (url_host(address), tracker.port,
                                                urllib.parse.quote_from_bytes(info_hash))
    try:
        with urllib.request.urlopen(url, timeout=2) as reply:
            files = bdecode(reply.read()).get("files", {})
    except (OSError, ValueError):
        return 0
    counts = files.get(info_hash.decode("latin-1"), {})
    return counts.get("complete", 0)


# --- the cases ----------------------------------------------------------------------------

def start(clients, script, workdir, name, torrent, directory, address, tracker_url):
    return clients.add(ClientProcess(script, workdir, name, torrent, directory, address,
                                     tracker_url))


def wait_counted(tracker, address, info_hash, seeders):
    wait_for(lambda: http_seeders(tracker, address, info_hash) >= seeders, START_TIMEOUT * 3,
             "the tracker to count %d seeder(s)" % seeders, 0.2)


def run_ipv6_pair(script, tracker, payload, torrent, workdir, protocol):
    """A seeder and a leecher on ::1 meet through the tracker's IPv6 side over `protocol`."""
    if protocol == "http":
        url = "http://[::1]:%d/announce" % tracker.port
    else:
        url = "udp://[::1]:%d" % tracker.port
    info_hash = info_hash_of(torrent)
    seed_dir = os.path.join(workdir, "seed")
    leech_dir = os.path.join(workdir, "leech")
    payload.copy_to(seed_dir)
    with Clients(errors=(Failure, OSError)) as clients:
        seeder = start(clients, script, workdir, "seed", torrent, seed_dir, IPV6, url)
        seeder.wait_seeding(START_TIMEOUT)
        wait_counted(tracker, IPV6, info_hash, 1)
        # The tracker gives the seeder to an IPv6 client as an IPv6 peer, in the wire form of
        # the protocol the seeder announced over.
        probe_id = b"-PROBE6-" + b"p" * 12
        if protocol == "http":
            ipv4, ipv6 = reply_peers(http_announce(tracker, IPV6, info_hash, probe_id, 1))
            http_announce(tracker, IPV6, info_hash, probe_id, 1, "stopped")
            check(seeder.endpoint in ipv6 and not ipv4,
                  "an HTTP announce over IPv6 gets the seeder in peers6 and no IPv4 peer")
        else:
            entries = udp_announce(tracker, IPV6, info_hash, probe_id, 1, 2)
            udp_announce(tracker, IPV6, info_hash, probe_id, 1, 3)
            check(seeder.endpoint in entries,
                  "a UDP announce over IPv6 gets the seeder as an 18-byte entry")
        leecher = start(clients, script, workdir, "leech", torrent, leech_dir, IPV6, url)
        leecher.wait_seeding(TRANSFER_TIMEOUT)
        leecher.stop()
        payload.check_copy(leech_dir)


def run_mixed(script, tracker, payload, torrent, workdir):
    """Two clients of each family on one torrent: each family's leecher meets its own family's
    seeder and no peer of the other family."""
    info_hash = info_hash_of(torrent)
    urls = {IPV4: "http://127.0.0.1:%d/announce" % tracker.port,
            IPV6: "http://[::1]:%d/announce" % tracker.port}
    with Clients(errors=(Failure, OSError)) as clients:
        seeders, leechers = {}, {}
        for address, tag in ((IPV4, "4"), (IPV6, "6")):
            seed_dir = os.path.join(workdir, "seed" + tag)
            payload.copy_to(seed_dir)
            seeders[address] = start(clients, script, workdir, "seed" + tag, torrent, seed_dir,
                                     address, urls[address])
        for seeder in seeders.values():
            seeder.wait_seeding(START_TIMEOUT)
        wait_counted(tracker, IPV4, info_hash, 2)
        for address, tag in ((IPV4, "4"), (IPV6, "6")):
            leechers[address] = start(clients, script, workdir, "leech" + tag, torrent,
                                      os.path.join(workdir, "leech" + tag), address,
                                      urls[address])
        for leecher in leechers.values():
            leecher.wait_seeding(TRANSFER_TIMEOUT)
        for tag in ("4", "6"):
            payload.check_copy(os.path.join(workdir, "leech" + tag))
        check(True, "both leechers' copies are byte-identical")

        # What the tracker gives each family, with all four clients in the swarm (the probe
        # itself left out, should the reply list it), and whom the leechers met. Every check is
        # made before a failure is raised, so that one run tells all.
        own = {address: {seeders[address].endpoint, leechers[address].endpoint}
               for address in (IPV4, IPV6)}
        failed = []

        def expect(condition, what):
            try:
                check(condition, what)
            except Failure as failure:
                print("FAIL " + str(failure))
                failed.append(str(failure))

        probes = {IPV4: b"-PROBE4-" + b"p" * 12, IPV6: b"-PROBE6-" + b"p" * 12}
        for address, probe in probes.items():
            ipv4, ipv6 = reply_peers(http_announce(tracker, address, info_hash, probe, 1))
            ipv4.discard((IPV4, 1))
            ipv6.discard((IPV6, 1))
            got, other = (ipv6, ipv4) if address == IPV6 else (ipv4, ipv6)
            expect(got == own[address] and not other,
                   "an announce over %s gets its family's clients in %s and no peer of the "
                   "other family (peers %s, peers6 %s)"
                   % (address, "peers6" if address == IPV6 else "peers", sorted(ipv4),
                      sorted(ipv6)))
        for address, probe in probes.items():
            http_announce(tracker, address, info_hash, probe, 1, "stopped")
        # The same over UDP, on the one socket of both families: each family's entries, in its
        # own entry size, go back to the family the datagram came in.
        for address, probe in probes.items():
            entries = udp_announce(tracker, address, info_hash, probe, 1, 2)
            udp_announce(tracker, address, info_hash, probe, 1, 3)
            entries.discard((address, 1))
            expect(entries == own[address],
                   "a UDP announce over %s gets its family's clients only (%s)"
                   % (address, sorted(entries)))

        names = " ".join("%s %s:%d" % (c.name, c.address, c.port)
                         for c in list(seeders.values()) + list(leechers.values()))
        for address, leecher in leechers.items():
            peers = leecher.peers()
            prefix = "[::1]:" if address == IPV6 else "127.0.0.1:"
            expect(peers and all(peer.startswith(prefix) for peer in peers),
                   "the %s leecher got its copy from peers of its own family only (%s; "
                   "clients: %s)" % (address, " ".join(peers), names))
            seen = leecher.peers("seen")
            expect(all(peer.startswith(prefix) for peer in seen),
                   "the %s leecher was given no peer of the other family to try (%s)"
                   % (address, " ".join(seen)))
        if failed:
            raise Failure("; ".join(failed))


def get(tracker, address, target, headers=None):
    """(status, body) of a GET sent over `address`'s family."""
    request = urllib.request.Request("http://%s:%d%s" % (url_host(address), tracker.port, target),
                                     headers=headers or {})
    try:
        with urllib.request.urlopen(request, timeout=5) as reply:
            return reply.status, reply.read()
    except urllib.error.HTTPError as error:
        return error.code, error.read()


def run_access(tracker):
    """Who a request is from, and what that allows, for both families. The tracker bans ::1
    (listed as 0:0:0::1), trusts 127.0.0.1 as a proxy and shows its metrics to 2001:db8::/64."""
    check(get(tracker, IPV6, "/")[0] == 403,
          "a ban listed in another IPv6 text refuses ::1")
    check(get(tracker, IPV4, "/")[0] == 200, "127.0.0.1 is not banned")
    check(get(tracker, IPV4, "/", {"X-Forwarded-For": "::1"})[0] == 403,
          "the trusted proxy's IPv6 client ::1 is refused as banned")
    allowed = {"X-Forwarded-For": "2001:db8::5"}
    check(get(tracker, IPV4, "/metrics", allowed)[0] == 200,
          "metrics_allow lets the proxy's client 2001:db8::5 in")
    check(get(tracker, IPV4, "/metrics", {"X-Forwarded-For": "2001:db9::5"})[0] == 403,
          "metrics_allow keeps the proxy's client 2001:db9::5 out")
    check(get(tracker, IPV4, "/metrics")[0] == 403, "metrics_allow keeps the proxy itself out")

    # The proxy's IPv6 client is recorded under its own address: another IPv6 client of the
    # proxy gets it in peers6.
    info_hash = b"\x61" * 20
    forwarded = {"X-Forwarded-For": "2001:db8::9"}
    query = urllib.parse.urlencode({
        "info_hash": info_hash, "peer_id": b"-FWD001-" + b"f" * 12, "port": 7001,
        "uploaded": 0, "downloaded": 0, "left": 0, "compact": 1})
    status, _ = get(tracker, IPV4, "/announce?" + query, forwarded)
    check(status == 200, "the proxy's IPv6 client announces")
    query = urllib.parse.urlencode({
        "info_hash": info_hash, "peer_id": b"-FWD002-" + b"f" * 12, "port": 7002,
        "uploaded": 0, "downloaded": 0, "left": 1, "compact": 1})
    status, body = get(tracker, IPV4, "/announce?" + query, {"X-Forwarded-For": "2001:db8::10"})
    ipv4, ipv6 = reply_peers(bdecode(body))
    check(("2001:db8::9", 7001) in ipv6 and not any(ip == IPV4 for ip, _ in ipv4),
          "the proxy's clients are peers under their own IPv6 addresses (peers %s, peers6 %s)"
          % (sorted(ipv4), sorted(ipv6)))


def run_without_ipv6(tracker):
    """The tracker was started on a system without IPv6 and an empty bind."""
    console = tracker.console()
    check(console.count("no IPv6 on this host") == 1,
          "one line says the host has no IPv6")
    check("server - listening on 0.0.0.0:%d (" % tracker.port in console
          and "udp - listening on 0.0.0.0:%d (" % tracker.port in console,
          "HTTP and UDP listen on every IPv4 address")
    check(get(tracker, IPV4, "/")[0] == 200, "HTTP answers over IPv4")
    entries = udp_announce(tracker, IPV4, b"\x62" * 20, b"-NOIP6-" + b"n" * 13, 7003, 2)
    check(entries == {(IPV4, 7003)} or entries == set(), "UDP answers over IPv4")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ostrel", help="path of the built ostrel binary")
    parser.add_argument("--case", default="http", choices=CASES)
    parser.add_argument("--keep", action="store_true", help="keep the scratch directory")
    parser.add_argument("--shim", help="the shim without IPv6 (case no-ipv6)")
    # The client process (see run_client).
    parser.add_argument("--client", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--torrent", help=argparse.SUPPRESS)
    parser.add_argument("--dir", help=argparse.SUPPRESS)
    parser.add_argument("--address", help=argparse.SUPPRESS)
    parser.add_argument("--tracker", help=argparse.SUPPRESS)
    parser.add_argument("--log", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.client:
        return run_client(args)
    if not args.ostrel:
        parser.error("--ostrel is required")

    if args.case == "no-ipv6" and not args.shim:
        parser.error("--shim is required for the case no-ipv6")
    if args.case != "no-ipv6" and not has_ipv6_loopback():
        print("SKIP: this host has no IPv6 loopback address (::1)")
        return SKIPPED
    if shutil.which("mktorrent") is None:
        print("FAIL: mktorrent is not installed (tools/test-all.sh installs it)")
        return 1
    script = os.path.abspath(__file__)
    root = tempfile.mkdtemp(prefix="ostrel-ipv6-swarm-")
    tracker_dir = os.path.join(root, "tracker")
    os.makedirs(tracker_dir)
    if args.case == "access":
        with open(os.path.join(tracker_dir, "bans.vorn"), "w") as bans:
            bans.write("10.200.0.1\n0:0:0::1\n")
        tracker = Ostrel(tracker_dir, args.ostrel, bind="", host=IPV4, settings={
            "trusted_proxies": IPV4, "metrics_path": "/metrics",
            "metrics_allow": "2001:db8::/64"})
    elif args.case in ("mixed", "no-ipv6"):
        tracker = Ostrel(tracker_dir, args.ostrel, bind="", host=IPV4)
    else:
        tracker = Ostrel(tracker_dir, args.ostrel, bind=IPV6, host=IPV6)
    results = Results()
    try:
        payloads = make_payloads(root) if args.case not in ("access", "no-ipv6") else []
        if args.case == "no-ipv6":
            # Only the tracker gets the shim; an ASan build would refuse a library loaded
            # before its runtime.
            os.environ["LD_PRELOAD"] = os.path.abspath(args.shim)
            os.environ["ASAN_OPTIONS"] = ":".join(
                filter(None, [os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
            try:
                tracker.start()
            finally:
                del os.environ["LD_PRELOAD"]
            results.run("no IPv6 on the host", run_without_ipv6, tracker)
        else:
            tracker.start()
        if args.case == "access":
            results.run("access over both families", run_access, tracker)
        for payload in payloads:
            case = "%s %s" % (args.case, payload.name)
            workdir = os.path.join(root, payload.name)
            os.makedirs(workdir)
            # A torrent of its own for each case; the clients are given the tracker URL of
            # their family, whatever the torrent names.
            torrent = os.path.join(workdir, payload.name + ".torrent")
            payload.make_torrent("http://[::1]:%d/announce" % tracker.port, torrent,
                                 comment=case)
            if args.case == "mixed":
                results.run(case, run_mixed, script, tracker, payload, torrent, workdir)
            else:
                results.run(case, run_ipv6_pair, script, tracker, payload, torrent, workdir,
                            args.case)
        results.stop(tracker)
    except Failure as failure:
        results.fail(failure)
    finally:
        clean_up(tracker, root, args.keep, results.failed)
    return results.status()


if __name__ == "__main__":
    sys.exit(main())
