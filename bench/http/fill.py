"""Filling a tracker over HTTP with many peers, each with an address of its own, and reading
what it then holds: its resident memory and the peers a full scrape counts. Used by memory.py
and stall.py."""

import multiprocessing
import socket

import run


def address(p):
    return "10.%d.%d.%d" % ((p >> 16) & 255, (p >> 8) & 255, p & 255)


def fill_path(p, torrents):
    return ("/announce?info_hash=%s&peer_id=%s&port=%d&uploaded=0&downloaded=0&left=%s"
            "&compact=1&numwant=0&event=started&ip=%s"
            % (run.escape(run.info_hash(p % torrents)), run.escape(run.peer_id(p)),
               10000 + p // torrents, "0" if p % 5 == 0 else "1048576", address(p)))


def fill_share(port, first, step, peers, torrents):
    """Peers first, first + step, ... announce once over kept-alive connections (a new one
    whenever the server closes); returns the refused count."""
    refused = 0
    sock, buffer = None, b""
    for p in range(first, peers, step):
        request = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % fill_path(p, torrents)).encode()
        for attempt in range(3):
            if sock is None:
                sock, buffer = socket.create_connection(("127.0.0.1", port)), b""
            try:
                sock.sendall(request)
                reply, buffer = run.read_reply(sock, buffer)
                break
            except (ConnectionError, BrokenPipeError):
                sock.close()
                sock = None
        else:
            refused += 1
            continue
        if reply.status != 200 or b"failure reason" in reply.body:
            refused += 1
        if reply.closes:
            sock.close()
            sock = None
    if sock is not None:
        sock.close()
    return refused


def fill(port, peers, torrents, workers=8):
    with multiprocessing.Pool(workers) as pool:
        return sum(pool.starmap(fill_share,
                                [(port, k, workers, peers, torrents) for k in range(workers)]))


def resident_bytes(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def decode(data, i=0):
    """A small bencode decoder: (value, next position)."""
    c = data[i:i + 1]
    if c == b"i":
        end = data.index(b"e", i)
        return int(data[i + 1:end]), end + 1
    if c == b"l":
        i, items = i + 1, []
        while data[i:i + 1] != b"e":
            item, i = decode(data, i)
            items.append(item)
        return items, i + 1
    if c == b"d":
        i, items = i + 1, {}
        while data[i:i + 1] != b"e":
            key, i = decode(data, i)
            items[key], i = decode(data, i)
        return items, i + 1
    colon = data.index(b":", i)
    length = int(data[i:colon])
    return data[colon + 1:colon + 1 + length], colon + 1 + length


def scraped_peers(port):
    """Seeders plus leechers of a full scrape, or None when the server gives none."""
    with socket.create_connection(("127.0.0.1", port)) as sock:
        sock.sendall(b"GET /scrape HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        reply, _ = run.read_reply(sock, b"")
    try:
        files = decode(reply.body)[0][b"files"]
    except (ValueError, KeyError, IndexError, TypeError):
        return None
    return sum(entry.get(b"complete", 0) + entry.get(b"incomplete", 0) for entry in files.values())
