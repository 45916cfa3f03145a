// Another site's page makes a logged-in administrator's browser follow the tracker's delete and
// kill links: by a click, by an HTTP redirect and by a script, from another host name and from
// another port of the same address. The browser sends the login cookies along and the tracker
// refuses every one: nothing is deleted and the tracker keeps running. Then the same links,
// clicked on the tracker's own pages, still delete the torrent and shut the tracker down.
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { decode, infoHashHex } from "./bencode.mjs";
import { Ostrel, freePort, launchBrowser, makeTorrent, screenshot } from "./harness.mjs";

let tracker;
let browser;
let admin; // a page of the context that holds the administrator's login cookies
let other; // the second origin's server
let otherPort;
let workDir;
let infoHash;

const torrentFile = "torrents/target.bin.torrent";

// The second origin: a page of links, a redirect and a page whose script navigates away.
function startOtherSite() {
  const server = http.createServer((request, response) => {
    const url = new URL(request.url, "http://other");
    const to = url.searchParams.get("to") ?? "";
    if (url.pathname === "/redirect") {
      response.writeHead(302, { Location: to });
      response.end();
      return;
    }
    response.writeHead(200, { "Content-Type": "text/html" });
    if (url.pathname === "/script") {
      response.end(`<html><body><p>Loading...</p><script>location.href = ${JSON.stringify(to)};</script></body></html>`);
      return;
    }
    const deleteLink = tracker.url(`/index.html?del=${infoHash}&ok=1`);
    const killLink = tracker.url("/admin.html?ap_kill=1&ok=1");
    const via = (way, link) => `/${way}?to=${encodeURIComponent(link)}`;
    response.end(
      "<html><body><h1>Win a prize</h1>" +
        `<p><a id="delete" href="${deleteLink}">Claim it</a></p>` +
        `<p><a id="kill" href="${killLink}">Claim another</a></p>` +
        `<p><a id="delete-redirect" href="${via("redirect", deleteLink)}">More</a></p>` +
        `<p><a id="kill-redirect" href="${via("redirect", killLink)}">More</a></p>` +
        `<p><a id="delete-script" href="${via("script", deleteLink)}">More</a></p>` +
        `<p><a id="kill-script" href="${via("script", killLink)}">More</a></p>` +
        "</body></html>",
    );
  });
  return new Promise((resolve) => server.listen(otherPort, "127.0.0.1", () => resolve(server)));
}

before(async () => {
  workDir = fs.mkdtempSync(path.join(os.tmpdir(), "ostrel-cross-site-"));
  const made = makeTorrent(workDir, "target.bin", { size: 30000 });
  const bytes = fs.readFileSync(made);
  infoHash = infoHashHex(decode(bytes));
  tracker = await Ostrel.start({
    settings: { allowed_dir: "torrents", keep_dead: "1", vorn_access_log_dir: "logs", vorn_flush_interval: "0" },
    files: { [torrentFile]: bytes, "logs/README": "the logs\n" },
  });
  otherPort = await freePort();
  other = await startOtherSite();
  browser = await launchBrowser();

  // The administrator's account, made by a script (a request without a browser's headers).
  const rights = ["view", "dl", "comments", "upload", "edit", "admin", "signup"];
  const query = "us_login=root&us_password=s3cret&us_password_verify=s3cret&us_email=root@example.org&" +
    rights.map((right) => `us_access_${right}=on`).join("&");
  const created = await fetch(tracker.url(`/admin.html?${query}`));
  assert.match(await created.text(), /Created user "root"\./);

  // The log-in sets the cookies that every later navigation to the tracker carries.
  const context = await browser.newContext({ httpCredentials: { username: "root", password: "s3cret" } });
  context.setDefaultTimeout(5000);
  admin = await context.newPage();
  assert.equal((await admin.goto(tracker.url("/login.html"))).status(), 200);
  assert.ok((await context.cookies()).some((cookie) => cookie.name === "login"));
});

after(async () => {
  await browser?.close();
  await new Promise((resolve) => (other ? other.close(resolve) : resolve()));
  await tracker?.stop();
  tracker?.remove();
  if (workDir) fs.rmSync(workDir, { recursive: true, force: true });
});

