// A small tracker site for the page tests: real .torrent files made by mktorrent in the allowed
// directory, a style sheet and images under "/files/", tags, and peers announced over HTTP.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import zlib from "node:zlib";
import { decode, encode, infoHashHex } from "./bencode.mjs";
import { Ostrel, announcePeer, makeMultiFileTorrent, makeTorrent } from "./harness.mjs";

function crc32(bytes) {
  let crc = 0xffffffff;
  for (const byte of bytes) {
    crc ^= byte;
    for (let k = 0; k < 8; ++k) crc = crc & 1 ? (crc >>> 1) ^ 0xedb88320 : crc >>> 1;
  }
  return (crc ^ 0xffffffff) >>> 0;
}

// A PNG of one colour.
export function solidPng(width, height, [r, g, b]) {
  const chunk = (type, data) => {
    const length = Buffer.alloc(4);
    length.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, "latin1"), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body));
    return Buffer.concat([length, body, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bit depth
  header[9] = 2; // true colour
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array(width).fill([r, g, b]).flat())]);
  const pixels = zlib.deflateSync(Buffer.concat(Array(height).fill(row)));
  return Buffer.concat([
    Buffer.from("89504e470d0a1a0a", "hex"),
    chunk("IHDR", header),
    chunk("IDAT", pixels),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

// What a site operator would put in a style sheet for these pages: the classes the pages use.
export const styleSheet = `
body { font-family: sans-serif; font-size: 14px; margin: 16px 32px; color: #222; }
table { border-collapse: collapse; margin: 8px 0; }
th { background: #3b4a6b; color: white; padding: 4px 8px; text-align: left; }
th a.sort { color: #ffd; text-decoration: none; }
td { padding: 3px 8px; border-bottom: 1px solid #ddd; }
tr.odd { background: #f6f7fb; } tr.even { background: #fff; }
td.number, td.bytes, td.percent, th.number, th.bytes { text-align: right; }
.number_green { color: rgb(0, 128, 0); font-weight: bold; text-align: right; }
.number_yellow { color: rgb(176, 128, 0); font-weight: bold; text-align: right; }
.number_red { color: rgb(192, 0, 0); font-weight: bold; text-align: right; }
p.login1_index, p.login2_index, p.login1_stats, p.login2_stats { text-align: right; color: #666; }
p.search_results { font-style: italic; }
p.pagenum_bottom, p.pagenum_top { color: #444; }
p.denied { color: rgb(192, 0, 0); }
a.download { font-weight: bold; }
p.gen { color: #999; font-size: 11px; }
`;

export const torrents = [
  { name: "ubuntu-24.04-desktop.iso", size: 300000, tag: "Linux", seeders: 5, leechers: 2 },
  { name: "debian-12-netinst.iso", size: 200000, tag: "Linux", seeders: 1, leechers: 4 },
  { name: "fedora-40-workstation.iso", size: 250000, tag: "Linux", seeders: 0, leechers: 0 },
  { name: "live-at-the-hall.flac", size: 150000, tag: "Music", seeders: 2, leechers: 1 },
  { name: "holiday-2024.mkv", size: 400000, tag: "Video", seeders: 0, leechers: 3 },
  { name: "field-notes.txt", size: 5000, tag: "", seeders: 1, leechers: 0 },
  { name: "ubuntu-24.04-server.iso", size: 280000, tag: "Linux", seeders: 3, leechers: 0 },
];

// The album: a multi-file torrent.
export const album = {
  name: "concert-album",
  files: { "cd1/01-opening.flac": 120000, "cd1/02-encore.flac": 90000, "booklet.pdf": 30000 },
};

// Starts a tracker with the torrents above (every one kept before its first announce), their
// tags, and the peers of each; gives { tracker, hashes } with the info hash of every name.
export async function startSite(settings = {}) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "ostrel-site-"));
  const files = {
    "site/look.css": styleSheet,
    "site/linux.png": solidPng(24, 16, [233, 84, 32]),
    "site/fill.png": solidPng(1, 8, [60, 160, 60]),
    "site/trans.png": solidPng(1, 8, [220, 220, 220]),
  };
  const hashes = {};
  const tags = new Map();
  for (const torrent of torrents) {
    const made = makeTorrent(work, torrent.name, { size: torrent.size, comment: `About ${torrent.name}` });
    const bytes = fs.readFileSync(made);
    files[`torrents/${torrent.name}.torrent`] = bytes;
    hashes[torrent.name] = infoHashHex(decode(bytes));
    if (torrent.tag) {
      tags.set(Buffer.from(hashes[torrent.name], "hex").toString("latin1"), new Map([["tag", torrent.tag]]));
    }
  }
  const albumBytes = fs.readFileSync(makeMultiFileTorrent(work, album.name, album.files, { comment: "Two discs\nand a booklet" }));
  files[`torrents/${album.name}.torrent`] = albumBytes;
  hashes[album.name] = infoHashHex(decode(albumBytes));
  files["tags.vorn"] = encode(tags);
  fs.rmSync(work, { recursive: true, force: true });

  const tracker = await Ostrel.start({
    settings: {
      allowed_dir: "torrents",
      keep_dead: "1",
      vorn_file_dir: "site",
      vorn_style_sheet: "/files/look.css",
      vorn_per_page: "3",
      vorn_tag1: "Linux|/files/linux.png",
      vorn_tag2: "Music",
      vorn_tag3: "Video",
      vorn_show_average_left: "1",
      vorn_show_uploader: "1",
      image_bar_fill: "/files/fill.png",
      image_bar_trans: "/files/trans.png",
      ...settings,
    },
    files,
  });
  let peer = 0;
  for (const torrent of torrents) {
    for (let s = 0; s < torrent.seeders; ++s) {
      ++peer;
      await announcePeer(tracker, hashes[torrent.name], {
        peerId: `-SD${peer}-`,
        ip: `10.0.1.${peer}`,
        uploaded: 1000000 * s,
        downloaded: torrent.size,
      });
    }
    for (let l = 0; l < torrent.leechers; ++l) {
      ++peer;
      await announcePeer(tracker, hashes[torrent.name], {
        peerId: `-LC${peer}-`,
        ip: `10.0.2.${peer}`,
        left: Math.floor((torrent.size * (l + 1)) / (torrent.leechers + 1)),
        uploaded: 20000 * l,
        downloaded: 50000,
      });
    }
  }
  return { tracker, hashes };
}
