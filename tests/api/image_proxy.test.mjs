// The image proxy. Refusals run anywhere: they never leave the machine, because a blocked
// address is refused before a connection is made. The fetching path runs inside a network
// namespace of its own (root only), where a picture server listens on documentation addresses
// that count as public and the server under test runs beside it.

import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs/promises";
import fsSync from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { setTimeout as delay } from "node:timers/promises";
import { after, before, describe, test } from "node:test";

import { binary, cookieHeader, createSession, makeTempDir, skip, startServer } from "../support/server.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));

describe("image proxy refusals", { skip }, () => {
  let server;
  let token;
  before(async () => {
    server = await startServer();
    token = await createSession(path.join(server.dir, "zandel.db"), { username: "pic", role: "user" });
  });
  after(() => server?.stop());

  async function proxy(url, { method = "GET", as = token } = {}) {
    const query = url === undefined ? "" : `?url=${encodeURIComponent(url)}`;
    const response = await fetch(`${server.baseUrl}/api/notes/image-proxy${query}`, { method, headers: cookieHeader(as) });
    return { status: response.status, text: await response.text() };
  }

  test("addresses that are not public are never fetched", async () => {
    const port = server.port;
    const cases = [
      [`http://127.0.0.1:${port}/`, 502, "Fetch failed\n"],
      [`HTTP://127.0.0.1:${port}/`, 502, "Fetch failed\n"],
      [`http://localhost:${port}/`, 502, "Fetch failed\n"],
      [`http://[::1]:${port}/`, 502, "Fetch failed\n"],
      [`http://[::ffff:127.0.0.1]:${port}/`, 502, "Fetch failed\n"],
      ["http://10.1.2.3/x.png", 502, "Fetch failed\n"],
      ["http://169.254.169.254/latest/meta-data", 502, "Fetch failed\n"],
      ["http://100.64.0.1/x.png", 502, "Fetch failed\n"],
      ["https://192.168.1.1/x.png", 502, "Fetch failed\n"],
      ["http://[fe80::1]/x.png", 502, "Fetch failed\n"],
      ["http://0.0.0.0/x.png", 502, "Fetch failed\n"],
      ["ftp://example.test/x.png", 400, "Invalid url\n"],
      ["file:///etc/passwd", 400, "Invalid url\n"],
      ["/relative/x.png", 400, "Invalid url\n"],
      ["javascript:alert(1)", 400, "Invalid url\n"],
      ["   ", 400, "Missing url\n"],
      [undefined, 400, "Missing url\n"],
    ];
    for (const [url, status, text] of cases) {
      const r = await proxy(url);
      assert.equal(r.status, status, String(url));
      assert.equal(r.text, text, String(url));
    }
  });

  test("methods and login", async () => {
    assert.equal((await proxy("http://10.1.2.3/", { method: "POST" })).status, 405);
    assert.equal((await proxy("http://10.1.2.3/", { method: "POST" })).text, "Method not allowed\n");
    assert.equal((await proxy("http://10.1.2.3/", { as: "0".repeat(64) })).status, 401);
  });
});

