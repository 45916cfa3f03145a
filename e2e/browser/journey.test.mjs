// One user's journey through the site in a real browser: sign up, log in with HTTP credentials,
// upload a .torrent made by mktorrent through the form's file chooser, find it on the tracker,
// download it, comment on it, delete it, and log out.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { decode, encode, infoHashHex } from "./bencode.mjs";
import { Ostrel, launchBrowser, makeTorrent, screenshot } from "./harness.mjs";

const forcedAnnounce = "http://tracker.example/announce";
const user = { username: "amy", password: "correct horse" };

let tracker;
let browser;
let workDir;
let session; // the browser context that carries the login cookies once logged in
let torrentPath;
let infoHash;

before(async () => {
  tracker = await Ostrel.start({
    settings: {
      allowed_dir: "torrents",
      vorn_upload_dir: "torrents",
      vorn_force_announce_url: forcedAnnounce,
      vorn_allow_comments: "1",
      vorn_comments_file: "comments.vorn",
      vorn_error_log_dir: "logs",
      vorn_access_log_dir: "logs",
      vorn_flush_interval: "0",
    },
    files: { "torrents/README": "uploads land here\n", "logs/README": "the logs\n" },
  });
  browser = await launchBrowser();
  workDir = fs.mkdtempSync(path.join(os.tmpdir(), "ostrel-journey-"));
  torrentPath = makeTorrent(workDir, "journey.bin", { size: 70000, comment: "made for the journey" });
  infoHash = infoHashHex(decode(fs.readFileSync(torrentPath)));
});

after(async () => {
  await browser?.close();
  assert.equal(await tracker?.stop(), 0);
  tracker?.remove();
  if (workDir) fs.rmSync(workDir, { recursive: true, force: true });
});

test("a visitor signs up", async () => {
  const page = await browser.newPage();
  await page.goto(tracker.url("/signup.html"));
  await page.fill("input[name=us_login]", user.username);
  await page.fill("input[name=us_password]", user.password);
  await page.fill("input[name=us_password_verify]", user.password);
  await page.fill("input[name=us_email]", "amy@example.org");
  await screenshot(page, "01-signup-form");
  await page.click("input[type=submit]");
  await page.waitForURL(/us_login=amy/);
  assert.match(await page.textContent("body"), /Thanks! You've successfully signed up!/);
  await screenshot(page, "02-signed-up");
  await page.close();
});

test("the user logs in with HTTP credentials and gets HttpOnly cookies", async () => {
  const login = await browser.newContext({ httpCredentials: user });
  const page = await login.newPage();
  const response = await page.goto(tracker.url("/login.html"));
  assert.equal(response.status(), 200);
  assert.equal(await page.textContent("h3"), "VORN Login - amy");
  assert.match(await page.textContent("body"), /You signed up on \d{4} \d\d\/\d\d/);
  assert.ok(await page.isVisible("a[href='/upload.html']"));
  await screenshot(page, "03-logged-in");

  const cookies = await login.cookies();
  assert.deepEqual(cookies.map((c) => c.name).sort(), ["login", "md5"]);
  for (const cookie of cookies) {
    assert.equal(cookie.httpOnly, true, cookie.name);
    assert.equal(cookie.sameSite, "Lax", cookie.name);
    assert.equal(cookie.path, "/");
    assert.ok(cookie.expires * 1000 > Date.now() + 27 * 86400 * 1000, cookie.name);
  }
  assert.equal(await page.evaluate(() => document.cookie), "");

  // From here on the cookies alone carry the login: a context without credentials.
  session = await browser.newContext();
  await session.addCookies(cookies);
  await login.close();
});

test("the user uploads a torrent through the form's file chooser", async () => {
  const page = await session.newPage();
  await page.goto(tracker.url("/upload.html"));
  assert.match(await page.textContent(".login2_upload"), /Logged in as: amy/);
  assert.match(await page.textContent("body"), new RegExp(`Auto Announce URL: ${forcedAnnounce}`));
  const [chooser] = await Promise.all([page.waitForEvent("filechooser"), page.click("input[name=torrent]")]);
  await chooser.setFiles(torrentPath);
  await page.fill("input[name=name]", "Journey Film");
  await screenshot(page, "04-upload-form");
  await page.click("input[type=submit][value=Upload]");
  await page.waitForSelector("h3");
  assert.equal(await page.textContent("h3"), "Upload Successful");
  assert.match(await page.textContent("body"), /The uploaded file is ready/);
  await screenshot(page, "05-uploaded");
  assert.ok(fs.existsSync(tracker.file("torrents/journey.bin.torrent")));
  await page.close();
});

test("the upload is on the tracker and downloads as its canonical encoding", async () => {
  const page = await session.newPage();
  await page.goto(tracker.url("/login.html"));
  // Labelled by the name from the allowed list, so the torrent is listed.
  const own = page.locator(`a[href='/stats.html?info_hash=${infoHash}']`);
  assert.equal(await own.textContent(), "journey.bin");
  await screenshot(page, "06-your-torrents");

  const [download] = await Promise.all([
    page.waitForEvent("download"),
    page.evaluate((href) => {
      const link = document.createElement("a");
      link.href = href;
      document.body.append(link);
      link.click();
    }, `/torrent.html?info_hash=${infoHash}`),
  ]);
  assert.equal(download.suggestedFilename(), "journey.bin.torrent");
  const bytes = fs.readFileSync(await download.path());
  const expected = decode(fs.readFileSync(torrentPath));
  expected.set("announce", Buffer.from(forcedAnnounce));
  assert.ok(bytes.equals(encode(expected)), "the stored file is the canonical re-encoding");
  assert.equal(infoHashHex(decode(bytes)), infoHash);
  await page.close();
});

test("the user comments on the torrent; the script refuses an empty comment", async () => {
  const page = await session.newPage();
  await page.goto(tracker.url(`/comments.html?info_hash=${infoHash}`));
  assert.match(await page.textContent("body"), /No Comments Posted/);
  assert.match(await page.textContent("body"), /made for the journey/);

  const alerts = [];
  page.on("dialog", (dialog) => {
    alerts.push(dialog.message());
    dialog.dismiss();
  });
  await page.click("input[type=submit][value=Submit]");
  assert.deepEqual(alerts, ["You must fill in all the fields."]);
  assert.match(page.url(), /^[^&]*$/, "the empty comment was not sent");
  await screenshot(page, "07-comments-empty");

  await page.fill("textarea[name=comment]", "Lovely <b>film</b>\nthanks!");
  await page.click("input[type=submit][value=Submit]");
  await page.waitForURL(/comment=/);
  assert.match(await page.textContent("body"), /Your comment has been posted/);
  await page.click("text=here");
  await page.waitForSelector("table[summary=comments]");
  const header = await page.textContent(".com_header");
  assert.match(header, /Comment 1 posted by amy \(HIDDEN\) on \w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}/);
  assert.equal(await page.innerHTML("td.com_body code >> nth=-1"), "Lovely &lt;b&gt;film&lt;/b&gt;<br>thanks!");
  await screenshot(page, "08-comment-posted");
  await page.close();
});

