"""A real ostrel in a scratch directory of its own, for the operations tests.

The program is copied beside its own vorn.cfg (it works in its executable's directory), started
on a free port bound to 127.0.0.1 and stopped with SIGINT, which must end it with status 0.
"""

import http.client
import os
import shutil
import signal
import socket
import subprocess
import time

START_TIMEOUT = 20.0
STOP_TIMEOUT = 20.0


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

    return value(0)[0]


class Ostrel:
    def __init__(self, workdir, binary, settings):
        self.workdir = workdir
        self.port = free_port()
        self.binary = os.path.join(workdir, "ostrel")
        self.console_path = os.path.join(workdir, "console.txt")
        self.process = None
        shutil.copy2(binary, self.binary)
        lines = ["port = %d" % self.port, "bind = 127.0.0.1", "vorn_debug = 0"]
        lines += ["%s = %s" % item for item in settings.items()]
        with open(os.path.join(workdir, "vorn.cfg"), "wb") as cfg:
            cfg.write(("\r\n".join(lines) + "\r\n").encode())

    def start(self):
        with open(self.console_path, "wb") as console:
            self.process = subprocess.Popen([self.binary], cwd="/", stdin=subprocess.DEVNULL,
                                            stdout=console, stderr=subprocess.STDOUT)

        def ready():
            if self.process.poll() is not None:
                raise Failure("ostrel exited early with status %d" % self.process.returncode)
            return port_answers(self.port)

        wait_for(ready, START_TIMEOUT, "ostrel to accept connections on port %d" % self.port)

    def console(self):
        try:
            return open(self.console_path, "rb").read().decode("utf-8", "replace")
        except OSError:
            return "(no console output)"

    def stop(self):
        self.process.send_signal(signal.SIGINT)
        try:
            status = self.process.wait(timeout=STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.kill()
            raise Failure("ostrel did not stop within %.0f s of SIGINT" % STOP_TIMEOUT)
        check(status == 0, "ostrel stops on SIGINT with status 0")

    def kill(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
