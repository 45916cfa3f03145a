// The site with the style sheet and progress-bar images shipped in contrib/files, as the Debian
// package installs them: they are served under "/files/", they take effect, and the index,
// statistics and admin pages fit a desktop and a phone screen. Screenshots of each for a look.
import assert from "node:assert/strict";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, test } from "node:test";
import { launchBrowser, screenshot } from "./harness.mjs";
import { startSite } from "./site_support.mjs";

const shipped = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../contrib/files");

let site;
let browser;

before(async () => {
  // The package's settings, with the file directory where the sources keep it.
  site = await startSite({
    vorn_file_dir: shipped,
    vorn_style_sheet: "/files/ostrel.css",
    image_bar_fill: "/files/bar_fill.png",
    image_bar_trans: "/files/bar_trans.png",
    vorn_tag1: "Linux",
  });
  browser = await launchBrowser();
  // An administrator, so that the admin panel shows its commands and tabs.
  const page = await browser.newPage();
  await page.goto(site.tracker.url("/admin.html"));
  await page.fill('input[name="us_login"]', "root");
  await page.fill('input[name="us_password"]', "s3cret");
  await page.fill('input[name="us_password_verify"]', "s3cret");
  await page.fill('input[name="us_email"]', "root@example.org");
  await page.click('input[type=submit][value="Create User"]');
  await page.close();
});

after(async () => {
  await browser?.close();
  assert.equal(await site?.tracker.stop(), 0);
  site?.tracker.remove();
});

test("the shipped files are served with their types", async () => {
  for (const [name, type] of [
    ["ostrel.css", "text/css"],
    ["bar_fill.png", "image/png"],
    ["bar_trans.png", "image/png"],
  ]) {
    const response = await fetch(site.tracker.url(`/files/${name}`));
    assert.equal(response.status, 200, name);
    assert.equal(response.headers.get("content-type"), type, name);
  }
});

const screens = [
  { name: "desktop", viewport: { width: 1280, height: 800 } },
  { name: "phone", viewport: { width: 390, height: 844 }, isMobile: true },
];
const pages = () => [
  { name: "index", target: "/index.html" },
  { name: "stats", target: `/stats.html?info_hash=${site.hashes["debian-12-netinst.iso"]}` },
  { name: "admin", target: "/admin.html" },
  { name: "admin-config", target: "/admin.html?ap_config=1" },
];

for (const screen of screens) {
  test(`index, statistics and admin pages styled on a ${screen.name}`, async () => {
    const context = await browser.newContext({
      viewport: screen.viewport,
      isMobile: screen.isMobile,
      httpCredentials: { username: "root", password: "s3cret" },
    });
    const page = await context.newPage();
    await page.goto(site.tracker.url("/login.html"));
    for (const { name, target } of pages()) {
      await page.goto(site.tracker.url(target));
      // The sheet applies: the login line and the table headings take its colours.
      const login = await page.locator('p[class^="login"]').first().evaluate((p) => getComputedStyle(p).backgroundColor);
      assert.equal(login, "rgb(36, 50, 79)", `${name}: login line`);
      const headings = await page.locator("th").evaluateAll((cells) => cells.map((th) => getComputedStyle(th).backgroundColor));
      assert.ok(headings.every((colour) => colour !== "rgba(0, 0, 0, 0)"), `${name}: table headings`);
      // Nothing widens the page beyond the layout width (on a phone the pages, which name no
      // viewport, are laid out 980 px wide and shown scaled): wide tables scroll on their own.
      const [width, layout] = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
      assert.ok(width <= layout, `${name}: page is ${width} px wide in ${layout}`);
      if (name === "index") {
        const bars = await page.locator('img[src="/files/bar_fill.png"], img[src="/files/bar_trans.png"]').evaluateAll(
          (images) => images.map((image) => image.complete && image.naturalHeight === 8),
        );
        assert.ok(bars.length > 0 && bars.every(Boolean), "index: progress bars load");
      }
      await screenshot(page, `${name}-${screen.name}`);
    }
    await context.close();
  });
}
