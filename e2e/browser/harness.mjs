// What every browser test needs: a real ostrel in a scratch directory of its own, headless
// Chromium driven by playwright-core, screenshots into the test's output directory, and
// .torrent files made by mktorrent.
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

const binary = process.env.OSTREL_BINARY;
const screenshotDir = process.env.OSTREL_SCREENSHOT_DIR ?? path.join(os.tmpdir(), "ostrel-shots");

// Listens on `port` of 127.0.0.1 for a moment: the port it got (the one asked for, or the
// system's choice for 0), or null when the port is taken.
function tryPort(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once("error", () => resolve(null));
    server.listen(port, "127.0.0.1", () => {
      const got = server.address().port;
      server.close(() => resolve(got));
    });
  });
}

// A TCP port of 127.0.0.1 that nothing uses right now, drawn below the ports the system hands
// out itself (32768 and up), so that no client of a test running beside this one can take it
// before the tracker under test binds it.
export async function freePort() {
  for (let attempt = 0; attempt < 64; attempt++) {
    const port = await tryPort(20000 + Math.floor(Math.random() * 12768));
    if (port !== null) return port;
  }
  const port = await tryPort(0);
  if (port === null) throw new Error("no free port on 127.0.0.1");
  return port;
}

function canConnect(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, "127.0.0.1");
    socket.once("connect", () => {
      socket.destroy();
      resolve(true);
    });
    socket.once("error", () => resolve(false));
  });
}

// Polls `condition` (which may be async) every 20 ms until it holds or `timeoutMs` passes.
export async function waitFor(condition, timeoutMs = 20000, what = "condition") {
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    if (await condition()) return;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  throw new Error(`timed out waiting for ${what}`);
}

// A running ostrel. `settings` are configuration lines (key -> value) written into vorn.cfg
// before the start; `files` are files (relative path -> contents) made in its directory first.
export class Ostrel {
  static async start({ settings = {}, files = {} } = {}) {
    if (!binary) throw new Error("OSTREL_BINARY is not set");
    const tracker = new Ostrel();
    tracker.dir = fs.mkdtempSync(path.join(os.tmpdir(), "ostrel-browser-"));
    tracker.port = await freePort();
    for (const [name, contents] of Object.entries(files)) tracker.writeFile(name, contents);
    const lines = { port: String(tracker.port), bind: "127.0.0.1", vorn_debug: "0", ...settings };
    tracker.writeFile(
      "vorn.cfg",
      Object.entries(lines)
        .map(([key, value]) => `${key} = ${value}\r\n`)
        .join(""),
    );
    tracker.binary = path.join(tracker.dir, "ostrel");
    fs.copyFileSync(binary, tracker.binary);
    fs.chmodSync(tracker.binary, 0o755);
    tracker.start();
    await waitFor(() => canConnect(tracker.port), 20000, "ostrel to listen");
    return tracker;
  }

  start() {
    this.console = "";
    this.exit = new Promise((resolve) => {
      // Started from elsewhere: the program finds its files beside its executable.
      this.process = spawn(this.binary, [], { cwd: "/", stdio: ["ignore", "pipe", "pipe"] });
      this.process.stdout.on("data", (chunk) => (this.console += chunk));
      this.process.stderr.on("data", (chunk) => (this.console += chunk));
      this.process.on("exit", (code, signal) => resolve({ code, signal }));
    });
  }

  url(target = "/") {
    return `http://127.0.0.1:${this.port}${target}`;
  }

  file(name) {
    return path.join(this.dir, name);
  }

  writeFile(name, contents) {
    fs.mkdirSync(path.dirname(this.file(name)), { recursive: true });
    fs.writeFileSync(this.file(name), contents);
  }

  readFile(name) {
    return fs.readFileSync(this.file(name));
  }

  // Stops the tracker as Ctrl+C does and gives its exit status.
  async stop() {
    if (!this.process || this.process.exitCode !== null) return (await this.exit).code;
    this.process.kill("SIGINT");
    const timer = setTimeout(() => this.process.kill("SIGKILL"), 30000);
    const { code } = await this.exit;
    clearTimeout(timer);
    return code;
  }

