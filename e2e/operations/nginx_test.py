#!/usr/bin/python3
"""ostrel behind Debian's nginx as a reverse proxy, with trusted_proxies naming that proxy.

The addresses of the loopback network keep the three parties apart: nginx listens on 127.0.0.1
and connects to ostrel from 127.0.0.2 (proxy_bind), the only address in trusted_proxies; the test
client connects from 127.0.0.3. nginx runs with its own configuration, pid file, logs and temp
paths in a scratch directory, in the foreground, and is stopped by the test: the system's nginx
service is never touched.

Checked: an announce through nginx is recorded with the client's address (also when the client
sends an X-Forwarded-For of its own, which nginx only extends); the access log names the same
address; the same header sent straight to ostrel changes nothing; the site's pages work through
the proxy; and the metrics page, open to 127.0.0.1 and to the proxy's own address, stays closed
to a client that comes through the proxy from elsewhere.

    nginx_test.py --ostrel build/default/ostrel

Needs Debian's nginx.
"""

import argparse
import glob
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from ostrel_e2e import (START_TIMEOUT, STOP_TIMEOUT, Failure, Ostrel, bdecode,  # noqa: E402
                        check, fetch, free_port, port_answers, run_main, wait_for)

PROXY_SOURCE = "127.0.0.2"
CLIENT = "127.0.0.3"
OTHER = "127.0.0.4"

NGINX_CONFIG = """
daemon off;
master_process on;
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log info;
events {{ worker_connections 64; }}
http {{
    access_log {dir}/access.log;
    client_body_temp_path {dir}/client_body;
    proxy_temp_path {dir}/proxy;
    fastcgi_temp_path {dir}/fastcgi;
    uwsgi_temp_path {dir}/uwsgi;
    scgi_temp_path {dir}/scgi;
    server {{
        listen 127.0.0.1:{listen};
        location / {{
            proxy_pass http://127.0.0.1:{upstream};
            proxy_bind {source};
            proxy_set_header Host $host;
            proxy_set_header X-Real-IP $remote_addr;
            proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
        }}
    }}
}}
"""


class Nginx:
    def __init__(self, workdir, upstream):
        self.dir = os.path.join(workdir, "nginx")
        os.makedirs(self.dir)
        self.port = free_port()
        self.config = os.path.join(self.dir, "nginx.conf")
        with open(self.config, "w") as cfg:
            cfg.write(NGINX_CONFIG.format(dir=self.dir, listen=self.port, upstream=upstream,
                                          source=PROXY_SOURCE))
        self.process = None

    def start(self):
        binary = shutil.which("nginx") or "/usr/sbin/nginx"
        # -e: the error log before the configuration is read, also in the scratch directory.
        self.process = subprocess.Popen(
            [binary, "-p", self.dir, "-c", self.config, "-e", os.path.join(self.dir, "error.log")],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)

        def ready():
            if self.process.poll() is not None:
                raise Failure("nginx exited early with status %d:\n%s" %
                              (self.process.returncode, self.errors()))
            return port_answers(self.port)

        wait_for(ready, START_TIMEOUT, "nginx to listen on port %d" % self.port)

    def errors(self):
        try:
            return open(os.path.join(self.dir, "error.log")).read()
        except OSError:
            return "(no error log)"

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGQUIT)  # graceful: workers finish, then the master
            try:
                self.process.wait(timeout=STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def announce_target(info_hash, peer_id, port):
    return "/announce?info_hash=%s&peer_id=%s&port=%d&uploaded=0&downloaded=0&left=100" % (
        urllib.parse.quote_from_bytes(info_hash), urllib.parse.quote_from_bytes(peer_id), port)


def peer_addresses(tracker_port, info_hash):
    """Peer id -> recorded address of every peer of the torrent, as a new peer is told them."""
    _, _, body = fetch(tracker_port, announce_target(info_hash, b"z" * 20, 1))
    reply = bdecode(body)
    return {peer["peer id"]: peer["ip"].decode() for peer in reply.get("peers", [])}


def run(binary):
    with tempfile.TemporaryDirectory(prefix="ostrel-nginx-") as workdir:
        logs = os.path.join(workdir, "logs")
        os.makedirs(logs)
        tracker = Ostrel(workdir, binary, {
            "trusted_proxies": PROXY_SOURCE,
            "metrics_path": "/metrics",
            "metrics_allow": "127.0.0.1 " + PROXY_SOURCE,
            "vorn_access_log_dir": logs,
            "vorn_flush_interval": "0",
        })
        tracker.start()
        nginx = Nginx(workdir, tracker.port)
        try:
            nginx.start()
            torrent = b"T" * 20

            status, _, _ = fetch(nginx.port, announce_target(torrent, b"a" * 20, 6881),
                                 source=CLIENT)
            check(status == 200, "an announce through nginx is answered")
            status, _, _ = fetch(nginx.port, announce_target(torrent, b"b" * 20, 6882),
                                 source=CLIENT, headers={"X-Forwarded-For": "203.0.113.7"})
            check(status == 200, "an announce with a forged X-Forwarded-For through nginx too")
            fetch(tracker.port, announce_target(torrent, b"c" * 20, 6883), source=OTHER,
                  headers={"X-Forwarded-For": "203.0.113.8", "X-Real-IP": "203.0.113.9"})

            peers = peer_addresses(tracker.port, torrent)
            check(peers.get(b"a" * 20) == CLIENT,
                  "the announce through nginx records the client's address %s" % peers)
            check(peers.get(b"b" * 20) == CLIENT,
                  "a client's own X-Forwarded-For entry is not believed")
            check(peers.get(b"c" * 20) == OTHER,
                  "the headers sent straight to ostrel are ignored")

            access = "".join(open(path).read() for path in glob.glob(os.path.join(logs, "*.log")))
            lines = [line for line in access.splitlines() if "peer_id=aaaa" in line]
            check(len(lines) == 1 and lines[0].startswith(CLIENT + " "),
                  "the access log names the client behind the proxy")

            status, headers, body = fetch(nginx.port, "/", source=CLIENT)
            check(status == 200 and b"<html" in body.lower() and b"ostrel" in body,
                  "the index page comes through the proxy")
            status, _, body = fetch(nginx.port, "/info.html", source=CLIENT)
            check(status == 200 and b"ostrel" in body, "the info page comes through the proxy")
            status, _, body = fetch(nginx.port, "/scrape?info_hash=" +
                                    urllib.parse.quote_from_bytes(torrent), source=CLIENT)
            check(status == 200 and bdecode(body)["files"][torrent.decode()]["incomplete"] == 4,
                  "a scrape comes through the proxy")
            status, _, _ = fetch(nginx.port, "/nowhere", source=CLIENT)
            check(status == 404, "an unknown path is still 404 through the proxy")

            # metrics_allow names the proxy's own address too: that must not open the page to
            # whoever comes through the proxy.
            status, _, _ = fetch(nginx.port, "/metrics", source=CLIENT)
            check(status == 403, "the metrics page stays closed to a client behind the proxy")
            status, _, _ = fetch(nginx.port, "/metrics", source="127.0.0.1")
            check(status == 200, "the metrics page answers an allowed client through the proxy")
        except Exception:
            print(tracker.console(), file=sys.stderr)
            print(nginx.errors(), file=sys.stderr)
            nginx.stop()
            tracker.kill()
            raise
        nginx.stop()
        tracker.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ostrel", required=True)
    args = parser.parse_args()
    return run_main(run, args.ostrel)


if __name__ == "__main__":
    sys.exit(main())