function accessLog() {
  const dir = tracker.file("logs");
  return fs
    .readdirSync(dir)
    .filter((name) => name !== "README")
    .map((name) => fs.readFileSync(path.join(dir, name), "latin1"))
    .join("");
}

// Where the navigation ends, by what the tracker answered.
async function landing(page, what) {
  await page.waitForURL((url) => url.port === String(tracker.port), { timeout: 5000 });
  await page.waitForLoadState("load");
  return { what, url: page.url(), body: await page.textContent("body") };
}

test("another site's links, redirects and scripts delete nothing and do not stop the tracker", async () => {
  // "localhost" is another site than 127.0.0.1; 127.0.0.1 on another port is the same site but
  // another origin. Each way starts with a click on the other site's page: a navigation that
  // the browser itself starts (the address bar, a bookmark) is the visitor's own, redirect or
  // not, and carries no sign of another site.
  const elsewhere = `http://localhost:${otherPort}/links.html`;
  const otherPortOfThisHost = `http://127.0.0.1:${otherPort}/links.html`;
  const ways = [
    { name: "delete-click", start: elsewhere, click: "#delete" },
    { name: "kill-click", start: elsewhere, click: "#kill" },
    { name: "delete-click-other-port", start: otherPortOfThisHost, click: "#delete" },
    { name: "kill-click-other-port", start: otherPortOfThisHost, click: "#kill" },
    { name: "delete-redirect", start: elsewhere, click: "#delete-redirect" },
    { name: "kill-redirect", start: otherPortOfThisHost, click: "#kill-redirect" },
    { name: "delete-script", start: otherPortOfThisHost, click: "#delete-script" },
    { name: "kill-script", start: elsewhere, click: "#kill-script" },
  ];
  for (const way of ways) {
    await admin.goto(way.start);
    await admin.click(way.click);
    const result = await landing(admin, way.name);
    assert.match(result.body, /You are not authorized to view this page\./, JSON.stringify(result));
    assert.doesNotMatch(result.body, /Deleted torrent|Sent kill signal/, JSON.stringify(result));
    await screenshot(admin, `refused-${way.name}`);
    assert.equal(tracker.process.exitCode, null, `${way.name}: the tracker stopped`);
    assert.ok(fs.existsSync(tracker.file(torrentFile)), `${way.name}: the torrent file is gone`);
  }
  // The browser did send the administrator's login with them: the access log names it.
  const log = accessLog();
  assert.match(log, new RegExp(`root \\[[^\\]]*\\] "GET /admin\\.html\\?ap_kill=1&ok=1 HTTP/1\\.1"`), log);
  assert.match(tracker.console, /refused a state change started by another site/);

  // The tracker still serves, and the torrent is still on its index.
  await admin.goto(tracker.url("/index.html"));
  assert.match(await admin.textContent('table[summary="files"]'), /target\.bin/);
});

test("the same links clicked on the site itself still delete and shut down", async () => {
  await admin.goto(tracker.url("/index.html"));
  await admin.locator('table[summary="files"] a', { hasText: "Delete" }).click();
  assert.match(await admin.textContent("body"), /Are you sure you want to delete the torrent/);
  await Promise.all([admin.waitForURL(/ok=1/), admin.getByRole("link", { name: "YES", exact: true }).click()]);
  assert.match(await admin.textContent("body"), new RegExp(`Deleted torrent ${infoHash}\\.`));
  await screenshot(admin, "site-delete");
  assert.equal(fs.existsSync(tracker.file(torrentFile)), false);

  await admin.goto(tracker.url("/admin.html"));
  await admin.click('a[href="/admin.html?ap_kill=1"]');
  await Promise.all([admin.waitForURL(/ok=1/), admin.getByRole("link", { name: "YES", exact: true }).click()]);
  assert.match(await admin.textContent("body"), /Sent kill signal to tracker\./);
  await screenshot(admin, "site-kill");
  await admin.context().close();
  assert.equal(await tracker.exited(), 0);
});
