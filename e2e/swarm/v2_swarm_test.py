#!/usr/bin/python3
"""A libtorrent seeder and leecher complete version 2 torrents through ostrel.

The torrents (one file, and a directory of files) are made by libtorrent as version 2 only and
lie in the tracker's allowed directory, so that the tracker serves nothing else. Both peers
announce the v2 info hash cut to 20 bytes; the leecher's copy must equal the original byte for
byte, and the scrape of that hash must name the torrent and count both peers as seeders at the
end.

    v2_swarm_test.py --ostrel build/default/ostrel
"""

import argparse
import os
import sys
import tempfile
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from ostrel_e2e import (START_TIMEOUT, TRANSFER_TIMEOUT, Clients, Failure,  # noqa: E402
                        Libtorrent, Ostrel, Results, bdecode, clean_up, make_payloads,
                        swarm_dirs, wait_for)


def make_v2_torrent(lt, payload, announce_url, path):
    storage = lt.file_storage()
    lt.add_files(storage, payload.path_in(payload.origin))
    maker = lt.create_torrent(storage, 65536, lt.create_torrent.v2_only)
    maker.add_tracker(announce_url)
    lt.set_piece_hashes(maker, payload.origin)
    with open(path, "wb") as out:
        out.write(lt.bencode(maker.generate()))
    info = lt.torrent_info(path)
    hashes = info.info_hashes()
    if hashes.has_v1() or not hashes.has_v2():
        raise Failure("libtorrent did not make a v2-only torrent of %s" % payload.name)
    return hashes.v2.to_bytes()[:20]


def scrape(tracker, info_hash):
    url = "http://127.0.0.1:%d/scrape?info_hash=%s" % (
        tracker.port, urllib.parse.quote_from_bytes(info_hash))
    with urllib.request.urlopen(url, timeout=5) as reply:
        files = bdecode(reply.read()).get("files", {})
    for key, counts in files.items():
        if key.encode("latin-1") == info_hash:
            return counts
    return {}


def run_swarm(tracker, payload, torrent, info_hash, workdir):
    seed_dir, leech_dir = swarm_dirs(payload, workdir)
    with Clients() as clients:
        seeder = clients.add(Libtorrent(torrent, seed_dir))

        def seeder_known():
            seeder.seeding()
            return scrape(tracker, info_hash).get("complete", 0) >= 1

        wait_for(seeder_known, START_TIMEOUT, "the tracker to count the v2 seeder", 0.1)
        leecher = clients.add(Libtorrent(torrent, leech_dir))
        wait_for(leecher.seeding, TRANSFER_TIMEOUT, "libtorrent to complete the v2 download")

        def both_seeding():
            seeder.seeding()
            leecher.seeding()
            return scrape(tracker, info_hash).get("complete", 0) >= 2

        # The leecher announces its completion at once; the scrape then counts two seeders.
        wait_for(both_seeding, START_TIMEOUT, "the tracker to count two v2 seeders", 0.1)
        counts = scrape(tracker, info_hash)
        if counts.get("name") != payload.name.encode():
            raise Failure("scrape names the torrent %r, not %r" % (counts.get("name"),
                                                                   payload.name))
        leecher.stop()
        payload.check_copy(leech_dir)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ostrel", required=True, help="path of the built ostrel binary")
    parser.add_argument("--keep", action="store_true", help="keep the scratch directory")
    args = parser.parse_args()
    try:
        import libtorrent as lt
    except ImportError:
        print("FAIL: %s cannot import libtorrent (apt-get install python3-libtorrent)"
              % sys.executable)
        return 1

    root = tempfile.mkdtemp(prefix="ostrel-v2-swarm-")
    tracker_dir = os.path.join(root, "tracker")
    os.makedirs(tracker_dir)
    tracker = Ostrel(tracker_dir, args.ostrel,
                     {"allowed_dir": os.path.join(tracker_dir, "torrents")})
    results = Results()
    try:
        payloads = make_payloads(root)
        os.makedirs(tracker.allowed_dir)
        torrents = {}
        for payload in payloads:
            path = os.path.join(tracker.allowed_dir, payload.name + ".torrent")
            torrents[payload.name] = (path, make_v2_torrent(lt, payload, tracker.announce_url,
                                                            path))
        tracker.start()
        for payload in payloads:
            workdir = os.path.join(root, "v2-" + payload.name)
            os.makedirs(workdir)
            results.run("v2 %s" % payload.name, run_swarm, tracker, payload,
                        *torrents[payload.name], workdir)
        results.stop(tracker)
    except Failure as failure:
        results.fail(failure)
    finally:
        clean_up(tracker, root, args.keep, results.failed)
    return results.status()


if __name__ == "__main__":
    sys.exit(main())
