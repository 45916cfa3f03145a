// The index page as a visitor uses it: the list of torrents, sorting by a column, searching,
// paging, the tag filter, and deleting a torrent (with no accounts, every visitor may).
import assert from "node:assert/strict";
import fs from "node:fs";
import { after, before, test } from "node:test";
import { launchBrowser, screenshot } from "./harness.mjs";
import { startSite, torrents } from "./site_support.mjs";

let site;
let browser;

before(async () => {
  site = await startSite();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  assert.equal(await site?.tracker.stop(), 0);
  site?.tracker.remove();
});

// The names in the table, in page order.
const namesOf = (page) =>
  page.locator('table[summary="files"] td.name a.stats[href^="/stats.html"]').allTextContents();

test("the index lists the torrents with their seeders and leechers", async () => {
  const page = await browser.newPage();
  const response = await page.goto(site.tracker.url("/"));
  assert.equal(response.status(), 200);
  assert.equal(await page.title(), "ostrel");
  await assert.doesNotReject(page.locator("p.pagenum_top", { hasText: "You are viewing page 1" }).waitFor());
  assert.equal((await namesOf(page)).length, 3);
  // The newest first: every file was written at about the same time, so only the count and
  // the columns are certain here.
  const header = await page.locator('table[summary="files"] tr').first().locator("th").allTextContents();
  assert.deepEqual(
    header.map((text) => text.replace(/\+ -$/, "").trim()),
    ["Type", "Name", "Torrent", "Size", "Files", "Seed", "Peer", "Added", "Average Progress", "Tracker", "User", "Admin"],
  );
  await screenshot(page, "index");
});

test("sorting by name and by seeders", async () => {
  const page = await browser.newPage();
  await page.goto(site.tracker.url("/"));
  await page.locator("th.name a.sort", { hasText: "+" }).click();
  await page.waitForURL(/sort=1$/);
  const sorted = torrents.map((t) => t.name).concat("concert-album").sort();
  assert.deepEqual(await namesOf(page), sorted.slice(0, 3));
  await screenshot(page, "sorted-by-name");

  await page.locator("th", { hasText: "Seed" }).locator("a.sort", { hasText: "-" }).click();
  await page.waitForURL(/sort=12$/);
  const first = page.locator('table[summary="files"] tr.odd').first();
  assert.equal(await first.locator("td.name").first().textContent(), "ubuntu-24.04-desktop.iso");
  const seeders = first.locator("td.number_green").first();
  assert.equal(await seeders.textContent(), "5");
  assert.equal(await seeders.evaluate((cell) => getComputedStyle(cell).color), "rgb(0, 128, 0)");
  await screenshot(page, "sorted-by-seeders");
});

test("paging through the list", async () => {
  const page = await browser.newPage();
  await page.goto(site.tracker.url("/?sort=1"));
  const navigation = page.locator("p.pagenum_bottom");
  assert.equal((await navigation.textContent()).replace(/\s+/g, " ").trim(), "Page: 1 | 2 | 3");
  await navigation.locator("a", { hasText: "2" }).click();
  await page.waitForURL(/page=1&sort=1$/);
  await page.locator("p.pagenum_top", { hasText: "You are viewing page 2" }).waitFor();
  const sorted = torrents.map((t) => t.name).concat("concert-album").sort();
  assert.deepEqual(await namesOf(page), sorted.slice(3, 6));
  await screenshot(page, "page-2");
});

test("searching names keeps the sort", async () => {
  const page = await browser.newPage();
  await page.goto(site.tracker.url("/?sort=11"));
  await page.locator('input[name="search"]').fill("UBUNTU");
  await page.locator('input[name="search"]').press("Enter");
  await page.waitForURL(/search=UBUNTU/);
  assert.equal(await page.locator("p.search_results").textContent(), 'Search results for "UBUNTU".');
  assert.deepEqual(await namesOf(page), ["ubuntu-24.04-server.iso", "ubuntu-24.04-desktop.iso"]);
  await screenshot(page, "search");
  await page.locator("p.clearfilter a").click();
  await page.waitForURL(/\/index\.html$/);
  assert.equal((await namesOf(page)).length, 3);
});

test("filtering by a tag, with its image in the filter bar", async () => {
  const page = await browser.newPage();
  await page.goto(site.tracker.url("/"));
  const linux = page.locator('a[href="/index.html?filter=Linux"] img');
  assert.ok(await linux.evaluate((img) => img.complete && img.naturalWidth === 24));
  await linux.click();
  await page.waitForURL(/filter=Linux$/);
  const linuxNames = torrents.filter((t) => t.tag === "Linux").map((t) => t.name);
  const shown = await namesOf(page);
  assert.equal(shown.length, 3);
  for (const name of shown) assert.ok(linuxNames.includes(name), name);
  assert.equal((await page.locator("p.pagenum_bottom").textContent()).replace(/\s+/g, " ").trim(), "Page: 1 | 2");
  await screenshot(page, "filter-linux");
  await page.locator('a[href="/index.html?filter=Music"]').click();
  assert.deepEqual(await namesOf(page), ["live-at-the-hall.flac"]);
});

test("deleting a torrent asks first, then removes its file", async () => {
  const page = await browser.newPage();
  await page.goto(site.tracker.url("/?search=field"));
  await page.locator('table[summary="files"] a', { hasText: "Delete" }).click();
  await page.locator("text=Are you sure you want to delete the torrent").waitFor();
  await screenshot(page, "delete-ask");
  assert.ok(fs.existsSync(site.tracker.file("torrents/field-notes.txt.torrent")));
  await page.locator("a", { hasText: "YES" }).click();
  await page.locator(`text=Deleted torrent ${site.hashes["field-notes.txt"]}.`).waitFor();
  assert.ok(!fs.existsSync(site.tracker.file("torrents/field-notes.txt.torrent")));
  await screenshot(page, "delete-done");
  await page.locator("a", { hasText: "Return to Tracker" }).last().click();
  await page.locator('input[name="search"]').fill("field");
  await page.locator('input[name="search"]').press("Enter");
  await page.waitForURL(/search=field/);
  assert.deepEqual(await namesOf(page), []);
});
