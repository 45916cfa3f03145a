// The admin panel in a browser: the first account on an empty tracker, a log-in, a change of two
// settings through the configuration form, a user created and edited, the clients, log and stats
// tabs, and the shutdown from the panel, after which the process has ended in order with its
// state saved.
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import { after, before, test } from "node:test";
import { Ostrel, launchBrowser, screenshot } from "./harness.mjs";

let tracker;
let browser;
let admin; // a page of a context that sends the administrator's credentials

before(async () => {
  tracker = await Ostrel.start({ settings: { clients_file: "clients.vorn" } });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await tracker?.stop();
  tracker?.remove();
});

const infoHash = "a".repeat(20);

// One announce on a connection of its own that closes with the reply.
function announce() {
  const query = `info_hash=${infoHash}&peer_id=${"p".repeat(20)}&port=6881&uploaded=0&downloaded=0&left=10`;
  return new Promise((resolve, reject) => {
    const request = http.get(tracker.url(`/announce?${query}`), { agent: false }, (response) => {
      let body = "";
      response.setEncoding("latin1");
      response.on("data", (chunk) => (body += chunk));
      response.on("end", () => {
        assert.equal(response.statusCode, 200);
        assert.match(body, /8:interval/);
        resolve();
      });
    });
    request.on("error", reject);
  });
}

test("the first admin is created on a tracker without accounts", async () => {
  const page = await browser.newPage();
  page.setDefaultTimeout(5000);
  await page.goto(tracker.url("/admin.html"));
  assert.match(await page.textContent("body"), /There are currently no user accounts/);
  // The first account is offered with every right.
  assert.ok(await page.isChecked('input[name="us_access_admin"]'));
  await page.fill('input[name="us_login"]', "root");
  await page.fill('input[name="us_password"]', "s3cret");
  await page.fill('input[name="us_password_verify"]', "s3cret");
  await page.fill('input[name="us_email"]', "root@example.org");
  await screenshot(page, "01-first-admin-form");
  await page.click('input[type=submit][value="Create User"]');
  assert.match(await page.textContent("body"), /Created user "root"\./);
  await screenshot(page, "02-first-admin-created");
  // From now on the panel needs the admin right.
  await page.goto(tracker.url("/admin.html"));
  assert.match(await page.textContent("body"), /You are not authorized to view this page\./);
  await page.close();
});

test("the administrator logs in and sees the commands", async () => {
  // The login page asks for the credentials; the browser answers with these, and the page
  // sets the login cookies that the panel's requests carry from then on.
  const context = await browser.newContext({
    httpCredentials: { username: "root", password: "s3cret" },
  });
  context.setDefaultTimeout(5000);
  admin = await context.newPage();
  const login = await admin.goto(tracker.url("/login.html"));
  assert.equal(login.status(), 200);
  const cookies = await context.cookies();
  assert.ok(cookies.some((cookie) => cookie.name === "login" && cookie.value.includes("root")), JSON.stringify(cookies));
  await admin.goto(tracker.url("/admin.html"));
  const body = await admin.textContent("body");
  assert.match(body, /Logged in as: root/);
  assert.match(body, /Admin Commands/);
  assert.match(body, /Kill Tracker/);
  await screenshot(admin, "03-admin-main");
});

test("two settings change through the configuration form", async () => {
  await admin.click('a[href="/admin.html?ap_config=1"]');
  assert.ok(await admin.isChecked('input[name="cfg_allow_search"]'));
  assert.equal(await admin.inputValue('input[name="cfg_max_give"]'), "200");
  await admin.uncheck('input[name="cfg_allow_search"]');
  await admin.fill('input[name="cfg_max_give"]', "100");
  await screenshot(admin, "04-configuration-form");
  await admin.click('input[type=submit][value="Update"]');
  const preview = await admin.textContent("body");
  assert.match(preview, /Are you sure you want to apply these 2 changes\?/);
  assert.equal(await admin.locator("table.config_confirm tr.even td").nth(0).textContent(), "Allow Search");
  assert.equal(await admin.locator("table.config_confirm tr.odd td").nth(2).textContent(), "100");
  await screenshot(admin, "05-configuration-preview");
  await Promise.all([admin.waitForURL(/ok=1/), admin.getByRole("link", { name: "YES", exact: true }).click()]);
  assert.match(await admin.textContent("body"), /2 configuration changes made\./);
  await screenshot(admin, "06-configuration-confirmed");
  const saved = tracker.readFile("vorn.cfg").toString();
  assert.match(saved, /^vorn_allow_search = 0\r$/m);
  assert.match(saved, /^max_give = 100\r$/m);
  // Live on the next request: the form shows the new values.
  await admin.goto(tracker.url("/admin.html?ap_config=1"));
  assert.equal(await admin.isChecked('input[name="cfg_allow_search"]'), false);
  assert.equal(await admin.inputValue('input[name="cfg_max_give"]'), "100");
});