function isRoot() {
  return typeof process.getuid === "function" && process.getuid() === 0;
}
function haveIp() {
  try {
    execFileSync("ip", ["-V"], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
}
const nsSkip =
  skip || (!isRoot() ? "network namespaces need root: the proxy's fetching path is not tested" : false) ||
  (!haveIp() ? "the ip tool is missing: the proxy's fetching path is not tested" : false);

describe("image proxy inside a network namespace", { skip: nsSkip }, () => {
  const ns = `zdproxy${process.pid}`;
  const etcDir = `/etc/netns/${ns}`;
  const picture = "203.0.113.2";
  let children = [];
  let dir;
  let port;
  let token;
  let serverOut = "";

  function inNs(...args) {
    return execFileSync("ip", ["netns", "exec", ns, ...args], { encoding: "utf8" });
  }
  function cleanup() {
    for (const child of children) child.kill("SIGKILL");
    children = [];
    try {
      execFileSync("ip", ["netns", "del", ns], { stdio: "ignore" });
    } catch {}
    fsSync.rmSync(etcDir, { recursive: true, force: true });
  }
  process.on("exit", cleanup);

  function startIn(args, options = {}) {
    const child = spawn("ip", ["netns", "exec", ns, ...args], { stdio: ["ignore", "pipe", "pipe"], ...options });
    children.push(child);
    let out = "";
    child.stdout.setEncoding("utf8");
    child.stderr.setEncoding("utf8");
    child.stdout.on("data", (t) => (out += t));
    child.stderr.on("data", (t) => (out += t));
    return {
      child,
      output: () => out,
      async waitFor(pattern) {
        for (let i = 0; i < 500 && !pattern.test(out); i++) await delay(20);
        assert.match(out, pattern);
      },
    };
  }

  before(async () => {
    cleanup();
    execFileSync("ip", ["netns", "add", ns]);
    inNs("ip", "link", "set", "lo", "up");
    inNs("ip", "link", "add", "zdv0", "type", "veth", "peer", "name", "zdv1");
    inNs("ip", "addr", "add", "203.0.113.1/24", "dev", "zdv0");
    inNs("ip", "addr", "add", `${picture}/24`, "dev", "zdv1");
    inNs("ip", "link", "set", "zdv0", "up");
    inNs("ip", "link", "set", "zdv1", "up");
    // Names for the namespace only (ip netns exec puts this file over /etc/hosts).
    await fs.mkdir(etcDir, { recursive: true });
    await fs.writeFile(
      path.join(etcDir, "hosts"),
      `127.0.0.1 localhost\n10.9.9.9 mixed.test\n${picture} mixed.test\n${picture} pics.test\n10.1.2.3 private.test\n`,
    );
    const pictures = startIn([process.execPath, path.join(here, "../support/picture_server.mjs"), picture, "80"]);
    await pictures.waitFor(/ready/);

    dir = await makeTempDir();
    port = 18000 + (process.pid % 1000);
    await fs.writeFile(
      path.join(dir, "config.json"),
      JSON.stringify({ listen_address: "127.0.0.1", listen_port: String(port), database_path: "zandel.db", storage_directory: "storage" }),
    );
    const zandel = startIn([binary], { cwd: dir });
    await zandel.waitFor(/Zandel: http/);
    serverOut = zandel.output;
    token = await createSession(path.join(dir, "zandel.db"), { username: "pic", role: "user" });
  });
  after(cleanup);

  // A request to the server from inside the namespace, through curl: headers, status, body size.
  function proxy(url, { method = "GET", maxTime = 30 } = {}) {
    const out = inNs(
      "curl", "-s", "-o", "/dev/null", "-D", "-", "-w", "\n%{http_code} %{size_download}", "--max-time", String(maxTime),
      ...(method === "HEAD" ? ["-I"] : []),
      "-H", `Cookie: session_token=${token}; other=secret-cookie`,
      `http://127.0.0.1:${port}/api/notes/image-proxy?url=${encodeURIComponent(url)}`,
    );
    const lines = out.trimEnd().split("\n");
    const [status, size] = lines.pop().split(" ").map(Number);
    const headers = {};
    for (const line of lines) {
      const m = /^([^:]+):\s*(.*?)\r?$/.exec(line);
      if (m) headers[m[1].toLowerCase()] = m[2];
    }
    return { status, size, headers };
  }
  function proxyText(url) {
    return inNs("curl", "-s", "-H", `Cookie: session_token=${token}`, `http://127.0.0.1:${port}/api/notes/image-proxy?url=${encodeURIComponent(url)}`);
  }
  function stats() {
    return JSON.parse(inNs("curl", "-s", `http://${picture}/stats`));
  }

  test("pictures pass with the sniffed type, whatever the site declared", () => {
    const r = proxy(`http://${picture}/png`);
    assert.equal(r.status, 200);
    assert.equal(r.headers["content-type"], "image/png");
    assert.equal(r.headers["cache-control"], "private, max-age=86400");
    assert.equal(r.headers["x-content-type-options"], "nosniff");
    assert.equal(Number(r.headers["content-length"]), r.size);
    const seen = stats().last;
    assert.equal(seen.method, "GET");
    assert.equal(seen.headers["user-agent"], "Mozilla/5.0 (compatible; ZandelImageProxy/1.0)");
    assert.equal(seen.headers.accept, "image/*,*/*;q=0.8");
    assert.equal(seen.headers.cookie, undefined, "no cookies of the caller");
    assert.equal(proxy(`http://${picture}/gif`).headers["content-type"], "image/gif");
    assert.equal(proxy(`HTTP://pics.test/png`).status, 200, "names and capital schemes");
  });

  test("HEAD answers GET's headers without a body, and fetches with GET", () => {
    const get = proxy(`http://${picture}/ten`);
    const head = proxy(`http://${picture}/ten`, { method: "HEAD" });
    assert.equal(head.status, 200);
    assert.equal(head.headers["content-length"], String(10 << 20));
    assert.equal(head.headers["content-length"], get.headers["content-length"]);
    assert.equal(head.headers["content-type"], "image/png");
    assert.equal(head.size, 0);
    assert.equal(stats().last.method, "GET");
  });

  test("refusals of the fetched answer", () => {
    const cases = [
      ["/svg", 415, "Not an image\n"],
      ["/text", 415, "Not an image\n"],
      ["/missing", 502, "Upstream status 404\n"],
      ["/found-nowhere", 502, "Upstream status 302\n"],
      ["/short", 502, "Read failed\n"],
      ["/empty", 502, "Empty image\n"],
      ["/over", 413, "Image too large\n"],
      ["/over-chunked", 413, "Image too large\n"],
      ["/declared-huge", 413, "Image too large\n"],
      ["/r3", 502, "Fetch failed\n"],
      ["/to-private", 502, "Fetch failed\n"],
      ["/to-loopback", 502, "Fetch failed\n"],
      ["/to-ftp", 502, "Fetch failed\n"],
    ];
    for (const [route, status, text] of cases) {
      assert.equal(proxyText(`http://${picture}${route}`), text, route);
      assert.equal(proxy(`http://${picture}${route}`).status, status, route);
    }
    assert.equal(proxyText("http://private.test/png"), "Fetch failed\n", "a name for a private address");
  });

  test("limits: exactly 15 MiB passes, two redirects are followed, a mixed name uses its public address", () => {
    const exact = proxy(`http://${picture}/exact`);
    assert.equal(exact.status, 200);
    assert.equal(exact.size, 15728640);
    const redirected = proxy(`http://${picture}/r2`);
    assert.equal(redirected.status, 200);
    assert.equal(redirected.headers["content-type"], "image/png");
    const mixed = proxy("http://mixed.test/png");
    assert.equal(mixed.status, 200);
  });

  test("a caller that goes away stops the fetch", async () => {
    const started = Date.now();
    // The upstream sends its head and then nothing; the caller gives up after a second.
    assert.throws(() => proxy(`http://${picture}/stall`, { maxTime: 1 }));
    assert.equal(stats().last.url, "/stall");
    let closed = false;
    while (!closed && Date.now() - started < 8000) {
      closed = stats().stalled === 0;
      if (!closed) await delay(100);
    }
    assert.ok(closed, `the upstream connection stays open after the caller left\n${serverOut()}`);
    assert.ok(Date.now() - started < 8000);
  });
});
