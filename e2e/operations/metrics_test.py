#!/usr/bin/python3
"""The metrics page of a real ostrel, read by Prometheus' own parser.

ostrel runs with metrics_path set; after an announce, a failed announce, a scrape and a page the
page is fetched from 127.0.0.1 and parsed with Debian's python3-prometheus-client, which must
find every family the tracker documents, of its type, with the values that traffic gives. The
same page asked for from another loopback address (not in metrics_allow) is refused. Then a UDP
client (on the HTTP port, the default udp_port) connects, announces, scrapes and sends one
malformed datagram and one announce with a forged connection id: the UDP families count each,
and the bytes both ways.

    metrics_test.py --ostrel build/default/ostrel --version 0.1.0

Needs Debian's python3-prometheus-client (for /usr/bin/python3).
"""

import argparse
import os
import socket
import struct
import sys
import tempfile
import time
import urllib.parse

from prometheus_client.parser import text_string_to_metric_families

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from ostrel_e2e import Failure, Ostrel, check, fetch, run_main  # noqa: E402

# Every family of the page, as the parser names it (counters without "_total"), and its type.
FAMILIES = {
    "ostrel_requests": "counter",
    "ostrel_request_failures": "counter",
    "ostrel_announce_duration_seconds": "histogram",
    "ostrel_torrents": "gauge",
    "ostrel_peers": "gauge",
    "ostrel_seeders": "gauge",
    "ostrel_leechers": "gauge",
    "ostrel_unique_peers": "gauge",
    "ostrel_compact_announces": "counter",
    "ostrel_index_views": "counter",
    "ostrel_link_announces_sent": "counter",
    "ostrel_link_announces_received": "counter",
    "ostrel_link_info": "gauge",
    "ostrel_link_connected": "gauge",
    "ostrel_link_messages_sent": "counter",
    "ostrel_link_messages_received": "counter",
    "ostrel_saves": "counter",
    "ostrel_save_failures": "counter",
    "ostrel_last_save_success": "gauge",
    "ostrel_last_save_duration_seconds": "gauge",
    "ostrel_received_bytes": "counter",
    "ostrel_sent_bytes": "counter",
    "ostrel_open_connections": "gauge",
    "ostrel_uptime_seconds": "gauge",
    "ostrel_build_info": "gauge",
    "ostrel_udp_requests": "counter",
    "ostrel_udp_dropped_datagrams": "counter",
    "ostrel_udp_received_datagrams": "counter",
    "ostrel_udp_sent_datagrams": "counter",
    "ostrel_udp_received_bytes": "counter",
    "ostrel_udp_sent_bytes": "counter",
}

UDP_PROTOCOL_ID = 0x41727101980


def udp_exchange(port):
    """A connect, an announce and a scrape, each answered, then a malformed datagram and an
    announce with a forged connection id, which are not. Returns (bytes sent, bytes received)."""
    sent = received = 0
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(5)

        def ask(packet, action, transaction):
            nonlocal sent, received
            s.sendto(packet, ("127.0.0.1", port))
            reply = s.recv(2048)
            sent += len(packet)
            received += len(reply)
            check(struct.unpack(">II", reply[:8]) == (action, transaction),
                  "the UDP reply answers action %d" % action)
            return reply

        reply = ask(struct.pack(">QII", UDP_PROTOCOL_ID, 0, 1), 0, 1)
        connection = struct.unpack(">Q", reply[8:16])[0]

        def announce(connection_id, transaction):
            return (struct.pack(">QII", connection_id, 1, transaction) + b"A" * 20 + b"3" * 20 +
                    struct.pack(">QQQIIIiH", 0, 0, 0, 2, 0, 0, -1, 6881))

        ask(announce(connection, 2), 1, 2)
        ask(struct.pack(">QII", connection, 2, 3) + b"A" * 20, 2, 3)
        for packet in (b"short", announce(connection ^ 1, 4)):
            s.sendto(packet, ("127.0.0.1", port))
            sent += len(packet)
        s.settimeout(0.5)
        try:
            s.recv(2048)
            raise Failure("a malformed or forged UDP request was answered")
        except socket.timeout:
            pass
    return sent, received


def announce_target(info_hash, peer_id, left):
    return "/announce?info_hash=%s&peer_id=%s&port=6881&uploaded=0&downloaded=0&left=%d" % (
        urllib.parse.quote_from_bytes(info_hash), urllib.parse.quote_from_bytes(peer_id), left)


