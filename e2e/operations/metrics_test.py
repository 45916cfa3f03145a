#!/usr/bin/python3
"""The metrics page of a real ostrel, read by Prometheus' own parser.

ostrel runs with metrics_path set; after an announce, a failed announce, a scrape and a page the
page is fetched from 127.0.0.1 and parsed with Debian's python3-prometheus-client, which must
find every family the tracker documents, of its type, with the values that traffic gives. The
same page asked for from another loopback address (not in metrics_allow) is refused.

    metrics_test.py --ostrel build/default/ostrel --version 0.1.0

Needs Debian's python3-prometheus-client (for /usr/bin/python3).
"""

import argparse
import sys
import tempfile
import urllib.parse

from prometheus_client.parser import text_string_to_metric_families

from ostrel_instance import Failure, Ostrel, check, fetch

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
}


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
    try:
        run(args.ostrel, args.version)
    except Failure as failure:
        print("FAIL " + str(failure), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