test("a user is created and edited", async () => {
  await admin.click('a[href="/admin.html?ap_users=1"]');
  await admin.click('a[href="/admin.html?ap_users=2"]');
  await admin.fill('input[name="us_login"]', "bob");
  await admin.fill('input[name="us_password"]', "pw");
  await admin.fill('input[name="us_password_verify"]', "pw");
  await admin.fill('input[name="us_email"]', "bob@example.org");
  await admin.check('input[name="us_access_view"]');
  await admin.check('input[name="us_access_dl"]');
  await screenshot(admin, "07-create-user-form");
  await admin.click('input[type=submit][value="Create User"]');
  assert.match(await admin.textContent("body"), /Created user "bob"\./);
  await admin.click("text=Return to the users page.");
  const bobRow = admin.locator('table[summary="users"] tr', {
    has: admin.locator("td.name", { hasText: /^bob$/ }),
  });
  assert.equal(await bobRow.locator("td").nth(1).textContent(), "Downloader");
  await screenshot(admin, "08-user-list");

  await bobRow.locator("text=Edit").click();
  assert.equal(await admin.inputValue('input[name="us_email"]'), "bob@example.org");
  await admin.fill('input[name="us_email"]', "robert@example.org");
  await admin.check('input[name="us_access_upload"]');
  await screenshot(admin, "09-edit-user-form");
  await admin.click('input[type=submit][value="Edit User"]');
  assert.match(await admin.textContent("body"), /Edited user "bob"\./);
  await admin.goto(tracker.url("/admin.html?ap_users=1"));
  assert.equal(await bobRow.locator("td").nth(1).textContent(), "Uploader");
  assert.equal(await bobRow.locator("td").nth(2).textContent(), "robert@example.org");
  await screenshot(admin, "10-user-edited");
});

test("the clients, log and stats tabs", async () => {
  await announce();
  await admin.goto(tracker.url("/admin.html"));
  await admin.click('a[href="/admin.html?ap_clients=1"]');
  const body = await admin.textContent("body");
  assert.match(body, /Clients: 1/);
  assert.equal(await admin.locator('table[summary="files"] tr.odd td').first().textContent(), "127.0.0.1");
  await screenshot(admin, "11-clients");
  // The search box filters the table.
  await admin.fill('input[name="search"]', "10.9.");
  await admin.click('input[type=submit][value="Search"]');
  assert.equal(await admin.inputValue('input[name="search"]'), "10.9.");
  assert.equal(await admin.locator('table[summary="files"] tr.odd').count(), 0);
  await admin.fill('input[name="search"]', "127.0");
  await admin.click('input[type=submit][value="Search"]');
  assert.equal(await admin.locator('table[summary="files"] tr.odd td').first().textContent(), "127.0.0.1");
  await screenshot(admin, "11b-clients-search");
  await admin.click('a[href="/admin.html?ap_log=1"]');
  const log = await admin.locator("td.log").allTextContents();
  assert.ok(log.some((line) => line.includes("server - start")), log.join("|"));
  await screenshot(admin, "12-log");
  await admin.click('a[href="/admin.html?ap_stats=1"]');
  const stats = await admin.textContent("table.tracker_info");
  assert.match(stats, new RegExp(`Port:${tracker.port}`));
  assert.match(stats, /Announce Count:1/);
  await screenshot(admin, "12b-stats");
});

test("the tracker shuts down from the panel, in order and with its state saved", async () => {
  // The state file is written again by the orderly stop.
  fs.rmSync(tracker.file("dstate.vorn"), { force: true });
  await admin.goto(tracker.url("/admin.html"));
  await admin.click('a[href="/admin.html?ap_kill=1"]');
  assert.match(await admin.textContent("body"), /Are you sure you want to shut down the tracker\?/);
  await screenshot(admin, "13-kill-confirmation");
  await Promise.all([admin.waitForURL(/ok=1/), admin.getByRole("link", { name: "YES", exact: true }).click()]);
  assert.match(await admin.textContent("body"), /Sent kill signal to tracker\./);
  await screenshot(admin, "14-kill-sent");
  // The stopping server finishes the open connections: the browser's idle ones go with it.
  await admin.context().close();
  assert.equal(await tracker.exited(), 0);
  assert.match(tracker.console, /server - exit/);
  const state = tracker.readFile("dstate.vorn").toString("latin1");
  assert.ok(state.includes(infoHash), state);
  const users = tracker.readFile("users.vorn").toString("latin1");
  assert.ok(users.includes("4:root") && users.includes("3:bob"), users);
});