def run(binary, version):
    with tempfile.TemporaryDirectory(prefix="ostrel-metrics-") as workdir:
        tracker = Ostrel(workdir, binary, {"metrics_path": "/metrics"})
        tracker.start()
        try:
            port = tracker.port
            fetch(port, announce_target(b"A" * 20, b"1" * 20, 0))
            fetch(port, announce_target(b"A" * 20, b"2" * 20, 100), source="127.0.0.2")
            fetch(port, "/announce?info_hash=" + "B" * 20)  # no port and the rest: a failure
            fetch(port, "/scrape?info_hash=" + urllib.parse.quote_from_bytes(b"A" * 20))
            fetch(port, "/info.html")

            status, headers, _ = fetch(port, "/metrics", source="127.0.0.2")
            check(status == 403, "the metrics page is refused to an address outside metrics_allow (%d)" % status)
            status, headers, body = fetch(port, "/metrics")
            check(status == 200, "the metrics page answers 127.0.0.1")
            check(headers.get("Content-Type", "").startswith("text/plain; version=0.0.4"),
                  "the page names the text format 0.0.4")

            families = {f.name: f for f in text_string_to_metric_families(body.decode("utf-8"))}
            for name, kind in FAMILIES.items():
                check(name in families and families[name].type == kind,
                      "the parser finds %s as a %s" % (name, kind))
            unexpected = sorted(set(families) - set(FAMILIES))
            check(not unexpected, "no family beyond the documented ones %s" % unexpected)

            def value(name, **labels):
                for family in families.values():
                    for sample in family.samples:
                        if sample.name == name and all(sample.labels.get(k) == v
                                                       for k, v in labels.items()):
                            return sample.value
                raise Failure("no sample %s %s" % (name, labels))

            check(value("ostrel_requests_total", kind="announce") == 3, "three announces counted")
            check(value("ostrel_requests_total", kind="scrape") == 1, "one scrape counted")
            check(value("ostrel_requests_total", kind="page") == 1, "one page counted")
            check(value("ostrel_request_failures_total", reason="port missing") == 1,
                  "the failed announce is counted by its reason")
            check(value("ostrel_announce_duration_seconds_count") == 3,
                  "every announce is timed")
            check(value("ostrel_announce_duration_seconds_bucket", le="+Inf") == 3,
                  "the +Inf bucket holds every announce")
            check(value("ostrel_torrents") == 1 and value("ostrel_peers") == 2,
                  "one torrent with two peers")
            check(value("ostrel_seeders") == 1 and value("ostrel_leechers") == 1,
                  "one seeder and one leecher")
            check(value("ostrel_unique_peers") == 2, "two distinct peer addresses")
            check(value("ostrel_link_info", role="none") == 1, "no tracker link")
            check(value("ostrel_received_bytes_total") > 0 and value("ostrel_sent_bytes_total") > 0,
                  "the bytes of the closed connections are counted")
            check(value("ostrel_open_connections") >= 1, "the page's own connection is open")
            check(value("ostrel_build_info", version=version) == 1, "the build information")

            sent, received = udp_exchange(port)
            # The counts of what was sent back may trail the replies by a moment.
            expected = [
                ("ostrel_udp_requests_total", {"action": "connect"}, 1),
                ("ostrel_udp_requests_total", {"action": "announce"}, 1),
                ("ostrel_udp_requests_total", {"action": "scrape"}, 1),
                ("ostrel_udp_dropped_datagrams_total", {"reason": "malformed"}, 1),
                ("ostrel_udp_dropped_datagrams_total", {"reason": "connection_id"}, 1),
                ("ostrel_udp_dropped_datagrams_total", {"reason": "queue_full"}, 0),
                ("ostrel_udp_received_datagrams_total", {}, 5),
                ("ostrel_udp_sent_datagrams_total", {}, 3),
                ("ostrel_udp_received_bytes_total", {}, sent),
                ("ostrel_udp_sent_bytes_total", {}, received),
            ]
            for _ in range(50):
                body = fetch(port, "/metrics")[2].decode("utf-8")
                families = {f.name: f for f in text_string_to_metric_families(body)}
                if all(value(name, **labels) == want for name, labels, want in expected):
                    break
                time.sleep(0.1)
            for name, labels, want in expected:
                check(value(name, **labels) == want,
                      "%s %s is %d (%s)" % (name, labels, want, value(name, **labels)))
        except Exception:
            print(tracker.console(), file=sys.stderr)
            tracker.kill()
            raise
        tracker.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ostrel", required=True)
    parser.add_argument("--version", required=True, help="the version the program reports")
    args = parser.parse_args()
    return run_main(run, args.ostrel, args.version)


if __name__ == "__main__":
    sys.exit(main())
