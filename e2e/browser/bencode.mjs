// Bencoding for the tests: decode a reply or a .torrent, encode one back, and the info hash.
import crypto from "node:crypto";

// Decodes `bytes` (a Buffer); strings stay Buffers, so that binary values survive.
export function decode(bytes) {
  let at = 0;
  const value = () => {
    const c = String.fromCharCode(bytes[at]);
    if (c === "i") {
      const end = bytes.indexOf(0x65, at);
      const number = BigInt(bytes.subarray(at + 1, end).toString());
      at = end + 1;
      return number;
    }
    if (c === "l") {
      ++at;
      const list = [];
      while (bytes[at] !== 0x65) list.push(value());
      ++at;
      return list;
    }
    if (c === "d") {
      ++at;
      const dict = new Map();
      while (bytes[at] !== 0x65) {
        const key = value().toString("latin1");
        dict.set(key, value());
      }
      ++at;
      return dict;
    }
    const colon = bytes.indexOf(0x3a, at);
    const length = Number(bytes.subarray(at, colon).toString());
    const text = bytes.subarray(colon + 1, colon + 1 + length);
    at = colon + 1 + length;
    return text;
  };
  return value();
}

// The canonical encoding (dictionary keys in byte order).
export function encode(value) {
  if (typeof value === "bigint" || typeof value === "number") return Buffer.from(`i${value}e`);
  if (typeof value === "string") value = Buffer.from(value, "latin1");
  if (Buffer.isBuffer(value)) return Buffer.concat([Buffer.from(`${value.length}:`), value]);
  if (Array.isArray(value)) return Buffer.concat([Buffer.from("l"), ...value.map(encode), Buffer.from("e")]);
  const keys = [...value.keys()].sort((a, b) => Buffer.compare(Buffer.from(a, "latin1"), Buffer.from(b, "latin1")));
  return Buffer.concat([
    Buffer.from("d"),
    ...keys.flatMap((key) => [encode(key), encode(value.get(key))]),
    Buffer.from("e"),
  ]);
}

// The 20-byte info hash of a decoded torrent, as 40 lower-case hexadecimal digits.
export function infoHashHex(torrent) {
  return crypto.createHash("sha1").update(encode(torrent.get("info"))).digest("hex");
}
