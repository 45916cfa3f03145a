// A hybrid torrent (version 1 and version 2 in one info dictionary, made by libtorrent) in a
// real browser: uploaded through the form, listed once with the peers of both its hashes,
// reachable by either hash, and downloaded byte for byte as it was made.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, test } from "node:test";
import { Ostrel, announcePeer, launchBrowser, screenshot } from "./harness.mjs";

const fixture = path.join(
  path.dirname(fileURLToPath(import.meta.url)),
  "../../tests/data/tracker/torrent-kinds/hybrid-multi.torrent",
);
// Its v1 hash, and its v2 hash cut to the 20 bytes that version 2 clients announce.
const v1Hash = "1c519967ddc2ed3e877031cb66ea24d067651d43";
const v2Hash = "172f755867abbca84de0942072dd7e8044a45ee0";

let tracker;
let browser;

before(async () => {
  tracker = await Ostrel.start({
    settings: {
      allowed_dir: "torrents",
      vorn_upload_dir: "torrents",
      // A visitor may view, download and upload.
      vorn_guest_access: "11",
    },
    files: { "torrents/README": "uploads land here\n" },
  });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  assert.equal(await tracker?.stop(), 0);
  tracker?.remove();
});

test("a hybrid torrent is uploaded through the form", async () => {
  const page = await browser.newPage();
  await page.goto(tracker.url("/upload.html"));
  const [chooser] = await Promise.all([page.waitForEvent("filechooser"), page.click("input[name=torrent]")]);
  await chooser.setFiles(fixture);
  await page.click("input[type=submit][value=Upload]");
  await page.waitForSelector("h3");
  assert.equal(await page.textContent("h3"), "Upload Successful");
  assert.match(await page.textContent("body"), /The uploaded file is ready/);
  await screenshot(page, "01-uploaded");
  await page.close();
});

test("it is listed once, with the peers of both its hashes", async () => {
  // A version 1 seeder, and a seeder and a leecher that announce the v2 hash.
  for (const [hash, peerId, left] of [
    [v1Hash, "-V1SEED-", 0],
    [v2Hash, "-V2SEED-", 0],
    [v2Hash, "-V2LEECH", 27500],
  ]) {
    const reply = await announcePeer(tracker, hash, { peerId, left });
    assert.doesNotMatch(reply.toString("latin1"), /failure reason/, hash);
  }
  const page = await browser.newPage();
  await page.goto(tracker.url("/index.html"));
  const rows = page.locator("a.stats[href^='/stats.html?info_hash=']");
  assert.equal(await rows.count(), 1);
  assert.equal(await rows.first().getAttribute("href"), `/stats.html?info_hash=${v1Hash}`);
  assert.equal(await rows.first().textContent(), "set");
  const cells = await page.locator("table[summary=files] tr").nth(1).locator("td").allTextContents();
  // Size, files, seeders, leechers: the padding files are not counted, the swarms are summed.
  assert.deepEqual(cells.slice(2, 6), ["53.71 KB", "3", "2", "1"]);
  await screenshot(page, "02-listed-once");

  // The v2 hash opens the same statistics page, with every peer of both swarms.
  await page.goto(tracker.url(`/stats.html?info_hash=${v2Hash}`));
  const body = await page.textContent("body");
  assert.match(body, /Name: set/);
  assert.match(body, /Seeders \(2\)/);
  assert.match(body, /Leechers \(1\)/);
  await screenshot(page, "03-statistics-by-v2-hash");
  await page.close();
});

test("its download is the file as libtorrent made it", async () => {
  const page = await browser.newPage();
  await page.goto(tracker.url("/index.html"));
  const [download] = await Promise.all([page.waitForEvent("download"), page.click("a.download")]);
  assert.equal(download.suggestedFilename(), "hybrid-multi.torrent");
  const bytes = fs.readFileSync(await download.path());
  assert.ok(bytes.equals(fs.readFileSync(fixture)), "the download equals the uploaded file");
  // The v2 hash names the same file.
  const byV2 = await page.request.get(tracker.url(`/torrent.html?info_hash=${v2Hash}`));
  assert.equal(byV2.status(), 200);
  assert.ok(Buffer.from(await byV2.body()).equals(bytes));
  await page.close();
});
