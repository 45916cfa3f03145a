#!/usr/bin/python3
"""Makes the torrent-kind fixtures with libtorrent (Debian's python3-libtorrent, 2.0 or later).

A version 1, a hybrid and a version 2 torrent, each of a single file and of a directory of
three files, over payloads of fixed bytes, so that the info hashes come out the same at every
run. Prints, for each file, what libtorrent itself says of it: the v1 hash, the v2 hash, the
name, the total size and the number of files without padding files.

    /usr/bin/python3 tests/data/tracker/torrent-kinds/make_torrents.py
"""

import os
import tempfile

import libtorrent as lt

HERE = os.path.dirname(os.path.abspath(__file__))
PIECE_LENGTH = 16384
# Sizes that are no multiple of the piece length, so that a hybrid gets padding files.
FILES = [("alpha.bin", 20000), (os.path.join("docs", "beta.txt"), 5000), ("gamma.bin", 30000)]
KINDS = [("v1", lt.create_torrent.v1_only), ("hybrid", 0), ("v2", lt.create_torrent.v2_only)]


def payload(size, seed):
    return bytes((i * 31 + seed * 7) % 251 for i in range(size))


def make(kind, flags, root, name):
    storage = lt.file_storage()
    lt.add_files(storage, os.path.join(root, name))
    maker = lt.create_torrent(storage, PIECE_LENGTH, flags)
    maker.set_creator("ostrel fixtures")
    maker.set_comment("made by make_torrents.py")
    maker.add_tracker("http://127.0.0.1:6969/announce")
    lt.set_piece_hashes(maker, root)
    entry = maker.generate()
    entry.pop(b"creation date", None)
    data = lt.bencode(entry)
    path = os.path.join(HERE, "%s-%s.torrent" % (kind, "multi" if name == "set" else "single"))
    with open(path, "wb") as out:
        out.write(data)
    info = lt.torrent_info(data)
    hashes = info.info_hashes()
    files = info.files()
    real = [i for i in range(files.num_files()) if not files.file_flags(i) & lt.file_storage.flag_pad_file]
    print("%s v1=%s v2=%s name=%s size=%d files=%d" % (
        os.path.basename(path), hashes.v1.to_bytes().hex() if hashes.has_v1() else "-",
        hashes.v2.to_bytes().hex() if hashes.has_v2() else "-", info.name(),
        sum(files.file_size(i) for i in real), len(real)))


def main():
    with tempfile.TemporaryDirectory() as root:
        with open(os.path.join(root, "single.bin"), "wb") as out:
            out.write(payload(40000, 1))
        for index, (relative, size) in enumerate(FILES):
            path = os.path.join(root, "set", relative)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as out:
                out.write(payload(size, index + 2))
        for kind, flags in KINDS:
            make(kind, flags, root, "single.bin")
            make(kind, flags, root, "set")


if __name__ == "__main__":
    main()
