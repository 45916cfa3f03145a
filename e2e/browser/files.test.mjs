// Files under "/files/" as a browser shows them: a page with its style sheet and image.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { Ostrel, launchBrowser, screenshot } from "./harness.mjs";

let tracker;
let browser;

// A 2x2 red PNG.
const png = Buffer.from(
  "89504e470d0a1a0a0000000d4948445200000002000000020802000000fdd49a73000000" +
    "164944415478da63f8cfc0f09f81e13f03c37f0600001ffd03fd6e1bcf3b0000000049454e44ae426082",
  "hex",
);

before(async () => {
  tracker = await Ostrel.start({
    settings: { vorn_file_dir: "site" },
    files: {
      "site/welcome.html":
        '<html><head><link rel="stylesheet" href="/files/look.css"></head>' +
        '<body><h1 id="title">Welcome</h1><img id="dot" src="/files/dot.png" width="40"></body></html>',
      "site/look.css": "h1 { color: rgb(0, 128, 0); }",
      "site/dot.png": png,
    },
  });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  assert.equal(await tracker?.stop(), 0);
  tracker?.remove();
});

test("a page of the file directory loads with its style sheet and image", async () => {
  const page = await browser.newPage();
  const response = await page.goto(tracker.url("/files/welcome.html"));
  assert.equal(response.status(), 200);
  assert.match(response.headers()["content-type"], /^text\/html/);
  assert.equal(await page.locator("#title").evaluate((h) => getComputedStyle(h).color), "rgb(0, 128, 0)");
  assert.ok(await page.locator("#dot").evaluate((img) => img.complete && img.naturalWidth === 2));
  await screenshot(page, "welcome");
});

test("a missing file is not found", async () => {
  // A refused request has an empty body, which Chromium will not show as a page.
  const page = await browser.newPage();
  const response = await page.request.get(tracker.url("/files/nothing.html"));
  assert.equal(response.status(), 404);
});
