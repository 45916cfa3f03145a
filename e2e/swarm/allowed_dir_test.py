#!/usr/bin/python3
"""The allowed directory of a running tracker, with torrent files made by mktorrent.

Checks that announces for unknown info hashes are refused and known ones accepted, that scrapes
name the known torrents, that a rescan picks up a file added while the tracker runs, and that an
invalid torrent file is moved into the archive directory.

    allowed_dir_test.py --ostrel build/default/ostrel
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from ostrel_e2e import Failure, Ostrel, bdecode, info_hash_of, wait_for  # noqa: E402

# A rescan runs every parse_allowed_interval minutes; one minute is the shortest.
RESCAN_TIMEOUT = 100.0


def make_torrent(root, name, announce_url, torrents_dir):
    payload = os.path.join(root, name)
    with open(payload, "wb") as out:
        out.write(os.urandom(50000))
    path = os.path.join(torrents_dir, name + ".torrent")
    subprocess.run(["mktorrent", "-a", announce_url, "-l", "15", "-o", path, payload],
                   check=True, stdout=subprocess.DEVNULL)
    return path


def get(tracker, target):
    with urllib.request.urlopen("http://127.0.0.1:%d%s" % (tracker.port, target),
                                timeout=5) as reply:
        return bdecode(reply.read())


def announce(tracker, info_hash):
    query = urllib.parse.urlencode({"info_hash": info_hash, "peer_id": b"-E2E000-abcdefghijkl",
                                    "port": 6881, "uploaded": 0, "downloaded": 0, "left": 0,
                                    "compact": 1})
    return get(tracker, "/announce?" + query)


def scraped_names(tracker):
    files = get(tracker, "/scrape").get("files", {})
    return sorted(entry.get("name", b"").decode() for entry in files.values())


def check(condition, message):
    if not condition:
        raise Failure(message)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ostrel", required=True, help="path of the built ostrel binary")
    args = parser.parse_args()
    root = tempfile.mkdtemp(prefix="ostrel-allowed-")
    tracker_dir = os.path.join(root, "tracker")
    torrents_dir = os.path.join(tracker_dir, "torrents")
    archive_dir = os.path.join(tracker_dir, "archive")
    for directory in (tracker_dir, torrents_dir, archive_dir):
        os.makedirs(directory)
    settings = {"allowed_dir": torrents_dir, "vorn_archive_dir": archive_dir,
                "vorn_delete_invalid": 1, "parse_allowed_interval": 1, "keep_dead": 1}
    tracker = Ostrel(tracker_dir, args.ostrel, settings)
    try:
        known = make_torrent(root, "known", tracker.announce_url, torrents_dir)
        with open(os.path.join(torrents_dir, "broken.torrent"), "wb") as broken:
            broken.write(b"d8:announce3:urle")
        tracker.start()

        reply = announce(tracker, info_hash_of(known))
        check("failure reason" not in reply, "known torrent refused: %r" % reply)
        reply = announce(tracker, b"\x01" * 20)
        check(reply.get("failure reason") ==
              b"requested download is not authorized for use with this tracker",
              "unknown torrent not refused: %r" % reply)
        check(scraped_names(tracker) == ["known"], "scrape names %r" % scraped_names(tracker))
        check(os.path.exists(os.path.join(archive_dir, "broken.torrent")) and
              not os.path.exists(os.path.join(torrents_dir, "broken.torrent")),
              "the invalid torrent file was not archived")

        later = make_torrent(root, "later", tracker.announce_url, torrents_dir)
        wait_for(lambda: "failure reason" not in announce(tracker, info_hash_of(later)),
                 RESCAN_TIMEOUT, "a rescan to pick up a new torrent file", 1.0)
        check(scraped_names(tracker) == ["known", "later"],
              "scrape names after the rescan %r" % scraped_names(tracker))
        tracker.stop()
    except (Failure, OSError) as failure:
        print("FAIL %s\n--- console\n%s" % (failure, tracker.console()))
        return 1
    finally:
        tracker.kill()
        shutil.rmtree(root, ignore_errors=True)
    print("ok   allowed directory")
    return 0


if __name__ == "__main__":
    sys.exit(main())