  // Waits until the process has ended by itself (the admin panel's shutdown).
  async exited(timeoutMs = 30000) {
    const timer = setTimeout(() => this.process.kill("SIGKILL"), timeoutMs);
    const { code } = await this.exit;
    clearTimeout(timer);
    return code;
  }

  remove() {
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

function chromiumPath() {
  for (const dir of (process.env.PATH ?? "").split(":")) {
    const candidate = path.join(dir, "chromium");
    if (fs.existsSync(candidate)) return candidate;
  }
  return "/usr/bin/chromium";
}

// Headless Chromium; the tests run as root, hence no sandbox.
export function launchBrowser() {
  return chromium.launch({ executablePath: chromiumPath(), args: ["--no-sandbox"] });
}

// A full-page screenshot into the test's output directory, named `<name>.png`.
export async function screenshot(page, name) {
  fs.mkdirSync(screenshotDir, { recursive: true });
  await page.screenshot({ path: path.join(screenshotDir, `${name}.png`), fullPage: true });
}

// A .torrent made by mktorrent from a new file `<name>` of `size` bytes in `workDir`; gives
// the path of the .torrent (`<name>.torrent` in `outDir`, default `workDir`).
export function makeTorrent(workDir, name, { size = 40000, announce, outDir = workDir, comment } = {}) {
  fs.mkdirSync(workDir, { recursive: true });
  fs.mkdirSync(outDir, { recursive: true });
  const source = path.join(workDir, name);
  const bytes = Buffer.alloc(size);
  for (let i = 0; i < size; ++i) bytes[i] = (i * 7 + name.length) & 0xff;
  fs.writeFileSync(source, bytes);
  const output = path.join(outDir, `${name}.torrent`);
  const args = ["-a", announce ?? "http://127.0.0.1/announce", "-o", output];
  if (comment) args.push("-c", comment);
  args.push(source);
  execFileSync("mktorrent", args, { stdio: "ignore" });
  return output;
}

// A multi-file .torrent made by mktorrent from a new directory `<name>` in `workDir` holding
// `files` (relative path -> size in bytes); gives the path of `<name>.torrent` in `outDir`.
export function makeMultiFileTorrent(workDir, name, files, { announce, outDir = workDir, comment } = {}) {
  const root = path.join(workDir, name);
  for (const [file, size] of Object.entries(files)) {
    const target = path.join(root, file);
    fs.mkdirSync(path.dirname(target), { recursive: true });
    const bytes = Buffer.alloc(size);
    for (let i = 0; i < size; ++i) bytes[i] = (i * 13 + file.length) & 0xff;
    fs.writeFileSync(target, bytes);
  }
  fs.mkdirSync(outDir, { recursive: true });
  const output = path.join(outDir, `${name}.torrent`);
  const args = ["-a", announce ?? "http://127.0.0.1/announce", "-o", output];
  if (comment) args.push("-c", comment);
  args.push(root);
  execFileSync("mktorrent", args, { stdio: "ignore" });
  return output;
}

// Announces a peer of the torrent `infoHashHex` to `tracker`, as a client would; `ip` (dotted
// decimal) stands in for the peer's own address. Gives the reply's bytes.
export async function announcePeer(tracker, infoHashHex, { peerId, left = 0, ip, uploaded = 0, downloaded = 0, event } = {}) {
  const escape = (bytes) => [...bytes].map((b) => "%" + b.toString(16).padStart(2, "0")).join("");
  const id = Buffer.from((peerId ?? "-TEST-" + Math.random().toString(36)).padEnd(20, "x").slice(0, 20), "latin1");
  let query = `info_hash=${escape(Buffer.from(infoHashHex, "hex"))}&peer_id=${escape(id)}&port=6881`;
  query += `&uploaded=${uploaded}&downloaded=${downloaded}&left=${left}`;
  if (ip) query += `&ip=${ip}`;
  if (event) query += `&event=${event}`;
  const response = await fetch(tracker.url(`/announce?${query}`));
  return Buffer.from(await response.arrayBuffer());
}
