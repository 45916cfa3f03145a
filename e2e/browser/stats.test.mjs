// The statistics page as a visitor and an editor use it: opened from the index, its file
// information, contents, seeders and leechers with sorting, and the change of a torrent's name,
// tag and global flag through the edit form (with no accounts, every visitor may edit).
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { launchBrowser, screenshot } from "./harness.mjs";
import { album, startSite } from "./site_support.mjs";

let site;
let browser;

before(async () => {
  site = await startSite({ vorn_show_file_contents: "1" });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  assert.equal(await site?.tracker.stop(), 0);
  site?.tracker.remove();
});

// The cells of each row of a peer table, as text.
const rowsOf = (page, summary) =>
  page
    .locator(`table[summary="${summary}"] tr`)
    .evaluateAll((rows) => rows.slice(1).map((row) => [...row.cells].map((cell) => cell.textContent)));

test("a statistics page opened from the index", async () => {
  const page = await browser.newPage();
  await page.goto(site.tracker.url("/?search=debian"));
  await page.locator("a.stats", { hasText: "debian-12-netinst.iso" }).click();
  await page.waitForURL(new RegExp(`/stats\\.html\\?info_hash=${site.hashes["debian-12-netinst.iso"]}$`));
  assert.equal(await page.title(), "ostrel - Torrent Info");
  const facts = await page.locator("ul li").allTextContents();
  assert.equal(facts[0], "Name: debian-12-netinst.iso");
  assert.equal(facts[1], `Info Hash: ${site.hashes["debian-12-netinst.iso"]}`);
  assert.equal(facts[3], "Size: 195.31 KB");
  assert.equal(await page.locator("td.com_body").textContent(), "About debian-12-netinst.iso");
  assert.equal(await page.locator("p", { hasText: /^Seeders/ }).textContent(), "Seeders (1)");
  assert.equal(await page.locator("p", { hasText: /^Leechers/ }).textContent(), "Leechers (4)");
  const leechers = await rowsOf(page, "leechers");
  // Least left first: the last one announced lacks the most.
  assert.deepEqual(
    leechers.map((cells) => cells[0]),
    ["10.0.2.9", "10.0.2.10", "10.0.2.11", "10.0.2.12"],
  );
  assert.match(leechers[0][3], /^156\.25 KB \(80%\)$/);
  const download = page.locator("a.download");
  assert.equal(await download.getAttribute("href"), `/torrent.html?info_hash=${site.hashes["debian-12-netinst.iso"]}`);
  await screenshot(page, "stats");

  // Sorting the leechers by uploaded, most first.
  await page.locator('table[summary="leechers"] th', { hasText: "Uploaded" }).locator("a", { hasText: "-" }).click();
  await page.waitForURL(/sort=6$/);
  assert.deepEqual(
    (await rowsOf(page, "leechers")).map((cells) => cells[0]),
    ["10.0.2.12", "10.0.2.11", "10.0.2.10", "10.0.2.9"],
  );
  const ratio = page.locator('table[summary="leechers"] tr').nth(1).locator("td").last();
  assert.equal(await ratio.textContent(), "1.200");
  assert.equal(await ratio.getAttribute("class"), "number_green");
  await screenshot(page, "stats-sorted");
});

test("the contents of a multi-file torrent", async () => {
  const page = await browser.newPage();
  await page.goto(site.tracker.url(`/stats.html?info_hash=${site.hashes[album.name]}`));
  const contents = await page
    .locator('table[summary="contents"] tr')
    .evaluateAll((rows) => rows.map((row) => [...row.cells].map((cell) => cell.textContent)));
  assert.deepEqual(contents, [
    ["booklet.pdf", "29.29 KB"],
    ["cd1/01-opening.flac", "117.18 KB"],
    ["cd1/02-encore.flac", "87.89 KB"],
  ]);
  // The comment's line break is kept.
  assert.equal(await page.locator("td.com_body code").innerHTML(), "Two discs<br>and a booklet");
  await screenshot(page, "stats-contents");
});

test("an editor changes a torrent's name, tag and global flag", async () => {
  const page = await browser.newPage();
  const hash = site.hashes["holiday-2024.mkv"];
  await page.goto(site.tracker.url(`/stats.html?info_hash=${hash}`));
  await page.locator("a", { hasText: "EDIT THIS TORRENT" }).click();
  await page.locator("h2", { hasText: "Change Torrent Info" }).waitFor();
  assert.equal(await page.locator('select[name="tag"]').inputValue(), "Video");
  await page.locator('input[name="name"]').fill("Holiday <2024> & friends");
  await page.locator('input[name="uploader"]').fill("alice");
  await page.locator('input[name="infolink"]').fill("https://example.org/holiday?a=1&b=2");
  await page.locator('select[name="tag"]').selectOption("Music");
  await page.locator('input[name="global"]').check();
  await screenshot(page, "edit-form");
  await page.locator('input[type="submit"]').click();

  await page.locator("text=Are you sure you want to change the torrent's info?").waitFor();
  await screenshot(page, "edit-ask");
  await page.locator("a", { hasText: "YES" }).click();
  await page.locator("li", { hasText: "Set global flag" }).waitFor();
  assert.deepEqual(await page.locator("ul li").allTextContents(), [
    'Changed name to "Holiday <2024> & friends" (blank values mean no change).',
    'Changed tag to "Music" (blank values mean no change).',
    'Changed uploader to "alice" (blank values mean no change).',
    'Changed info link to "https://example.org/holiday?a=1&b=2" (blank values mean no change).',
    'Set global flag to "TRUE".',
  ]);
  await screenshot(page, "edit-done");

  // The index shows the new name, tag, uploader and the global mark.
  await page.goto(site.tracker.url("/?filter=Music&sort=1"));
  const row = page.locator('table[summary="files"] tr', { hasText: "Holiday <2024> & friends" });
  assert.equal(await row.locator("td").first().textContent(), "Music");
  assert.ok((await row.textContent()).includes("[Delete][G]"));
  assert.ok((await row.textContent()).includes("alice"));
  await screenshot(page, "index-after-edit");

  // The statistics page still names the file as the torrent does.
  await page.goto(site.tracker.url(`/stats.html?info_hash=${hash}`));
  assert.equal(await page.locator("ul li").first().textContent(), "Name: holiday-2024.mkv");
});