test("the user deletes the torrent and logs out", async () => {
  const page = await session.newPage();
  await page.goto(tracker.url("/login.html"));
  await page.click(`a[href='/login.html?del=${infoHash}']`);
  await page.waitForURL(/del=/);
  assert.match(await page.textContent("body"), new RegExp(`Deleted torrent ${infoHash}\\.`));
  assert.ok(!fs.existsSync(tracker.file("torrents/journey.bin.torrent")));
  await screenshot(page, "09-deleted");
  await page.goto(tracker.url("/login.html"));
  assert.doesNotMatch(await page.textContent("body"), /Your Torrents/);
  const gone = await page.request.get(tracker.url(`/torrent.html?info_hash=${infoHash}`));
  assert.equal(gone.status(), 404);

  await page.click("a[href='/login.html?logout=1']");
  await page.waitForURL(/logout=1/);
  assert.match(await page.textContent("body"), /Logging out\.\.\./);
  await screenshot(page, "10-logged-out");
  assert.deepEqual(await session.cookies(), []);
  const again = await page.request.get(tracker.url("/login.html"));
  assert.equal(again.status(), 401);
  assert.equal(again.headers()["www-authenticate"], 'Basic realm="VORN"');
  await session.close();
});

test("the password reached no log", () => {
  const logs = fs.readdirSync(tracker.file("logs")).filter((name) => name.endsWith(".log"));
  assert.ok(logs.some((name) => /^\d{4}-\d\d-\d\d\.log$/.test(name)), logs.join(" "));
  const signup = /GET \/signup\.html\?us_login=amy&us_password=&us_password_verify=&us_email=/;
  let sawSignup = false;
  for (const name of logs) {
    const text = fs.readFileSync(tracker.file(`logs/${name}`), "latin1");
    for (const form of [user.password, encodeURIComponent(user.password), "correct+horse"]) {
      assert.ok(!text.includes(form), `${name} holds the password`);
    }
    sawSignup ||= signup.test(text);
  }
  assert.ok(sawSignup, "the signup request is in the access log with its passwords blanked");
});
